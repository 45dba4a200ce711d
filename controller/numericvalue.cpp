#include "numericvalue.h"

#include "boxsettings.h"

#include <QString>

#include <cstdint>
#include <string>
#include <utility>

namespace kovra {
namespace {

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Walks the text skipping blanks, so "1 2" reads as "12".
class Reader {
public:
    explicit Reader(QStringView text) : text_(text) { SkipBlanks(); }
    bool AtEnd() const { return pos_ >= text_.size(); }
    QChar Peek() const { return AtEnd() ? QChar() : text_[pos_]; }
    void Next()
    {
        ++pos_;
        SkipBlanks();
    }
    qsizetype Pos() const { return pos_; }
    void Seek(qsizetype pos) { pos_ = pos; }

private:
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(text_[pos_]))
            ++pos_;
    }
    QStringView text_;
    qsizetype pos_ = 0;
};

Outcome Overflow()
{
    return {kOverflow, QStringLiteral("Overflow"), 0};
}

// Significant digits without leading zeros, and the power of ten of the
// last one: the number is digits * 10^scale.
struct Decimal {
    std::string digits;
    std::int64_t scale = 0;
    bool sawDigit = false;
};

void ReadDigits(Reader &in, Decimal &number, bool fraction)
{
    while (IsDigit(in.Peek())) {
        number.sawDigit = true;
        if (!number.digits.empty() || in.Peek() != u'0')
            number.digits.push_back(char(in.Peek().unicode()));
        if (fraction)
            --number.scale;
        in.Next();
    }
}

// An exponent counts only when digits follow the "e" and its sign; else
// the reader is left where the "e" was and the exponent is 0.
std::int64_t ReadExponent(Reader &in)
{
    if (in.Peek() != u'e' && in.Peek() != u'E')
        return 0;
    const qsizetype mark = in.Pos();
    in.Next();
    bool negative = false;
    if (in.Peek() == u'+' || in.Peek() == u'-') {
        negative = in.Peek() == u'-';
        in.Next();
    }
    if (!IsDigit(in.Peek())) {
        in.Seek(mark);
        return 0;
    }
    // Saturate: far beyond any exponent that can still give a 16-bit
    // value, whatever the number of digits in the mantissa.
    constexpr std::int64_t kExponentCap = std::int64_t(1) << 40;
    std::int64_t exponent = 0;
    while (IsDigit(in.Peek())) {
        if (exponent < kExponentCap)
            exponent = exponent * 10 + (in.Peek().unicode() - u'0');
        in.Next();
    }
    return negative ? -exponent : exponent;
}

// The number rounded to an integer, half to even; kOverflow beyond 16 bits.
Outcome Rounded(Decimal number, bool negative, qint16 &value)
{
    std::string &digits = number.digits;
    // Trailing zeros carry no value; dropping them keeps the digit count of
    // a value like 1000...000e-5000 small.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++number.scale;
    }
    if (digits.empty()) {
        value = 0;
        return Outcome::Success();
    }

    // Digits in front of the decimal point: more than five means >= 100000.
    const std::int64_t count = std::int64_t(digits.size());
    const std::int64_t intDigits = count + number.scale;
    if (intDigits > 5)
        return Overflow();

    std::int64_t whole = 0;
    for (std::int64_t i = 0; i < intDigits; ++i)
        whole = whole * 10 + (i < count ? digits[std::size_t(i)] - '0' : 0);

    // The fraction decides the rounding: above, below or exactly one half.
    if (intDigits < count) {
        const std::int64_t first = intDigits;  // index of the first fraction digit
        int half = 0;  // -1 below, 0 exactly, +1 above one half
        if (first < 0) {
            half = -1;  // a leading zero after the point: below 0.1
        } else {
            const int d = digits[std::size_t(first)] - '0';
            if (d != 5)
                half = d < 5 ? -1 : 1;
            else
                half = first + 1 < count ? 1 : 0;  // any digit after the 5 is non-zero
        }
        if (half > 0 || (half == 0 && whole % 2 != 0))
            ++whole;
    }

    const std::int64_t result = negative ? -whole : whole;
    if (result < -32768 || result > 32767)
        return Overflow();
    value = qint16(result);
    return Outcome::Success();
}

}  // namespace

Outcome NumericValue(QStringView text, qint16 &value)
{
    Reader in(text);
    bool negative = false;
    if (in.Peek() == u'+' || in.Peek() == u'-') {
        negative = in.Peek() == u'-';
        in.Next();
    }
    Decimal number;
    ReadDigits(in, number, false);
    if (in.Peek() == u'.') {
        in.Next();
        ReadDigits(in, number, true);
    }
    if (!number.sawDigit) {
        value = 0;
        return Outcome::Success();
    }
    number.scale += ReadExponent(in);
    return Rounded(std::move(number), negative, value);
}

Outcome RememberedChannel(const QString &stored, std::optional<qint16> &channel)
{
    // An empty text is what the keypad of earlier versions stored.
    if (stored.trimmed().isEmpty() || stored.trimmed() == QLatin1String(kUnknownChannelText)) {
        channel.reset();
        return Outcome::Success();
    }
    qint16 value = 0;
    if (Outcome o = NumericValue(stored, value); !o.Ok())
        return o;
    channel = value;
    return Outcome::Success();
}

}  // namespace kovra
