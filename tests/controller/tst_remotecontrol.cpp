// The program's logic without a window or a display: start-up's port
// reaction, port changes, keys, the serial event handler and the program's
// end, with pseudo-terminals as ports 1 and 2.
#include "numericvalue.h"
#include "ptyline.h"
#include "keypadcontrol.h"
#include "remotecontrol.h"
#include "tuningcontrol.h"
#include "settingsfixture.h"
#include "settingsfile.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

using namespace kovra;
using kovra::test::Bytes;
using kovra::test::DecodeStream;
using kovra::test::PtyLine;
using kovra::test::WriteSettingsFile;
using Keys = std::vector<std::string>;

Q_DECLARE_METATYPE(Keys)
Q_DECLARE_METATYPE(kovra::TuneChoice)

namespace {

// A control as the keypad window sees it: its port, its timers, and the
// keypad state and port text it last announced; with the keypad's control
// or a tuning run's over it.
struct Control {
    SettingsFile file;
    RemoteControl logic{file};
    KeypadControl *keypad = nullptr;
    bool keypadEnabled = true;
    QString portText;

    Control()
    {
        if (const Outcome opened = file.Open(DefaultSettingsPath()); !opened.Ok())
            qFatal("%s", qPrintable(opened.text));
        QObject::connect(&logic, &RemoteControl::KeypadEnabledChanged, &logic,
                         [this](bool enabled) { keypadEnabled = enabled; });
        QObject::connect(&logic, &RemoteControl::PortTextRead, &logic,
                         [this](const QString &text) { portText = text; });
    }
    SerialPort &port() { return *logic.findChild<SerialPort *>(QStringLiteral("MSComm1")); }
    QTimer &stepTimer() { return *logic.findChild<QTimer *>(QStringLiteral("stepTimer")); }
    KeypadControl &Keypad()
    {
        if (!keypad)
            keypad = new KeypadControl(logic, &logic);
        return *keypad;
    }
    TuningControl &Tuning(const QString &channelText) { return *new TuningControl(logic, channelText, &logic); }
};

QString SettingsPath()
{
    return QFile::decodeName(DefaultSettingsPath());
}

// What the settings file holds now for `section`, or `absent`.
QString Stored(const char *section, const QString &absent)
{
    const QSettings file(SettingsPath(), QSettings::IniFormat);
    return file.value(QLatin1StringView(section) + QStringLiteral("/value"), absent).toString();
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList shown;
    for (const auto &args : spy)
        shown << args.at(0).toString();
    return shown;
}

}  // namespace

class tst_RemoteControl : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void chooseTune_data();
    void chooseTune();
    void unknownMarkerReadsAsFarChannelToEarlierVersions();
    void sendDigitAt_data();
    void sendDigitAt();
    void startUpWithoutPortDisablesTheKeypad();
    void stepTimerIsIdleAndPrecise();
    void portChange_data();
    void portChange();
    void editsAfterNoPortOpenNothing();
    void keysGoOutOnThePort_data();
    void keysGoOutOnThePort();
    void endProgramClosesAndIgnoresLaterKeys();
    void failedSendIsAnUnhandledFailure();
    void failedDigitStepEndsBeforeTheNextStep();
    void serialEvents_data();
    void serialEvents();
    void receiveDrainKeepsTheLast5000();
    void lineGoneUnderTheKeypadIsToldAtOnce();
    void lineGoneDuringTheDigitsEndsTheRun();
    void keypadReopensThePortWhenTheDeviceComesBack();
    void receiveDrainEndsWhileTheBoxKeepsSending();

private:
    void writeSettings(const QByteArray &extra);
    std::unique_ptr<Control> startKeypad(const QByteArray &extra = {});

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<PtyLine> port1, port2;
};

void tst_RemoteControl::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    qputenv("XDG_CONFIG_HOME", home->path().toLocal8Bit());
    port1 = std::make_unique<PtyLine>();
    port2 = std::make_unique<PtyLine>();
}

void tst_RemoteControl::cleanup()
{
    port1.reset();
    port2.reset();
    home.reset();
}

void tst_RemoteControl::writeSettings(const QByteArray &extra)
{
    QVERIFY2(WriteSettingsFile(SettingsPath().toStdString(),
                               {{1, port1->SlavePath()}, {2, port2->SlavePath()}, {9, "/nonexistent/kovra-tty"}},
                               extra.toStdString()),
             qPrintable(SettingsPath()));
}

// Started without a channel, as under the keypad window.
std::unique_ptr<Control> tst_RemoteControl::startKeypad(const QByteArray &extra)
{
    writeSettings(extra);
    auto c = std::make_unique<Control>();
    c->Keypad().StartUp();
    return c;
}

// The stored text as a run reads it, then the decision from it.
void tst_RemoteControl::chooseTune_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<TuneChoice>("decision");
    using D = TuneChoice;
    QTest::newRow("one above") << 706 << QString("705") << D::ChannelUp;
    QTest::newRow("one below") << 704 << QString("705") << D::ChannelDown;
    QTest::newRow("same channel") << 705 << QString("705") << D::Digits;
    QTest::newRow("two above") << 707 << QString("705") << D::Digits;
    QTest::newRow("0 above -1") << 0 << QString("-1") << D::ChannelUp;
    QTest::newRow("-1 below 0") << -1 << QString("0") << D::ChannelDown;
    QTest::newRow("32767 has nothing above") << -32768 << QString("32767") << D::Digits;
    QTest::newRow("-32768 has nothing below") << 32767 << QString("-32768") << D::Digits;
    QTest::newRow("up to 32767") << 32767 << QString("32766") << D::ChannelUp;
    QTest::newRow("down to -32768") << -32768 << QString("-32767") << D::ChannelDown;
    // The box's channels end at 0 and 999; they do not wrap around.
    QTest::newRow("999 to 0 is no step up") << 0 << QString("999") << D::Digits;
    QTest::newRow("0 to 999 is no step down") << 999 << QString("0") << D::Digits;
    // Unknown: never a neighbour key, whatever is asked for.
    QTest::newRow("unknown, 1 asked") << 1 << QString::fromLatin1(kUnknownChannelText) << D::Digits;
    QTest::newRow("unknown, -32767 asked") << -32767 << QString::fromLatin1(kUnknownChannelText) << D::Digits;
    QTest::newRow("empty text of earlier keypads") << 1 << QString("") << D::Digits;
    QTest::newRow("blank text") << 1 << QString(" ") << D::Digits;
}

void tst_RemoteControl::chooseTune()
{
    QFETCH(int, requested);
    QFETCH(QString, stored);
    QFETCH(TuneChoice, decision);
    std::optional<qint16> remembered;
    QVERIFY(RememberedChannel(stored, remembered).Ok());
    QCOMPARE(ChooseTune(qint16(requested), remembered), decision);
}

// Earlier versions read the marker with the shared numeric rule: as a
// channel no request is a neighbour of.
void tst_RemoteControl::unknownMarkerReadsAsFarChannelToEarlierVersions()
{
    qint16 value = 0;
    QVERIFY(NumericValue(QString::fromLatin1(kUnknownChannelText), value).Ok());
    QCOMPARE(value, qint16(-32768));
}

void tst_RemoteControl::sendDigitAt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<Keys>("keys");
    QTest::newRow("first digit") << "705" << 1 << Keys{"Key7"};
    QTest::newRow("zero") << "705" << 2 << Keys{"Key0"};
    QTest::newRow("third digit") << "705" << 3 << Keys{"Key5"};
    QTest::newRow("past the end") << "12" << 3 << Keys{};
    QTest::newRow("a letter") << "1a3" << 2 << Keys{};
    QTest::newRow("a blank") << " 12" << 1 << Keys{};
    QTest::newRow("a sign") << "-12" << 1 << Keys{};
    QTest::newRow("a full-width digit") << QStringLiteral("\uFF17") << 1 << Keys{};
    QTest::newRow("position 0") << "705" << 0 << Keys{};
}

// A digit at the position sends its key; anything else sends nothing and
// is no failure.
void tst_RemoteControl::sendDigitAt()
{
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(Keys, keys);
    auto c = startKeypad();
    QVERIFY(c->logic.SendDigitAt(text, position).Ok());
    port1->ReadFor(std::chrono::milliseconds(keys.empty() ? 100 : 300));
    QCOMPARE(DecodeStream(port1->received), keys);
}

void tst_RemoteControl::startUpWithoutPortDisablesTheKeypad()
{
    writeSettings("[Comport]\nvalue=7\n");
    Control c;
    QSignalSpy messages(&c.logic, &RemoteControl::MessageShown);
    c.Keypad().StartUp();

    QCOMPARE(texts(messages), QStringList{"Could not open Com7"});
    QCOMPARE(c.portText, QStringLiteral("7"));
    QVERIFY(!c.keypadEnabled);
    QVERIFY(!c.port().IsOpen());
    QVERIFY(!c.logic.HasEnded());
    // Keys pressed by hand leave the box's channel unknown.
    QCOMPARE(Stored("Channel", "1"), QString::fromLatin1(kUnknownChannelText));
}

void tst_RemoteControl::stepTimerIsIdleAndPrecise()
{
    auto c = startKeypad();
    c->Tuning(QStringLiteral("705"));  // not started
    QCOMPARE(c->stepTimer().timerType(), Qt::PreciseTimer);
    QVERIFY(c->stepTimer().isSingleShot());
    QVERIFY(!c->stepTimer().isActive());
    QVERIFY(c->port().IsOpen());
    QCOMPARE(c->portText, QStringLiteral("1"));
}

void tst_RemoteControl::portChange_data()
{
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("openPort");  // 0: closed
    QTest::addColumn<QString>("storedPort");  // "-": nothing stored
    QTest::addColumn<bool>("keypadEnabled");

    QTest::newRow("cleared box does nothing") << QStringList{""} << QStringList{} << 1 << "-" << true;
    QTest::newRow("cleared then 2") << QStringList{"", "2"} << QStringList{} << 2 << "2" << true;
    QTest::newRow("edited to 2") << QStringList{"2"} << QStringList{} << 2 << "2" << true;
    QTest::newRow("blank kept in store") << QStringList{" 2"} << QStringList{} << 2 << " 2" << true;
    QTest::newRow("2.5 is port 2") << QStringList{"2.5"} << QStringList{} << 2 << "2.5" << true;
    QTest::newRow("1.5 is port 2") << QStringList{"1.5"} << QStringList{} << 2 << "1.5" << true;
    QTest::newRow("back and forth") << QStringList{"2", "1"} << QStringList{} << 1 << "1" << true;
    QTest::newRow("no such port") << QStringList{"9"} << QStringList{"Could not open Com9"} << 0 << "-" << false;
    QTest::newRow("letters name no port") << QStringList{"abc"} << QStringList{"Could not open Comabc"} << 0
                                          << "-" << false;
    QTest::newRow("too big is silent") << QStringList{"99999"} << QStringList{} << 0 << "-" << true;
}

void tst_RemoteControl::portChange()
{
    QFETCH(QStringList, edits);
    QFETCH(QStringList, messages);
    QFETCH(int, openPort);
    QFETCH(QString, storedPort);
    QFETCH(bool, keypadEnabled);

    auto c = startKeypad();
    QVERIFY(c->port().IsOpen());
    QSignalSpy spy(&c->logic, &RemoteControl::MessageShown);
    for (const QString &text : edits)
        c->Keypad().PortChange(text);

    QCOMPARE(texts(spy), messages);
    QCOMPARE(c->port().IsOpen(), openPort != 0);
    QCOMPARE(Stored("Comport", "-"), storedPort);
    QCOMPARE(c->keypadEnabled, keypadEnabled);

    if (openPort != 0) {
        // The open port is the one that gets the frames.
        PtyLine &line = openPort == 1 ? *port1 : *port2;
        QVERIFY(c->logic.SendKey(KeyEntryNamed("Key5")).Ok());
        line.ReadFor(std::chrono::milliseconds(300));
        QCOMPARE(DecodeStream(line.received), Keys{"Key5"});
    }
}

void tst_RemoteControl::editsAfterNoPortOpenNothing()
{
    auto c = startKeypad();
    c->Keypad().PortChange("9");
    QSignalSpy spy(&c->logic, &RemoteControl::MessageShown);
    c->Keypad().PortChange("2");
    c->Keypad().PortChange("1");
    QCOMPARE(spy.count(), 0);
    QVERIFY(!c->port().IsOpen());
    QCOMPARE(Stored("Comport", "unset"), QStringLiteral("unset"));
    QVERIFY(!c->keypadEnabled);
}

void tst_RemoteControl::keysGoOutOnThePort_data()
{
    QTest::addColumn<QString>("key");
    for (const KeyRow &row : kKeyRows)
        QTest::newRow(row.name.data()) << QString::fromLatin1(row.name.data(), qsizetype(row.name.size()));
}

// Each key of the table is one whole frame on the line, decoded as that key.
void tst_RemoteControl::keysGoOutOnThePort()
{
    QFETCH(QString, key);
    auto c = startKeypad();
    const auto row = std::ranges::find(kKeyRows, key.toStdString(), &KeyRow::name);
    QVERIFY(row != kKeyRows.end());
    c->Keypad().PressKey(MakeKeyEntry(*row));
    port1->ReadFor(std::chrono::milliseconds(300));
    QCOMPARE(DecodeStream(port1->received), Keys{key.toStdString()});
    QVERIFY(!c->logic.HasEnded());
}

void tst_RemoteControl::endProgramClosesAndIgnoresLaterKeys()
{
    auto c = startKeypad();
    QSignalSpy ended(&c->logic, &RemoteControl::ProgramEnded);
    c->Tuning(QStringLiteral("705"));
    c->stepTimer().start(600);  // a step that happens to be due
    c->logic.EndProgram(0);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QCOMPARE(c->logic.ExitStatus(), 0);
    QVERIFY(!c->port().IsOpen());
    QVERIFY(!c->stepTimer().isActive());
    c->Keypad().PressKey(KeyEntryNamed("Key1"));  // after the end nothing is handled
    c->logic.EndProgram(3);
    QCOMPARE(ended.count(), 1);
    port1->ReadFor(std::chrono::milliseconds(100));
    QVERIFY(port1->received.empty());
}

void tst_RemoteControl::failedSendIsAnUnhandledFailure()
{
    auto c = startKeypad();
    c->Keypad().PortChange("99999");  // closes port 1, cannot reopen; keypad stays enabled
    QSignalSpy messages(&c->logic, &RemoteControl::MessageShown);
    QSignalSpy ended(&c->logic, &RemoteControl::ProgramEnded);
    c->Keypad().PressKey(KeyEntryNamed("Key3"));
    QCOMPARE(messages.count(), 1);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8018: "), qPrintable(message));
    QVERIFY2(message.endsWith("(Error 6: Overflow)"), qPrintable(message));  // why the port is closed
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), RemoteControl::kUnhandledFailureStatus);
}

void tst_RemoteControl::failedDigitStepEndsBeforeTheNextStep()
{
    writeSettings("[Comport]\nvalue=99999\n");  // the port stays closed, silently
    Control c;
    QSignalSpy messages(&c.logic, &RemoteControl::MessageShown);
    QSignalSpy ended(&c.logic, &RemoteControl::ProgramEnded);
    // On a display the message is a modal box, whose event loop turns while
    // the user reads it; the later steps must not run meanwhile.
    connect(&c.logic, &RemoteControl::MessageShown, &c.logic, [] { QTest::qWait(2000); });
    c.Tuning(QStringLiteral("123")).StartUp();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(messages.count(), 1);
    QVERIFY2(messages.at(0).at(0).toString().startsWith("Error 8018: "),
             qPrintable(messages.at(0).at(0).toString()));
    QCOMPARE(ended.at(0).at(0).toInt(), RemoteControl::kUnhandledFailureStatus);
}

void tst_RemoteControl::lineGoneUnderTheKeypadIsToldAtOnce()
{
    auto c = startKeypad();
    const QString device = QString::fromStdString(port1->SlavePath());
    QSignalSpy messages(&c->logic, &RemoteControl::MessageShown);
    port1.reset();  // the far end goes away, as an unplugged adapter does

    // Nobody presses a key: the message comes by itself.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, 10000);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8022: ") && message.contains(device) && message.contains("(port 1)")
                 && message.contains("disconnected"),
             qPrintable(message));
    QVERIFY(!c->keypadEnabled);
    QVERIFY(!c->port().IsOpen());
    QVERIFY(!c->logic.HasEnded());
    QTest::qWait(300);
    QCOMPARE(messages.count(), 1);
}

void tst_RemoteControl::lineGoneDuringTheDigitsEndsTheRun()
{
    writeSettings("[Channel]\nvalue=705\n");
    Control c;
    QSignalSpy messages(&c.logic, &RemoteControl::MessageShown);
    QSignalSpy ended(&c.logic, &RemoteControl::ProgramEnded);
    c.Tuning(QStringLiteral("123")).StartUp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port1->received.size() < 34 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        port1->ReadFor(std::chrono::milliseconds(10));
    }
    QCOMPARE(DecodeStream(port1->received), Keys{"Key1"});
    port1.reset();

    // Well before the next digit is due.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(ended.at(0).at(0).toInt(), RemoteControl::kUnhandledFailureStatus);
    QCOMPARE(messages.count(), 1);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8022: ") && message.contains("disconnected"), qPrintable(message));
    // The box holds a digit: what it is on now is not known.
    QCOMPARE(Stored("Channel", "1"), QString::fromLatin1(kUnknownChannelText));
}

// An adapter unplugged and plugged back under the keypad: its stable name
// (a symbolic link, as under /dev/serial/by-id) goes and comes back.
void tst_RemoteControl::keypadReopensThePortWhenTheDeviceComesBack()
{
    const QString link = home->path() + QStringLiteral("/by-id-port");
    QVERIFY(QFile::link(QString::fromStdString(port1->SlavePath()), link));
    QVERIFY2(WriteSettingsFile(SettingsPath().toStdString(), {{1, QFile::encodeName(link).toStdString()}}),
             qPrintable(SettingsPath()));
    Control c;
    QSignalSpy messages(&c.logic, &RemoteControl::MessageShown);
    c.Keypad().StartUp();
    QVERIFY(c.port().IsOpen());

    QVERIFY(QFile::remove(link));
    port1.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!c.keypadEnabled, 10000);
    QTest::qWait(2 * KeypadControl::kReopenPollMs);
    QVERIFY(!c.port().IsOpen());

    PtyLine back;
    QVERIFY(QFile::link(QString::fromStdString(back.SlavePath()), link));
    QTRY_VERIFY_WITH_TIMEOUT(c.keypadEnabled, 10000);
    QVERIFY(c.port().IsOpen());
    QCOMPARE(messages.count(), 2);
    QVERIFY2(messages.at(1).at(0).toString().contains(QStringLiteral("open again")),
             qPrintable(messages.at(1).at(0).toString()));
    c.Keypad().PressKey(DigitKeyEntry(4));
    back.ReadFor(std::chrono::milliseconds(500));
    QCOMPARE(DecodeStream(back.received), Keys{"Key4"});
    QVERIFY(!c.logic.HasEnded());
}

void tst_RemoteControl::serialEvents_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("1001") << 1001 << "Break received";
    QTest::newRow("1004") << 1004 << "Framing error";
    QTest::newRow("1006") << 1006 << "Overrun error";
    QTest::newRow("1008") << 1008 << "Receive Buffer overflow";
    QTest::newRow("1009") << 1009 << "Parity Error";
    QTest::newRow("1010") << 1010 << "Transmit Buffer full";
    QTest::newRow("1011") << 1011 << "DCB error";
    QTest::newRow("5") << 5 << "Carrier Detect changed state";
    QTest::newRow("3") << 3 << "Clear To Send (CTS) changed state";
    QTest::newRow("4") << 4 << "Data Set Ready (DSR) changed state";
    QTest::newRow("6") << 6 << "Ring Indicator (RI) changed state";
    QTest::newRow("7") << 7 << "EOF received";
    // This port's send threshold is 0; the text starts with a blank.
    QTest::newRow("1") << 1 << " 0 Characters remaining in transmit buffer";
    QTest::newRow("2 with nothing waiting") << 2 << QString();
    QTest::newRow("0") << 0 << QString();
    QTest::newRow("8") << 8 << QString();
    QTest::newRow("1002") << 1002 << QString();
    QTest::newRow("-1") << -1 << QString();
    QTest::newRow("32767") << 32767 << QString();
}

void tst_RemoteControl::serialEvents()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    auto c = startKeypad();
    QSignalSpy spy(&c->logic, &RemoteControl::MessageShown);
    emit c->port().SerialEvent(qint16(code));
    if (message.isNull()) {
        QCOMPARE(spy.count(), 0);
    } else {
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), message);
    }
    emit c->port().SerialEvent(qint16(code));
    QCOMPARE(spy.count(), message.isNull() ? 0 : 2);  // each event its own message
    QVERIFY(!c->logic.HasEnded());
}

void tst_RemoteControl::receiveDrainKeepsTheLast5000()
{
    auto c = startKeypad();
    QSignalSpy spy(&c->logic, &RemoteControl::MessageShown);

    // A stream that does not repeat within its length; XON and XOFF are left
    // out, since the port's flow control takes them off the line.
    constexpr int total = 20000;
    Bytes sent(total);
    for (int i = 0; i < total; ++i) {
        std::uint8_t b = std::uint8_t((i * 7 + i / 256) & 0xFF);
        if (b == 0x11 || b == 0x13)
            b |= 0x40;
        sent[std::size_t(i)] = b;
    }

    // Feed the line and drain it the way the handler does, until all of it
    // has come through. How much one drain sees is up to the kernel.
    std::size_t written = 0;
    std::size_t consumed = 0;  // bytes of `sent` accounted for
    int biggestDrain = 0;
    const auto deadline = kovra::test::Clock::now() + std::chrono::seconds(10);
    while (consumed < sent.size() && kovra::test::Clock::now() < deadline) {
        written += port1->WriteSomeToPort(sent.data() + written, sent.size() - written);
        // Sleep without handling events: the port's own receive event would
        // drain the line before we look.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QByteArray kept;
        QVERIFY(c->logic.ReceiveDrain(kept).Ok());
        QVERIFY(kept.size() <= RemoteControl::kReceiveBufferLimit);
        if (kept.isEmpty())
            continue;
        // What a drain keeps is the tail of what it read: find where it ends.
        const Bytes keptBytes(kept.begin(), kept.end());
        bool found = false;
        for (std::size_t end = consumed + keptBytes.size(); end <= written; ++end) {
            if (std::equal(keptBytes.begin(), keptBytes.end(), sent.begin() + std::ptrdiff_t(end - keptBytes.size()))) {
                const int read = int(end - consumed);
                // A drain that read more than 5000 keeps exactly the last 5000.
                if (read > RemoteControl::kReceiveBufferLimit)
                    QCOMPARE(kept.size(), RemoteControl::kReceiveBufferLimit);
                biggestDrain = std::max(biggestDrain, read);
                consumed = end;
                found = true;
                break;
            }
        }
        QVERIFY2(found, "a drain kept something that is not the tail of the stream");
    }
    QCOMPARE(consumed, sent.size());
    qInfo("largest single drain: %d bytes", biggestDrain);

    // Through the handler, raised by the port itself: no message, and the
    // line is read empty. The bound is a hang guard: four sanitized tests
    // to a core took over 10 s.
    written = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            written += port1->WriteSomeToPort(sent.data() + written, sent.size() - written);
            qint16 waiting = 0;
            return written == sent.size() && c->port().WaitingCount(waiting).Ok() && waiting == 0;
        }(),
        60000);
    QCOMPARE(spy.count(), 0);
}

// One drain takes a bounded piece of what a box sent, however much more is
// waiting, so the steps and every other event get their turn while a box
// floods the line. The line is filled as far as the pseudo-terminal takes
// (about 14 KB); reads of one byte, slower than the pseudo-terminal refills,
// keep input waiting as a line faster than the program would.
void tst_RemoteControl::receiveDrainEndsWhileTheBoxKeepsSending()
{
    auto c = startKeypad();
    const Bytes noise(4096, 0x55);  // no XON or XOFF in it
    std::size_t sent = 0;
    for (int idle = 0; idle < 50;) {
        const std::size_t n = port1->WriteSomeToPort(noise.data(), noise.size());
        sent += n;
        idle = n ? 0 : idle + 1;
        if (!n)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QVERIFY2(sent > std::size_t(2 * RemoteControl::kReceiveBufferLimit), qPrintable(QString::number(sent)));

    QVERIFY(c->port().SetReadSize(1).Ok());
    QByteArray kept;
    const Outcome drained = c->logic.ReceiveDrain(kept);
    QVERIFY2(drained.Ok(), qPrintable(drained.text));

    // What the drain left is still there to read.
    QVERIFY(c->port().SetReadSize(0).Ok());
    std::size_t left = 0;
    for (int quiet = 0; quiet < 5;) {
        QByteArray more;
        QVERIFY(c->port().ReadWaiting(more).Ok());
        left += std::size_t(more.size());
        quiet = more.isEmpty() ? quiet + 1 : 0;
        if (more.isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t taken = sent - left;
    QVERIFY2(taken <= std::size_t(RemoteControl::kReceiveBufferLimit + 1),
             qPrintable(QStringLiteral("one drain took %1 of %2 bytes").arg(taken).arg(sent)));
    QCOMPARE(std::size_t(kept.size()), std::min(taken, std::size_t(RemoteControl::kReceiveBufferLimit)));
}

QTEST_GUILESS_MAIN(tst_RemoteControl)
#include "tst_remotecontrol.moc"
