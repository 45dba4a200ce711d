// Kernel interrupt counters to serial event codes.
#include "linecounters.h"
#include "serialtypes.h"

#include <QtTest>

#include <limits>

using namespace kovra;

using Counter = int serial_icounter_struct::*;
// Registers QList<qint16> as a metatype so the data column of expected event codes can hold it and
// QFETCH can read it back.
Q_DECLARE_METATYPE(QList<qint16>)

class tst_LineCounters : public QObject {
    Q_OBJECT
private slots:
    void oneCodePerChangedCounter_data();
    void oneCodePerChangedCounter();
    void severalAtOnceInFixedOrder();
    void counterThatWrapsStillCounts();
};

// Each row gives an index into the counter table of oneCodePerChangedCounter, how much that
// counter rises, and the codes LineEvents must return. A rise of n gives n copies of the same
// code, up to kMaxEventsPerKind: the framing counter rising by 250 yields exactly that many codes.
// The rx and tx byte counters never produce a code.
void tst_LineCounters::oneCodePerChangedCounter_data()
{
    QTest::addColumn<int>("counter");  // index into the table below
    QTest::addColumn<int>("increase");
    QTest::addColumn<QList<qint16>>("codes");

    QTest::newRow("break") << 0 << 1 << QList<qint16>{kEventBreak};
    QTest::newRow("framing") << 1 << 1 << QList<qint16>{kEventFrame};
    QTest::newRow("overrun") << 2 << 1 << QList<qint16>{kEventOverrun};
    QTest::newRow("buffer overflow") << 3 << 1 << QList<qint16>{kEventRxOverflow};
    QTest::newRow("parity") << 4 << 1 << QList<qint16>{kEventRxParity};
    QTest::newRow("CTS") << 5 << 1 << QList<qint16>{kEventCts};
    QTest::newRow("DSR") << 6 << 1 << QList<qint16>{kEventDsr};
    QTest::newRow("CD") << 7 << 1 << QList<qint16>{kEventCd};
    QTest::newRow("RI") << 8 << 1 << QList<qint16>{kEventRing};
    QTest::newRow("three framing errors: three events") << 1 << 3 << QList<qint16>(3, kEventFrame);
    QTest::newRow("CTS toggled twice: two events") << 5 << 2 << QList<qint16>(2, kEventCts);
    QTest::newRow("a broken line's flood is bounded")
        << 1 << 250 << QList<qint16>(qsizetype(kMaxEventsPerKind), kEventFrame);
    QTest::newRow("received bytes: no event") << 9 << 34 << QList<qint16>{};
    QTest::newRow("sent bytes: no event") << 10 << 34 << QList<qint16>{};
}

void tst_LineCounters::oneCodePerChangedCounter()
{
    // The order here must match the indices used in the data rows: 0 is brk, 1 is frame, and so on
    // up to 10 for tx.
    static const Counter counters[] = {
        &serial_icounter_struct::brk,         &serial_icounter_struct::frame,
        &serial_icounter_struct::overrun,     &serial_icounter_struct::buf_overrun,
        &serial_icounter_struct::parity,      &serial_icounter_struct::cts,
        &serial_icounter_struct::dsr,         &serial_icounter_struct::dcd,
        &serial_icounter_struct::rng,         &serial_icounter_struct::rx,
        &serial_icounter_struct::tx,
    };
    QFETCH(int, counter);
    QFETCH(int, increase);
    QFETCH(QList<qint16>, codes);

    // The counter starts at 7, not zero, so only the difference between the snapshots can produce
    // codes. For example, frame going from 7 to 10 must give three kEventFrame.
    serial_icounter_struct before{};
    before.*counters[counter] = 7;
    serial_icounter_struct now = before;
    now.*counters[counter] += increase;
    QCOMPARE(LineEvents(before, now), codes);
    // Two equal snapshots must yield no codes at all.
    QVERIFY(LineEvents(now, now).isEmpty());
}

// The fields are set in an order different from the expected list. The result still follows break,
// parity, CTS, ring, and the two CTS changes give two codes.
void tst_LineCounters::severalAtOnceInFixedOrder()
{
    serial_icounter_struct before{};
    serial_icounter_struct now{};
    now.rng = 1;
    now.cts = 2;
    now.parity = 1;
    now.brk = 1;
    QCOMPARE(LineEvents(before, now), (QList<qint16>{kEventBreak, kEventRxParity, kEventCts, kEventCts, kEventRing}));
}

// Going from INT_MAX to INT_MIN counts as a rise of one, so exactly one parity code comes out.
void tst_LineCounters::counterThatWrapsStillCounts()
{
    serial_icounter_struct before{};
    serial_icounter_struct now{};
    before.parity = std::numeric_limits<int>::max();
    now.parity = std::numeric_limits<int>::min();  // one more, wrapped
    QCOMPARE(LineEvents(before, now), QList<qint16>{kEventRxParity});
}

QTEST_GUILESS_MAIN(tst_LineCounters)
#include "tst_linecounters.moc"
