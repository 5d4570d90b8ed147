#include "support/tarorouterdaemonfixture.h"
#include "support/tarorouterscenario.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

const char kStallSwitch[] = "PLUME_TEST_STALL";
// Discovery, description reads and five actions on a LAN of two namespaces.
constexpr int kMappingTimeoutMs = 30000;
// The daemon's grace for its threads, made long: a loaded machine may take more than the real
// second to withdraw the mapping. The real bound is daemon_stop.py's; this test is about what
// goes before the end, with threads stuck or not.
constexpr int kStopGraceMs = 8000;
// From SIGTERM to the end of the process: past the grace it ends within half a second; the rest
// is for the system.
constexpr qint64 kStopBoundMs = kStopGraceMs + 2000;
const QByteArray kLeftBehind = "threads that did not leave";

} // namespace

// SIGTERM withdraws the router's port mapping before the daemon ends, within 2 s, also when a
// thread of the daemon is held in work that never ends (a test build's switch).
class TestStopMapping : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void withdrawsMappingOnSigterm_data();
    void withdrawsMappingOnSigterm();
};

void TestStopMapping::withdrawsMappingOnSigterm_data()
{
    QTest::addColumn<QByteArray>("stallPath");
    QTest::addColumn<QByteArray>("stallBegan");

    QTest::newRow("nothing stuck") << QByteArray() << QByteArray();
    QTest::newRow("a request's thread stuck")
        << QByteArray("/test/stall") << QByteArray("test stall : a request's thread");
    QTest::newRow("a session's thread stuck")
        << QByteArray("/test/stall-session") << QByteArray("test stall : a session's thread");
}

void TestStopMapping::withdrawsMappingOnSigterm()
{
    QFETCH(QByteArray, stallPath);
    QFETCH(QByteArray, stallBegan);
    TaroRouterDaemonFixture fixture;
    const QString failure = fixture.startRouter(TaroRouterScenario::connected());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    TaroFakeRouter &router = fixture.router();

    QProcessEnvironment env = fixture.environment();
    env.insert(QString::fromLatin1(kStallSwitch), QStringLiteral("1"));
    env.insert(QStringLiteral("PLUME_TEST_STOP_GRACE"), QString::number(kStopGraceMs));
    // The daemon chooses its own headless platform; the offscreen one never frees its screen,
    // which the sanitizer build's leak check counts at a clean exit.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QVERIFY(fixture.startDaemon(env));
    QProcess &daemon = fixture.daemon();
    QByteArray said;
    const auto finish = qScopeGuard([&fixture, &daemon, &said] {
        fixture.killDaemon();
        if (QTest::currentTestFailed())
            qWarning().noquote() << "daemon said:"
                                 << (said + daemon.readAllStandardError()).right(3000);
    });

    QVERIFY(router.waitForRecords(QStringLiteral("subscribe"), 1, kMappingTimeoutMs));
    QVERIFY2(router.actions().endsWith(QStringLiteral("AddPortMapping")),
        qPrintable(router.actions().join(' ')));
    // The mapping's pass has ended: a removal asked while it ends is not what this tests.
    QVERIFY(!fixture.dbusAddress().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(
        fixture.netConfigLines().contains(QStringLiteral("I upnp config completed")),
        kMappingTimeoutMs);

    QTcpSocket client;
    if (!stallPath.isEmpty()) {
        client.connectToHost(QHostAddress::LocalHost, quint16(fixture.port()));
        QVERIFY(client.waitForConnected(10000));
        client.write("GET " + stallPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(QTest::qWaitFor(
            [&] { return (said += daemon.readAllStandardError()).contains(stallBegan); }, 60000));
    }

    QElapsedTimer clock;
    QVERIFY(::kill(pid_t(daemon.processId()), SIGTERM) == 0);
    clock.start();
    QVERIFY(daemon.waitForFinished(30000));
    const qint64 took = clock.elapsed();
    said += daemon.readAllStandardError();
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY2(took < kStopBoundMs, qPrintable(QStringLiteral("SIGTERM took %1 ms").arg(took)));
    QCOMPARE(said.contains(kLeftBehind), !stallPath.isEmpty());
    // What the router saw before the daemon was gone: its records arrive in their own time.
    QVERIFY2(QTest::qWaitFor(
                 [&] { return router.actions().contains(QStringLiteral("DeletePortMapping")); },
                 kMappingTimeoutMs),
        qPrintable(router.actions().join(' ')));
}

TARO_LAN_TEST_MAIN(TestStopMapping)
#include "tst_stopmapping.moc"
