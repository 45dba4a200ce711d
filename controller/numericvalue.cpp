#include "numericvalue.h"

#include "boxsettings.h"

#include <QString>

#include <cstdint>
#include <string>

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

}  // namespace

Outcome NumericValue(QStringView text, qint16 &value)
{
    Reader in(text);
    bool negative = false;
    if (in.Peek() == u'+' || in.Peek() == u'-') {
        negative = in.Peek() == u'-';
        in.Next();
    }

    // Significant digits without leading zeros, and the power of ten of the
    // last one: the number is digits * 10^scale.
    std::string digits;
    std::int64_t scale = 0;
    bool sawDigit = false;
    while (IsDigit(in.Peek())) {
        sawDigit = true;
        if (!digits.empty() || in.Peek() != u'0')
            digits.push_back(char(in.Peek().unicode()));
        in.Next();
    }
    if (in.Peek() == u'.') {
        in.Next();
        while (IsDigit(in.Peek())) {
            sawDigit = true;
            if (!digits.empty() || in.Peek() != u'0')
                digits.push_back(char(in.Peek().unicode()));
            --scale;
            in.Next();
        }
    }
    if (!sawDigit) {
        value = 0;
        return Outcome::Success();
    }

    // An exponent counts only when digits follow the "e" and its sign.
    if (in.Peek() == u'e' || in.Peek() == u'E') {
        const qsizetype mark = in.Pos();
        in.Next();
        bool expNegative = false;
        if (in.Peek() == u'+' || in.Peek() == u'-') {
            expNegative = in.Peek() == u'-';
            in.Next();
        }
        if (IsDigit(in.Peek())) {
            // Saturate: far beyond any exponent that can still give a 16-bit
            // value, whatever the number of digits in the mantissa.
            constexpr std::int64_t kExponentCap = std::int64_t(1) << 40;
            std::int64_t exponent = 0;
            while (IsDigit(in.Peek())) {
                if (exponent < kExponentCap)
                    exponent = exponent * 10 + (in.Peek().unicode() - u'0');
                in.Next();
            }
            scale += expNegative ? -exponent : exponent;
        } else {
            in.Seek(mark);
        }
    }

    // Trailing zeros carry no value; dropping them keeps the digit count of
    // a value like 1000...000e-5000 small.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (digits.empty()) {
        value = 0;
        return Outcome::Success();
    }

    // Digits in front of the decimal point: more than five means >= 100000.
    const std::int64_t count = std::int64_t(digits.size());
    const std::int64_t intDigits = count + scale;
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
