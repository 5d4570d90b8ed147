/*
 * Checks how the daemon's logger batches its notifications, on which thread it emits them, and how
 * its level travels between the settings, the logger and FFmpeg. Each test builds its own logger
 * on the stack, and construction alone makes it the one that activeLogger() returns. Notifications
 * need a running event loop, so the timing tests alternate logging with waits that process events.
 * The stored settings and FFmpeg's log level outlive a single logger.
 */
#include "daemon/tarodaemonlogger.h"
#include "core/tarosettings.h"
#include "support/tarotestenv.h"

#include <QtTest>

extern "C" {
#include <libavutil/log.h>
}

class TestDaemonLogger : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void burstGivesOneNotification();
    void steadyLoggingNotifiesOncePerInterval();
    void otherThreadsNotifyOnOwnThread();
    void readsLevelFromSettings_data();
    void readsLevelFromSettings();
    void storesLevelWhenSet();
};

void TestDaemonLogger::init()
{
    // Qt Test runs this before every test function and every data row, and removing the group
    // drops all keys under it, so a level stored by one row can't reach the next.
    TaroSettings().remove(QStringLiteral("log"));
}

void TestDaemonLogger::burstGivesOneNotification()
{
    TaroDaemonLogger logger;
    QCOMPARE(activeLogger(), &logger);
    QSignalSpy spy(&logger, &TaroDaemonLogger::logAvailable);
    QElapsedTimer elapsed;
    elapsed.start();
    logger.log("t", TaroLogInfo, "one");
    logger.log("t", TaroLogInfo, "two");
    logger.log("t", TaroLogInfo, "three");
    // However long the calls took, no notification comes before the event loop runs.
    QCOMPARE(spy.count(), 0);

    QVERIFY(spy.wait(5000));
    // The clock started before the first record, so a slow machine can only lengthen the measured
    // time, never fail this lower bound.
    QVERIFY2(elapsed.elapsed() >= 490, QByteArray::number(elapsed.elapsed()).constData());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().at(0).toUInt(), 0u);
    QCOMPARE(spy.first().at(1).toInt(), 3);
    // Every wake-up event was handled before the timer fired: nothing starts it again.
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
}

void TestDaemonLogger::steadyLoggingNotifiesOncePerInterval()
{
    TaroDaemonLogger logger;
    logger.setNotifyInterval(40);
    QList<qint64> times;
    QElapsedTimer elapsed;
    elapsed.start();
    connect(&logger, &TaroDaemonLogger::logAvailable, this,
        [&times, &elapsed] { times << elapsed.elapsed(); });
    int i = 0;
    // At least 300 ms of logging, and on a loaded machine until two notifications came.
    while ((elapsed.elapsed() < 300 || times.size() < 2) && elapsed.elapsed() < 60000) {
        logger.log("t", TaroLogInfo, QByteArray::number(++i));
        // Runs the event loop between records; without it no notification could arrive while
        // logging goes on.
        QTest::qWait(5);
    }
    // Each notification's interval starts within the logging, at least 40 ms after the last.
    const qint64 logged = elapsed.elapsed();
    QTest::qWait(100);
    QVERIFY2(times.size() >= 2, QByteArray::number(times.size()).constData());
    // Integer division: 300 ms of logging gives 7 + 2 = 9. Starts at 0, 40, ... 280 ms make 8,
    // which leaves one spare.
    QVERIFY2(times.size() <= logged / 40 + 2, QByteArray::number(times.size()).constData());
    for (int k = 1; k < times.size(); ++k)
        QVERIFY2(times.at(k) - times.at(k - 1) >= 38,
            QByteArray::number(times.at(k) - times.at(k - 1)).constData());
}

void TestDaemonLogger::otherThreadsNotifyOnOwnThread()
{
    TaroDaemonLogger logger;
    logger.setNotifyInterval(10);
    QThread *emittedOn = nullptr;
    // A direct connection runs the lambda on the emitting thread. A queued one would run it on the
    // receiver's thread and hide a wrong emitter.
    connect(
        &logger, &TaroDaemonLogger::logAvailable, this,
        [&emittedOn] { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
    QScopedPointer<QThread> worker(QThread::create([] {
        for (int i = 0; i < 100; ++i)
            taroLog("worker", TaroLogInfo, QString::number(i));
    }));
    worker->start();
    // Blocks without processing events, so a notification due on this thread arrives only in the
    // QTRY_VERIFY below.
    QVERIFY(worker->wait(10000));
    QTRY_VERIFY(emittedOn != nullptr);
    QCOMPARE(emittedOn, QThread::currentThread());
    int rows = 0;
    logger.logInfo(&rows);
    QCOMPARE(rows, 100);
}

void TestDaemonLogger::readsLevelFromSettings_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("level");
    // An invalid QVariant stands for a missing key: the test then stores nothing and expects to
    // read an invalid value back.
    QTest::newRow("absent is debug") << QVariant() << 0;
    QTest::newRow("stored warning") << QVariant(3) << 3;
    QTest::newRow("stored as text") << QVariant(QStringLiteral("4")) << 4;
}

void TestDaemonLogger::readsLevelFromSettings()
{
    QFETCH(QVariant, stored);
    QFETCH(int, level);
    if (stored.isValid())
        TaroSettings().setValue(QStringLiteral("log/level"), stored);
    TaroDaemonLogger logger;
    QCOMPARE(logger.level(), level);
    // Applying the stored level writes nothing back.
    QCOMPARE(TaroSettings().value(QStringLiteral("log/level")), stored);
    // Without the media-log flag FFmpeg reports panic messages only.
    QCOMPARE(av_log_get_level(), AV_LOG_PANIC);
}

void TestDaemonLogger::storesLevelWhenSet()
{
    // Set before the logger is built; with this flag FFmpeg's level follows the logger's, here to
    // warning instead of panic.
    TaroSettings().setValue(QStringLiteral("log/debug.with.love"), true);
    TaroDaemonLogger logger;
    logger.setLevel(TaroLogWarning);
    QCOMPARE(logger.level(), int(TaroLogWarning));
    QCOMPARE(TaroSettings().value(QStringLiteral("log/level")).toInt(), int(TaroLogWarning));
    QCOMPARE(av_log_get_level(), AV_LOG_WARNING);
    logger.log("t", TaroLogInfo, "below the level");
    // Starts at -1, so the 0 expected below must have been written by logInfo().
    int rows = -1;
    logger.logInfo(&rows);
    QCOMPARE(rows, 0);
}

TARO_TEST_MAIN(TestDaemonLogger)
#include "tst_daemonlogger.moc"
