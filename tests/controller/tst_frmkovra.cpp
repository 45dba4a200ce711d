// The hidden window object in-process: start-up's port reaction, the port
// change, the keypad buttons and the serial event handler, with
// pseudo-terminals as ports 1 and 2.
#include "frmkovra.h"
#include "ptyline.h"
#include "settingsstore.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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
using Keys = std::vector<std::string>;

Q_DECLARE_METATYPE(Keys)

class tst_frmKOVRA : public QObject {
    Q_OBJECT

private slots:
    // Each test gets its own temporary directory as XDG_CONFIG_HOME and two new pseudo-terminals,
    // so neither settings nor line bytes carry over from an earlier test.
    void init();
    // Drops both pseudo-terminals and then the temporary directory. A test that has already reset
    // port1 leaves a null pointer here, and reset on it does nothing.
    void cleanup();

    void startUpWithoutPortDisablesTheKeypad();
    void controlsExistHiddenWithTheirNames();
    void timersAreIdlePreciseSteps();
    void portChange_data();
    void portChange();
    void editsAfterNoPortOpenNothing();
    void buttons_data();
    void buttons();
    void exitEndsWithStatusZero();
    void failedSendIsAnUnhandledFailure();
    void failedDigitStepEndsBeforeTheNextStep();
    void serialEvents_data();
    void serialEvents();
    void receiveDrainKeepsTheLast5000();
    void lineGoneUnderTheKeypadIsToldAtOnce();
    void lineGoneDuringTheDigitsEndsTheRun();

private:
    // QVERIFY inside this void helper returns only from the helper when the file will not open;
    // the calling test then goes on and fails on its own checks.
    void writeSettings(const QByteArray &extra);
    std::unique_ptr<frmKOVRA> startWindow(const QByteArray &extra = {});
    QList<QPushButton *> keypad(frmKOVRA &w) const;

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<PtyLine> port1, port2;
};

void tst_frmKOVRA::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    qputenv("XDG_CONFIG_HOME", home->path().toLocal8Bit());
    port1 = std::make_unique<PtyLine>();
    port2 = std::make_unique<PtyLine>();
}

void tst_frmKOVRA::cleanup()
{
    port1.reset();
    port2.reset();
    home.reset();
}

void tst_frmKOVRA::writeSettings(const QByteArray &extra)
{
    QFile f(SettingsPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Port 9 names a path that does not exist, so choosing 9 gives the open failure the "no such
    // port" row expects. `extra` comes after a blank line, so its sections stand apart from
    // [Ports].
    f.write("[Ports]\n1=" + QByteArray::fromStdString(port1->SlavePath()) + "\n2="
            + QByteArray::fromStdString(port2->SlavePath()) + "\n9=/nonexistent/kovra-tty\n\n" + extra);
}

// With no Comport stored the window uses port 1, so every test that starts through here begins
// with port 1 open and the keypad enabled. portChange checks this before its edits.
std::unique_ptr<frmKOVRA> tst_frmKOVRA::startWindow(const QByteArray &extra)
{
    writeSettings(extra);
    auto w = std::make_unique<frmKOVRA>();
    w->StartUp(QString());
    return w;
}

// These are the thirteen buttons that depend on an open port. BtnExit is left out because it stays
// usable when no port opens.
QList<QPushButton *> tst_frmKOVRA::keypad(frmKOVRA &w) const
{
    return {w.Btn1, w.Btn2, w.Btn3, w.Btn4, w.Btn5, w.Btn6, w.Btn7,
            w.Btn8, w.Btn9, w.Btn0, w.BtnChanU, w.BtnChanD, w.BtnEnt};
}

// Comport 7 has no line under [Ports], so the open fails at start-up. Exactly one message is
// shown. The keypad is disabled, while Exit and the port box stay enabled so another port can
// still be chosen.
void tst_frmKOVRA::startUpWithoutPortDisablesTheKeypad()
{
    writeSettings("[Comport]\nvalue=7\n");
    frmKOVRA w;
    QSignalSpy messages(&w, &frmKOVRA::messageShown);
    w.StartUp(QString());

    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Could not open Com7"));
    QCOMPARE(w.txtComport->text(), QStringLiteral("7"));
    for (QPushButton *b : keypad(w))
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(w.BtnExit->isEnabled());
    QVERIFY(w.txtComport->isEnabled());
    QVERIFY(!w.MSComm1->IsOpen());
    QVERIFY(!w.hasEnded());
    QCOMPARE(w.settings().Read("Channel", "1"), QString());  // a start without argument stores ""
}

// The window is built but never started here, so it stays hidden. The port box already shows "1"
// although no Comport is stored.
void tst_frmKOVRA::controlsExistHiddenWithTheirNames()
{
    writeSettings({});
    frmKOVRA w;
    QVERIFY(!w.isVisible());
    const QStringList buttons = {"BtnExit", "BtnChanD", "BtnChanU", "BtnEnt", "Btn0", "Btn1", "Btn2",
                                 "Btn3", "Btn4", "Btn5", "Btn6", "Btn7", "Btn8", "Btn9"};
    for (const QString &name : buttons)
        QVERIFY2(w.findChild<QPushButton *>(name), qPrintable(name));
    QVERIFY(w.findChild<QLineEdit *>("txtComport"));
    QCOMPARE(w.findChild<QLabel *>("LabelChan")->text(), QStringLiteral("Chan"));
    QCOMPARE(w.findChild<QLabel *>("Label1")->text(), QStringLiteral("Comm Port"));
    QCOMPARE(w.Btn5->text(), QStringLiteral("&5"));
    QCOMPARE(w.BtnExit->geometry(), QRect(24, 80, 89, 33));
    QCOMPARE(w.txtComport->text(), QStringLiteral("1"));
}

// A start with an empty argument asks for no channel, so all four timers must be stopped: nothing
// leaves by itself. The test also pins each timer's interval and precise timer type.
void tst_frmKOVRA::timersAreIdlePreciseSteps()
{
    auto w = startWindow();
    const QList<QTimer *> timers = {w->Timer1, w->Timer2, w->Timer3, w->Timer4};
    const int intervals[] = {1, 600, 1200, 1800};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(timers[i]->interval(), intervals[i]);
        QCOMPARE(timers[i]->timerType(), Qt::PreciseTimer);
        QVERIFY(!timers[i]->isActive());
    }
    QVERIFY(w->isVisible());
}

// A cleared box changes nothing and stores nothing. A failed open stores nothing and disables the
// keypad. The text is stored as typed, with its blank. 99999 closes the port with no message and
// leaves the keypad enabled.
void tst_frmKOVRA::portChange_data()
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

// Each setText fires the window's change handler as typing would, one edit after another in the
// row's order. Only the messages raised by these edits are counted, because the spy is made after
// start-up.
void tst_frmKOVRA::portChange()
{
    QFETCH(QStringList, edits);
    QFETCH(QStringList, messages);
    QFETCH(int, openPort);
    QFETCH(QString, storedPort);
    QFETCH(bool, keypadEnabled);

    auto w = startWindow();
    QVERIFY(w->MSComm1->IsOpen());
    QSignalSpy spy(w.get(), &frmKOVRA::messageShown);
    for (const QString &text : edits)
        w->txtComport->setText(text);

    QStringList shown;
    for (const auto &args : spy)
        shown << args.at(0).toString();
    QCOMPARE(shown, messages);
    // openPort only says whether a port is open here; which one it is gets checked below by where
    // the Key5 frame arrives.
    QCOMPARE(w->MSComm1->IsOpen(), openPort != 0);
    QCOMPARE(w->settings().Read("Comport", "-"), storedPort);
    for (QPushButton *b : keypad(*w))
        QCOMPARE(b->isEnabled(), keypadEnabled);

    if (openPort != 0) {
        // The open port is the one that gets the frames.
        PtyLine &line = openPort == 1 ? *port1 : *port2;
        QVERIFY(w->SendKey(w->Key5).ok());
        line.ReadFor(std::chrono::milliseconds(300));
        QCOMPARE(DecodeStream(line.received), Keys{"Key5"});
    }
}

// Once an edit has failed to open a port, later edits naming the valid ports 2 and 1 open nothing,
// show no message and store no port. The keypad stays disabled.
void tst_frmKOVRA::editsAfterNoPortOpenNothing()
{
    auto w = startWindow();
    w->txtComport->setText("9");
    QSignalSpy spy(w.get(), &frmKOVRA::messageShown);
    w->txtComport->setText("2");
    w->txtComport->setText("1");
    QCOMPARE(spy.count(), 0);
    QVERIFY(!w->MSComm1->IsOpen());
    QCOMPARE(w->settings().Read("Comport", "unset"), QStringLiteral("unset"));
    for (QPushButton *b : keypad(*w))
        QVERIFY(!b->isEnabled());
}

// Each digit row pairs button Btn<d> with the single key Key<d>. The Enter row expects an empty
// list: clicking Enter puts no frame on the line.
void tst_frmKOVRA::buttons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<Keys>("keys");
    const char *digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    for (const char *d : digits)
        QTest::newRow(d) << QStringLiteral("Btn%1").arg(d) << Keys{std::string("Key") + d};
    QTest::newRow("+") << "BtnChanU" << Keys{"KeyChanUp"};
    QTest::newRow("-") << "BtnChanD" << Keys{"KeyChanDown"};
    QTest::newRow("Ent sends nothing") << "BtnEnt" << Keys{};
}

// startWindow leaves port 1 open, so the click's frames appear on port1. 300 ms of reading is the
// window for them to arrive, and a click must not end the program.
void tst_frmKOVRA::buttons()
{
    QFETCH(QString, button);
    QFETCH(Keys, keys);
    auto w = startWindow();
    w->findChild<QPushButton *>(button)->click();
    port1->ReadFor(std::chrono::milliseconds(300));
    QCOMPARE(DecodeStream(port1->received), keys);
    QVERIFY(!w->hasEnded());
}

// Exit reports status 0 exactly once, closes the port and hides the window. The later click proves
// the ended window handles no more input.
void tst_frmKOVRA::exitEndsWithStatusZero()
{
    auto w = startWindow();
    QSignalSpy ended(w.get(), &frmKOVRA::programEnded);
    w->BtnExit->click();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QVERIFY(!w->MSComm1->IsOpen());
    QVERIFY(!w->isVisible());
    w->Btn1->click();  // after the end nothing is handled
    port1->ReadFor(std::chrono::milliseconds(100));
    QVERIFY(port1->received.empty());
}

// After 99999 the port is closed but the keypad is still enabled, so Btn3 tries to send on a
// closed port. That send failure produces one message and ends the program with
// kUnhandledFailureStatus.
void tst_frmKOVRA::failedSendIsAnUnhandledFailure()
{
    auto w = startWindow();
    w->txtComport->setText("99999");  // closes port 1, cannot reopen; keypad stays enabled
    QSignalSpy messages(w.get(), &frmKOVRA::messageShown);
    QSignalSpy ended(w.get(), &frmKOVRA::programEnded);
    w->Btn3->click();
    QCOMPARE(messages.count(), 1);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8018: "), qPrintable(message));
    QVERIFY2(message.endsWith("(Error 6: Overflow)"), qPrintable(message));  // why the port is closed
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), frmKOVRA::kUnhandledFailureStatus);
}

// With "123" as the argument the digit steps start by themselves. The port stays closed, so the
// first step fails. A single message while the slot waits 2 s proves no later step ran during that
// wait.
void tst_frmKOVRA::failedDigitStepEndsBeforeTheNextStep()
{
    writeSettings("[Comport]\nvalue=99999\n");  // the port stays closed, silently
    frmKOVRA w;
    QSignalSpy messages(&w, &frmKOVRA::messageShown);
    QSignalSpy ended(&w, &frmKOVRA::programEnded);
    // On a display the message is a modal box, whose event loop turns while
    // the user reads it; the later steps must not run meanwhile.
    connect(&w, &frmKOVRA::messageShown, &w, [] { QTest::qWait(2000); });
    w.StartUp(QStringLiteral("123"));
    // QTRY keeps turning the event loop, so the window's timers fire while the test waits up to 10
    // s for the end.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(messages.count(), 1);
    QVERIFY2(messages.at(0).at(0).toString().startsWith("Error 8018: "),
             qPrintable(messages.at(0).at(0).toString()));
    QCOMPARE(ended.at(0).at(0).toInt(), frmKOVRA::kUnhandledFailureStatus);
}

// Only the far end of the line is closed, and no key is pressed. The window must notice the loss
// on its own: it reports the device path, the port number and "disconnected", then disables the
// keypad without ending.
void tst_frmKOVRA::lineGoneUnderTheKeypadIsToldAtOnce()
{
    auto w = startWindow();
    const QString device = QString::fromStdString(port1->SlavePath());
    QSignalSpy messages(w.get(), &frmKOVRA::messageShown);
    port1.reset();  // the far end goes away, as an unplugged adapter does

    // Nobody presses a key: the message comes by itself.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, 10000);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8022: ") && message.contains(device) && message.contains("(port 1)")
                 && message.contains("disconnected"),
             qPrintable(message));
    for (QPushButton *b : keypad(*w))
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(w->BtnExit->isEnabled());
    QVERIFY(!w->MSComm1->IsOpen());
    QVERIFY(!w->hasEnded());
    // Waiting another 300 ms and counting again checks that the loss is told once and not
    // repeated.
    QTest::qWait(300);
    QCOMPARE(messages.count(), 1);
}

// Channel 705 is stored and 123 is asked for. The run therefore types digits, and losing the line
// between two digit steps must end it with the unhandled-failure status and one message.
void tst_frmKOVRA::lineGoneDuringTheDigitsEndsTheRun()
{
    writeSettings("[Channel]\nvalue=705\n");
    frmKOVRA w;
    QSignalSpy messages(&w, &frmKOVRA::messageShown);
    QSignalSpy ended(&w, &frmKOVRA::programEnded);
    w.StartUp(QStringLiteral("123"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 34 bytes is one key frame, the length of the Key5 frame in the key-frame tests. Events are
    // processed in the loop so the digit timers can fire while the line is read.
    while (port1->received.size() < 34 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        port1->ReadFor(std::chrono::milliseconds(10));
    }
    QCOMPARE(DecodeStream(port1->received), Keys{"Key1"});
    port1.reset();

    // Well before the next digit is due.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(ended.at(0).at(0).toInt(), frmKOVRA::kUnhandledFailureStatus);
    QCOMPARE(messages.count(), 1);
    const QString message = messages.at(0).at(0).toString();
    QVERIFY2(message.startsWith("Error 8022: ") && message.contains("disconnected"), qPrintable(message));
}

// A null QString means the event must show nothing. Code 2 with no bytes waiting, codes outside
// the table (0, 8, 1002), and the extremes -1 and 32767 all stay silent.
void tst_frmKOVRA::serialEvents_data()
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

// Emitting SerialEvent by hand runs the window's handler directly, without any real line event.
void tst_frmKOVRA::serialEvents()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    auto w = startWindow();
    QSignalSpy spy(w.get(), &frmKOVRA::messageShown);
    emit w->MSComm1->SerialEvent(qint16(code));
    if (message.isNull()) {
        QCOMPARE(spy.count(), 0);
    } else {
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), message);
    }
    // Raising the same event a second time checks that a repeated event is not silenced.
    emit w->MSComm1->SerialEvent(qint16(code));
    QCOMPARE(spy.count(), message.isNull() ? 0 : 2);  // each event its own message
    QVERIFY(!w->hasEnded());
}

// Drives ReceiveDrain by hand against a known stream. It checks that each drain keeps at most
// kReceiveBufferLimit bytes, and that what it keeps is exactly the tail of the bytes it read.
void tst_frmKOVRA::receiveDrainKeepsTheLast5000()
{
    auto w = startWindow();
    QSignalSpy spy(w.get(), &frmKOVRA::messageShown);

    // A stream that does not repeat within its length; XON and XOFF are left
    // out, since the port's flow control takes them off the line.
    constexpr int total = 20000;
    Bytes sent(total);
    for (int i = 0; i < total; ++i) {
        // For example, i = 39 gives 273 & 0xFF = 0x11 (XON), which the next line turns into 0x51.
        // i = 256 gives (1792 + 1) & 0xFF = 0x01.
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
        // WriteSomeToPort may take only part of the rest when the line is full, so `written`
        // advances by what was taken and the next turn resumes there.
        written += port1->WriteSomeToPort(sent.data() + written, sent.size() - written);
        // Sleep without handling events: the port's own receive event would
        // drain the line before we look.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QByteArray kept;
        // The sleep above gives the kernel time to pass the written bytes to the window's end of
        // the line before this drain reads them.
        QVERIFY(w->ReceiveDrain(kept).ok());
        QVERIFY(kept.size() <= frmKOVRA::kReceiveBufferLimit);
        if (kept.isEmpty())
            continue;
        // What a drain keeps is the tail of what it read: find where it ends.
        const Bytes keptBytes(kept.begin(), kept.end());
        bool found = false;
        // A drain can only have read bytes already written, so the end of what it kept lies
        // between consumed + kept size and written. For example, consumed 1000 and a drain that
        // read 6200 bytes keeps bytes 2200 to 7199, found at end 7200, and read 6200 is above
        // 5000, so exactly 5000 must be kept.
        for (std::size_t end = consumed + keptBytes.size(); end <= written; ++end) {
            if (std::equal(keptBytes.begin(), keptBytes.end(), sent.begin() + std::ptrdiff_t(end - keptBytes.size()))) {
                const int read = int(end - consumed);
                // A drain that read more than 5000 keeps exactly the last 5000.
                if (read > frmKOVRA::kReceiveBufferLimit)
                    QCOMPARE(kept.size(), frmKOVRA::kReceiveBufferLimit);
                biggestDrain = std::max(biggestDrain, read);
                consumed = end;
                found = true;
                break;
            }
        }
        QVERIFY2(found, "a drain kept something that is not the tail of the stream");
    }
    // Every byte must be accounted for before the 10 s deadline. A drain that lost bytes or kept
    // the wrong tail would stop `consumed` short of the stream's size.
    QCOMPARE(consumed, sent.size());
    // Only reported: whether any single drain read more than the limit depends on how much the
    // kernel buffered.
    qInfo("largest single drain: %d bytes", biggestDrain);

    // Through the handler, raised by the port itself: no message, and the
    // line is read empty.
    written = 0;
    // QTRY evaluates the lambda again and processes events between tries. The window's own receive
    // events then drain the line until everything is written and nothing is waiting.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            written += port1->WriteSomeToPort(sent.data() + written, sent.size() - written);
            qint16 waiting = 0;
            return written == sent.size() && w->MSComm1->WaitingCount(waiting).ok() && waiting == 0;
        }(),
        10000);
    QCOMPARE(spy.count(), 0);
}

// QTEST_MAIN builds the application object and runs the private slots in order, each between init
// and cleanup. The .moc include is needed because tst_frmKOVRA, with Q_OBJECT, is declared in this
// .cpp.
QTEST_MAIN(tst_frmKOVRA)
#include "tst_frmkovra.moc"
