/*
 * Checks the conversion of tick counts to megahertz, the measurement of the processor's clock and
 * the per-thread CPU time counter. The measurement goes through a replaceable wait, which lets the
 * test shorten it and count how often it happens.
 */
#include "platform/taroplatform.h"
#include "support/tarotestenv.h"

#include <QtTest>

class TestCpuClock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void convertsTicksToMegahertz_data();
    void convertsTicksToMegahertz();
    void measuresOnce();
    void countsThreadWorkNotWaits();
};

void TestCpuClock::convertsTicksToMegahertz_data()
{
    QTest::addColumn<quint64>("ticks");
    QTest::addColumn<qint64>("nsecs");
    QTest::addColumn<int>("mhz");

    QTest::newRow("3 GHz over a second") << quint64(3000000000ull) << qint64(1000000000) << 3000;
    QTest::newRow("2.5 GHz over a millisecond") << quint64(2500000) << qint64(1000000) << 2500;
    // The rate is ticks times 1000 over nanoseconds: 1000500 ticks in 1000000 ns make 1000.5,
    // which must give 1001.
    QTest::newRow("a half rounds up") << quint64(1000500) << qint64(1000000) << 1001;
    QTest::newRow("below a half rounds down") << quint64(1000499) << qint64(1000000) << 1000;
    QTest::newRow("long wait") << quint64(3600000000ull) << qint64(1200000000) << 3000;
    // Zero elapsed time must give 0 instead of a division by zero.
    QTest::newRow("no time elapsed") << quint64(1000) << qint64(0) << 0;
}

void TestCpuClock::convertsTicksToMegahertz()
{
    QFETCH(quint64, ticks);
    QFETCH(qint64, nsecs);
    QFETCH(int, mhz);
    QCOMPARE(clockRateMHz(ticks, nsecs), mhz);
}

void TestCpuClock::measuresOnce()
{
    QList<int> waits;
    // Notes the wait asked for but sleeps only 50 ms. The lambda refers to a local list, so it is
    // taken out again before the checks, which may leave the function early.
    setCpuClockWait([&waits](int msec) {
        waits << msec;
        QThread::msleep(50);
    });
    const int first = cpuClockMHz();
    const int second = cpuClockMHz();
    setCpuClockWait(nullptr);
#if defined(__x86_64__) || defined(__i386__)
    // Two calls but a single wait of 1000 ms: the second call has to reuse the first result.
    QCOMPARE(waits, QList<int> { 1000 });
    QVERIFY2(first > 50 && first < 20000, QByteArray::number(first).constData());
#endif
    QCOMPARE(second, first);
}

void TestCpuClock::countsThreadWorkNotWaits()
{
    const qint64 start = threadCpuMicroseconds();
    QVERIFY(start >= 0);
    QThread::msleep(300);
    const qint64 afterWait = threadCpuMicroseconds();
    // Another thread's work is not this one's either.
    QThread *busy = QThread::create([] {
        const qint64 from = threadCpuMicroseconds();
        while (threadCpuMicroseconds() - from < 200000) { }
    });
    busy->start();
    QVERIFY(busy->wait(60000));
    delete busy;
    const qint64 afterOther = threadCpuMicroseconds();
    // The 300 ms sleep and the other thread's 200 ms of work must both stay out of this thread's
    // count; 100 ms is left for overhead.
    QVERIFY2(afterOther - start < 100000, qPrintable(QString::number(afterOther - start)));
    // Now this thread burns 200 ms itself, which its counter must show.
    while (threadCpuMicroseconds() - afterOther < 200000) { }
    QVERIFY(threadCpuMicroseconds() - afterWait >= 200000);
}

TARO_TEST_MAIN(TestCpuClock)
#include "tst_cpuclock.moc"
