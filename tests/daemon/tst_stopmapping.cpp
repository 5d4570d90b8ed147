#include "support/tarofakerouter.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const char kDataSubfolder[] = "/Olva/Plume Server";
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
const char kRecordSeparator = '\x1e';

QJsonObject out(const QList<QPair<QString, QJsonValue>> &values)
{
    QJsonArray list;
    for (const auto &value : values)
        list.append(QJsonArray { value.first, value.second });
    return QJsonObject { { QStringLiteral("out"), list } };
}

QJsonObject routerScenario()
{
    return QJsonObject { { QStringLiteral("actions"),
        QJsonObject {
            { QStringLiteral("GetConnectionTypeInfo"),
                out({ { QStringLiteral("NewConnectionType"), QStringLiteral("IP_Routed") } }) },
            { QStringLiteral("GetStatusInfo"),
                out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("Connected") } }) },
            { QStringLiteral("GetExternalIPAddress"),
                out({ { QStringLiteral("NewExternalIPAddress"),
                    QStringLiteral("203.0.113.7") } }) },
            { QStringLiteral("GetSpecificPortMappingEntry"),
                QJsonObject { { QStringLiteral("error"),
                    QJsonArray { 714, QStringLiteral("NoSuchEntryInArray") } } } },
            { QStringLiteral("AddPortMapping"), out({}) },
            { QStringLiteral("DeletePortMapping"), out({}) },
        } } };
}

// The daemon's log records of the network configuration, as "level message".
QStringList netConfigLines(const QString &address)
{
    QDBusConnection connection = QDBusConnection::connectToPeer(address, QStringLiteral("stop"));
    QDBusMessage getLog = QDBusMessage::createMethodCall(QString(), QStringLiteral("/log"),
        QStringLiteral("taro.ServerLog"), QStringLiteral("getLog"));
    getLog.setArguments({ 0u, -1 });
    const QDBusMessage reply = connection.call(getLog, QDBus::Block, 20000);
    QDBusConnection::disconnectFromPeer(QStringLiteral("stop"));
    QStringList lines;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return lines;
    for (const QByteArray &record : reply.arguments().at(1).toByteArray().split(kRecordSeparator)) {
        const QList<QByteArray> fields = record.split('\t');
        if (fields.size() >= 4 && fields.at(2) == "net-config")
            lines.append(fields.at(0) + ' ' + QString::fromUtf8(fields.at(3)));
    }
    return lines;
}

QStringList actionsOf(const TaroFakeRouter &router)
{
    QStringList actions;
    for (const QJsonObject &soap : router.records(QStringLiteral("soap")))
        actions.append(soap.value(QStringLiteral("action")).toString());
    return actions;
}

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
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    const QString refusal = TaroTestLan::refusalToServe();
    QVERIFY2(refusal.isEmpty(), qPrintable(refusal));

    TaroFakeRouter router;
    QVERIFY(router.start(routerScenario()));

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const int port = TaroTest::freePort();
    {
        QSettings settings(
            root.path() + QLatin1String(kDataSubfolder) + "/settings.ini", QSettings::IniFormat);
        settings.setValue(QStringLiteral("server/port"), port);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("server/use.auto.map"), true);
    }
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PLUME_DATA_ROOT"), root.path());
    env.insert(QStringLiteral("PLUME_PIN_URL"), QStringLiteral("http://127.0.0.1:1/"));
    env.insert(QStringLiteral("PLUME_IP_ECHO"), QStringLiteral("127.0.0.1:1"));
    env.insert(QString::fromLatin1(kStallSwitch), QStringLiteral("1"));
    env.insert(QStringLiteral("PLUME_TEST_STOP_GRACE"), QString::number(kStopGraceMs));
    env.remove(QStringLiteral("INVOCATION_ID"));
    // The daemon chooses its own headless platform; the offscreen one never frees its screen,
    // which the sanitizer build's leak check counts at a clean exit.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    daemon.setProcessEnvironment(env);
    daemon.start(QStringLiteral(PLUME_DAEMON_PATH), { QStringLiteral("-exec") });
    QVERIFY(daemon.waitForStarted(10000));
    QByteArray said;
    const auto finish = qScopeGuard([&daemon, &said] {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
        if (QTest::currentTestFailed())
            qWarning().noquote() << "daemon said:"
                                 << (said + daemon.readAllStandardError()).right(3000);
    });

    QVERIFY(router.waitForRecords(QStringLiteral("subscribe"), 1, kMappingTimeoutMs));
    QVERIFY2(actionsOf(router).endsWith(QStringLiteral("AddPortMapping")),
        qPrintable(actionsOf(router).join(' ')));
    // The mapping's pass has ended: a removal asked while it ends is not what this tests.
    const QString address
        = TaroTest::settingOf(root.path() + QLatin1String(kDataSubfolder) + "/settings.ini",
            QStringLiteral("server/dbus"))
              .toString();
    QVERIFY(!address.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(
        netConfigLines(address).contains(QStringLiteral("I upnp config completed")),
        kMappingTimeoutMs);

    QTcpSocket client;
    if (!stallPath.isEmpty()) {
        client.connectToHost(QHostAddress::LocalHost, quint16(port));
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
                 [&] { return actionsOf(router).contains(QStringLiteral("DeletePortMapping")); },
                 kMappingTimeoutMs),
        qPrintable(actionsOf(router).join(' ')));
}

TARO_LAN_TEST_MAIN(TestStopMapping)
#include "tst_stopmapping.moc"
