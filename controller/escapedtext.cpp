/*
 * Turns bytes from outside into text that keeps any invalid byte, then escapes that text for
 * showing. TextFromBytes decodes UTF-8 through ValidSequence and stores each byte that fits no
 * valid sequence as U+DC00 plus the byte. Escaped recognises that range and writes such a byte
 * back as \xNN, so a name with a bad byte shows as the byte it was. OwnLine and QuotedRequest
 * build on Escaped through SafeLine and Quoted.
 */
#include "escapedtext.h"

namespace kovra {
namespace {

// Bytes 0x80..0xFF map to U+DC80..U+DCFF, lone low surrogates that a valid decode never produces;
// bytes below 0x80 always decode, so they never use this base.
constexpr char16_t kKeptByteBase = 0xDC00;  // + the byte (0x80..0xFF)

// Length of the valid UTF-8 sequence at `at` (1..4), or 0 when the byte
// there starts none: overlong forms, surrogates and values past U+10FFFF
// are not valid.
int ValidSequence(QByteArrayView bytes, qsizetype at, char32_t &code)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    int length = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the bytes is invalid, and only its lead byte is then kept.
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // E.g. C0 80 decodes to 0, below the two-byte minimum 0x80, so it is overlong and yields 0; ED
    // A0 80 gives U+D800, a surrogate, also 0.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

QString Hex(char32_t value, int digits)
{
    return QString::number(uint(value), 16).rightJustified(digits, u'0');
}

}  // namespace

QString TextFromBytes(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t code = 0;
        if (const int length = ValidSequence(bytes, at, code)) {
            const char32_t one[] = {code};
            // fromUcs4 writes a code above U+FFFF as a surrogate pair, which Escaped later passes
            // through whole.
            text += QString::fromUcs4(one, 1);
            at += length;
        } else {
            // E.g. a lone 0xFF becomes U+DCFF, which Escaped shows as \xff.
            text += QChar(char16_t(kKeptByteBase + static_cast<unsigned char>(bytes[at])));
            ++at;
        }
    }
    return text;
}

QString Escaped(QStringView text, bool quotes)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Checked first so that a valid pair is never escaped; a lone high or low surrogate falls
        // through to the branches below.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            out += text.sliced(i, 2);  // a whole pair: a character beyond U+FFFF
            ++i;
        } else if (quotes && (c == u'"' || c == u'\\')) {
            out += u'\\';
            out += QChar(c);
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            out += QStringLiteral("\\x") + Hex(c, 2);
        } else if (c >= 0x80 && c <= 0x9F) {
            out += QStringLiteral("\\u") + Hex(c, 4);
        } else if (c >= kKeptByteBase + 0x80 && c <= kKeptByteBase + 0xFF) {
            out += QStringLiteral("\\x") + Hex(c - kKeptByteBase, 2);
        } else if (QChar::isSurrogate(c)) {
            out += QStringLiteral("\\u") + Hex(c, 4);
        } else {
            out += QChar(c);
        }
    }
    return out;
}

QByteArray OwnLine(const QString &text)
{
    return (SafeLine(QStringLiteral("kovra: ") + text) + u'\n').toUtf8();
}

QString QuotedRequest(const QString &request)
{
    // Longer requests are cut; a line must stay readable.
    constexpr qsizetype kRequestShown = 64;
    // Only the first 64 characters are escaped, so the quoted text can be longer than 64 when they
    // hold control characters.
    QString quoted = Quoted(QStringView(request).left(kRequestShown));
    if (request.size() > kRequestShown)
        quoted += QStringLiteral("...");
    return quoted;
}

}  // namespace kovra
