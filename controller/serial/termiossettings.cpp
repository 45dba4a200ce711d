/*
 * Turns a "baud,parity,data bits,stop bits" text into LineSettings, builds from it the raw termios
 * value for the port, and compares a termios value read back from the device with the one asked
 * for. ParseLineSettings checks each field in turn, and accepts a baud rate only when SpeedForBaud
 * finds it in kSpeeds. MakeTermios takes the parsed settings and the flow control.
 * TermiosDifference then compares the wanted and reported values. Nothing here touches a device or
 * keeps state between calls.
 */
#include "termiossettings.h"

#include <QStringList>

#include <cstring>

namespace kovra {

namespace {

struct BaudSpeed {
    int baud;
    speed_t speed;
};

// The only rates accepted; a rate not listed, such as 76800, is refused by the parser.
constexpr BaudSpeed kSpeeds[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},
    {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400},
};

// The errno slot is 0 because no system call failed.
Outcome Invalid(const QString &text, const QString &why)
{
    return {kInvalidSetting,
            QStringLiteral("line settings \"%1\": %2 (expected e.g. \"9600,N,8,1\")")
                .arg(text, why),
            0};
}

// A field of plain decimal digits only; -1 otherwise.
int DigitsValue(const QString &field)
{
    // At most seven digits keeps value * 10 within int; the largest is 9999999. A sign, as in
    // "+9600", gives -1.
    if (field.isEmpty() || field.size() > 7)
        return -1;
    int value = 0;
    for (QChar c : field) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

}  // namespace

// B0 means "not found", and is never an entry in the table.
speed_t SpeedForBaud(int baud)
{
    for (const BaudSpeed &s : kSpeeds)
        if (s.baud == baud)
            return s.speed;
    return B0;
}

Outcome ParseLineSettings(const QString &text, LineSettings &settings)
{
    // Empty fields are kept, so "9600,,8,1" has four fields and fails on parity, while
    // "9600,N,8,1," has five and fails here.
    const QStringList fields = text.split(u',');
    if (fields.size() != 4)
        return Invalid(text, QStringLiteral("need four fields separated by commas"));

    LineSettings parsed;
    const QString baud = fields[0].trimmed();
    parsed.baud = DigitsValue(baud);
    // "9601" is all digits but is not in kSpeeds, so SpeedForBaud gives B0 and the rate is
    // refused.
    if (parsed.baud < 0 || SpeedForBaud(parsed.baud) == B0)
        return Invalid(text, QStringLiteral("unsupported baud rate \"%1\"").arg(baud));

    const QString parity = fields[1].trimmed().toUpper();
    if (parity != u"N" && parity != u"E" && parity != u"O")
        return Invalid(text, QStringLiteral("parity \"%1\" is not N, E or O").arg(fields[1].trimmed()));
    // Stored after toUpper, so "e" is kept as 'E', which is the value MakeTermios tests for.
    parsed.parity = char(parity[0].unicode());

    const QString data = fields[2].trimmed();
    parsed.dataBits = DigitsValue(data);
    // A non-digit field gives -1, which is also outside 5..8.
    if (parsed.dataBits < 5 || parsed.dataBits > 8)
        return Invalid(text, QStringLiteral("data bits \"%1\" not in 5..8").arg(data));

    const QString stop = fields[3].trimmed();
    parsed.stopBits = DigitsValue(stop);
    if (parsed.stopBits != 1 && parsed.stopBits != 2)
        return Invalid(text, QStringLiteral("stop bits \"%1\" are not 1 or 2").arg(stop));

    settings = parsed;
    return Outcome::Success();
}

termios MakeTermios(const LineSettings &line, FlowControl flow)
{
    termios t;
    // Every flag and control character not set below stays off, whatever the device had before.
    std::memset(&t, 0, sizeof t);

    // CLOCAL ignores the modem lines, and CREAD turns the receiver on.
    t.c_cflag = CREAD | CLOCAL;
    switch (line.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // The parser allows only 5..8, so the default is reached for 8.
    default: t.c_cflag |= CS8; break;
    }
    if (line.parity == 'E')
        t.c_cflag |= PARENB;
    else if (line.parity == 'O')
        t.c_cflag |= PARENB | PARODD;
    if (line.stopBits == 2)
        t.c_cflag |= CSTOPB;

    // Parity errors are checked but the byte still arrives; the kernel
    // counts them for the line-error events.
    if (line.parity != 'N')
        t.c_iflag |= INPCK;
    if (flow == FlowControl::XonXoff)
        t.c_iflag |= IXON | IXOFF;

    t.c_oflag = 0;  // no OPOST: 0x0A leaves as 0x0A
    t.c_lflag = 0;  // no ICANON, ECHO, ISIG, IEXTEN

    // With both at 0, a read returns at once with what is waiting, or with 0 bytes.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;  // DC1, XON
    t.c_cc[VSTOP] = 0x13;   // DC3, XOFF

    const speed_t speed = SpeedForBaud(line.baud);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

QString TermiosDifference(const termios &wanted, const termios &got)
{
    // Only these bits are compared, so other bits the driver reports do not count. CRTSCTS and
    // IXANY are never set by MakeTermios, so a device that reports either of them set is flagged.
    constexpr tcflag_t kCflagMask = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
    constexpr tcflag_t kIflagMask = IXON | IXOFF | IXANY | INPCK | ISTRIP | INLCR | IGNCR
                                  | ICRNL | IGNBRK | BRKINT | PARMRK | IUCLC | IMAXBEL;
    constexpr tcflag_t kOflagMask = OPOST | ONLCR | OCRNL;
    constexpr tcflag_t kLflagMask = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;

    auto hex = [](tcflag_t v) { return QStringLiteral("0x%1").arg(ulong(v), 0, 16); };
    if ((wanted.c_cflag & kCflagMask) != (got.c_cflag & kCflagMask))
        return QStringLiteral("c_cflag is %1, wanted %2")
            .arg(hex(got.c_cflag & kCflagMask), hex(wanted.c_cflag & kCflagMask));
    if ((wanted.c_iflag & kIflagMask) != (got.c_iflag & kIflagMask))
        return QStringLiteral("c_iflag is %1, wanted %2")
            .arg(hex(got.c_iflag & kIflagMask), hex(wanted.c_iflag & kIflagMask));
    if ((wanted.c_oflag & kOflagMask) != (got.c_oflag & kOflagMask))
        return QStringLiteral("c_oflag is %1, wanted %2")
            .arg(hex(got.c_oflag & kOflagMask), hex(wanted.c_oflag & kOflagMask));
    if ((wanted.c_lflag & kLflagMask) != (got.c_lflag & kLflagMask))
        return QStringLiteral("c_lflag is %1, wanted %2")
            .arg(hex(got.c_lflag & kLflagMask), hex(wanted.c_lflag & kLflagMask));
    // Speeds are compared through cfget*, apart from the flag masks above.
    if (cfgetospeed(&got) != cfgetospeed(&wanted) || cfgetispeed(&got) != cfgetispeed(&wanted))
        return QStringLiteral("speed differs from the one asked for");
    // Only the four characters MakeTermios sets are compared, and the first one that differs is
    // named.
    for (int cc : {VMIN, VTIME, VSTART, VSTOP})
        if (wanted.c_cc[cc] != got.c_cc[cc])
            return QStringLiteral("control character %1 is %2, wanted %3")
                .arg(cc).arg(got.c_cc[cc]).arg(wanted.c_cc[cc]);
    return {};
}

}  // namespace kovra
