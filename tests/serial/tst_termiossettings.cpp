// The line-settings text and the termios value built from it, without a device.
#include "termiossettings.h"

#include <QtTest>

using namespace kovra;

// Each slot exercises ParseLineSettings, MakeTermios or TermiosDifference directly on values, with
// no terminal opened.
class tst_TermiosSettings : public QObject {
    Q_OBJECT
private slots:
    void xonXoffAt9600N81();
    void noFlowControl();
    void parses_data();
    void parses();
    void rejectsMalformed_data();
    void rejectsMalformed();
    void differenceNamesTheField();
};

// For 9600,N,8,1 with XonXoff, the termios value is raw in every direction. It has 8 data bits, no
// parity, one stop bit and the receiver enabled. XON/XOFF is active both ways, with no input
// translation, no output processing and no local echo or signals.
void tst_TermiosSettings::xonXoffAt9600N81()
{
    LineSettings line;
    QVERIFY(ParseLineSettings(QStringLiteral("9600,N,8,1"), line).Ok());
    const termios t = MakeTermios(line, FlowControl::XonXoff);

    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    QCOMPARE(t.c_iflag & (IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), tcflag_t(0));
    QCOMPARE(t.c_oflag & (OPOST | ONLCR), tcflag_t(0));  // 0x0A must leave unchanged
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    // VSTART and VSTOP hold the ASCII XON and XOFF characters, the bytes the box sends to pause
    // and resume output.
    QCOMPARE(t.c_cc[VSTART], cc_t(0x11));
    QCOMPARE(t.c_cc[VSTOP], cc_t(0x13));
    // VMIN 0 means a read needs no minimum byte count before it returns.
    QCOMPARE(t.c_cc[VMIN], cc_t(0));
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(cfgetispeed(&t), speed_t(B9600));
}

void tst_TermiosSettings::noFlowControl()
{
    // A default-constructed LineSettings is accepted, and FlowControl::None leaves both software
    // flow flags clear.
    const termios t = MakeTermios(LineSettings{}, FlowControl::None);
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));
}

void tst_TermiosSettings::parses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("baud");
    QTest::addColumn<char>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    // Expected bits under the mask CSIZE|PARENB|PARODD|CSTOPB only. parses applies that mask
    // before comparing.
    QTest::addColumn<tcflag_t>("cflag");  // CSIZE | PARENB | PARODD | CSTOPB
    QTest::addColumn<speed_t>("speed");

    QTest::newRow("9600,N,8,1") << "9600,N,8,1" << 9600 << 'N' << 8 << 1 << tcflag_t(CS8) << speed_t(B9600);
    // The parity letter is accepted in lower case and stored in upper case: 'e' comes back as 'E'.
    QTest::newRow("lower-case even, 7 data, 2 stop") << "19200,e,7,2" << 19200 << 'E' << 7 << 2
                                                     << tcflag_t(CS7 | PARENB | CSTOPB) << speed_t(B19200);
    QTest::newRow("odd parity") << "1200,O,5,1" << 1200 << 'O' << 5 << 1
                                << tcflag_t(CS5 | PARENB | PARODD) << speed_t(B1200);
    // Blanks around each field are ignored.
    QTest::newRow("blanks around fields") << " 9600 , N , 8 , 1 " << 9600 << 'N' << 8 << 1
                                          << tcflag_t(CS8) << speed_t(B9600);
}

void tst_TermiosSettings::parses()
{
    QFETCH(QString, text);
    LineSettings line;
    // A parse that did not write the result would leave baud at 1 and fail the comparison below.
    line.baud = 1;  // overwritten on success
    const Outcome outcome = ParseLineSettings(text, line);
    QVERIFY2(outcome.Ok(), qPrintable(outcome.text));
    QFETCH(int, baud);
    QFETCH(char, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QCOMPARE(line.baud, baud);
    QCOMPARE(line.parity, parity);
    QCOMPARE(line.dataBits, dataBits);
    QCOMPARE(line.stopBits, stopBits);

    const termios t = MakeTermios(line, FlowControl::None);
    QFETCH(tcflag_t, cflag);
    QFETCH(speed_t, speed);
    // Masking keeps flags outside the four parsed fields, such as CLOCAL and CREAD, out of the
    // comparison.
    QCOMPARE(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), cflag);
    QCOMPARE(cfgetospeed(&t), speed);
}

// Every row must fail with kInvalidSetting. The rows cover a wrong field count, an empty field and
// non-numeric, signed or fractional values. They also cover parity letters other than N, E and O,
// data bits outside 5..8, stop bits other than 1 or 2, and a baud with no termios speed constant,
// such as 9601.
void tst_TermiosSettings::rejectsMalformed_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("baud only") << "9600";
    QTest::newRow("three fields") << "9600,N,8";
    QTest::newRow("five fields") << "9600,N,8,1,1";
    QTest::newRow("empty field") << "9600,,8,1";
    QTest::newRow("letters for baud") << "fast,N,8,1";
    QTest::newRow("negative baud") << "-9600,N,8,1";
    QTest::newRow("baud without termios speed") << "9601,N,8,1";
    QTest::newRow("huge baud") << "99999999999,N,8,1";
    QTest::newRow("parity X") << "9600,X,8,1";
    QTest::newRow("parity word") << "9600,None,8,1";
    QTest::newRow("mark parity") << "9600,M,8,1";
    QTest::newRow("9 data bits") << "9600,N,9,1";
    QTest::newRow("4 data bits") << "9600,N,4,1";
    QTest::newRow("1.5 stop bits") << "9600,N,8,1.5";
    QTest::newRow("0 stop bits") << "9600,N,8,0";
    QTest::newRow("semicolons") << "9600;N;8;1";
    QTest::newRow("sign on data bits") << "9600,N,+8,1";
}

void tst_TermiosSettings::rejectsMalformed()
{
    QFETCH(QString, text);
    LineSettings line;
    // 4800 is a marker: a rejected text must leave the output value exactly as it was.
    line.baud = 4800;
    const Outcome outcome = ParseLineSettings(text, line);
    QCOMPARE(outcome.number, int(kInvalidSetting));
    // The error text quotes the offending input between double quotes.
    QVERIFY2(outcome.text.contains(QLatin1Char('"') + text + QLatin1Char('"')), qPrintable(outcome.text));
    QCOMPARE(line.baud, 4800);  // untouched
}

void tst_TermiosSettings::differenceNamesTheField()
{
    // TermiosDifference returns an empty string for identical values and otherwise names the
    // differing part. A set OPOST/ONLCR names c_oflag, a cleared IXOFF names c_iflag and a
    // different output speed names speed. A set HUPCL, which MakeTermios does not govern, is not
    // reported.
    const termios wanted = MakeTermios(LineSettings{}, FlowControl::XonXoff);
    QVERIFY(TermiosDifference(wanted, wanted).isEmpty());

    termios got = wanted;
    got.c_oflag |= OPOST | ONLCR;
    QVERIFY(TermiosDifference(wanted, got).contains(QLatin1String("c_oflag")));

    got = wanted;
    got.c_iflag &= ~IXOFF;
    QVERIFY(TermiosDifference(wanted, got).contains(QLatin1String("c_iflag")));

    got = wanted;
    cfsetospeed(&got, B4800);
    QVERIFY(TermiosDifference(wanted, got).contains(QLatin1String("speed")));

    got = wanted;
    got.c_cflag |= HUPCL;  // not one of ours: the device may keep it
    QVERIFY(TermiosDifference(wanted, got).isEmpty());
}

QTEST_GUILESS_MAIN(tst_TermiosSettings)
#include "tst_termiossettings.moc"
