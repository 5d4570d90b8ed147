#include "support/tarofakerouter.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kDataSubfolder[] = "/Olva/Plume Server";
const char kRecordSeparator = '\x1e';
const QString kPublic = QStringLiteral("203.0.113.7");
// Discovery, description reads and seven actions on a LAN of two namespaces.
constexpr int kMappingTimeoutMs = 30000;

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
                out({ { QStringLiteral("NewExternalIPAddress"), kPublic } }) },
            { QStringLiteral("GetSpecificPortMappingEntry"),
                QJsonObject { { QStringLiteral("error"),
                    QJsonArray { 714, QStringLiteral("NoSuchEntryInArray") } } } },
            { QStringLiteral("AddPortMapping"), out({}) },
            { QStringLiteral("DeletePortMapping"), out({}) },
        } } };
}

QStringList argsOf(const QJsonObject &soap)
{
    QStringList values;
    for (const QJsonValue &arg : soap.value(QStringLiteral("args")).toArray())
        values.append(arg.toArray().at(1).toString());
    return values;
}

} // namespace

class TestPortMappingDaemon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mapsPortOnRouterAndRemovesItOnStop();

private:
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    QStringList netConfigLines();

    QString m_address;
};

QDBusMessage TestPortMappingDaemon::call(const QString &path, const QString &interface,
    const QString &method, const QVariantList &arguments)
{
    QDBusConnection connection = QDBusConnection::connectToPeer(m_address, QStringLiteral("e2e"));
    QDBusMessage message = QDBusMessage::createMethodCall(QString(), path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = connection.call(message, QDBus::Block, 20000);
    QDBusConnection::disconnectFromPeer(QStringLiteral("e2e"));
    return reply;
}

QStringList TestPortMappingDaemon::netConfigLines()
{
    const QDBusMessage reply = call(QStringLiteral("/log"), QStringLiteral("taro.ServerLog"),
        QStringLiteral("getLog"), { 0u, -1 });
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

void TestPortMappingDaemon::mapsPortOnRouterAndRemovesItOnStop()
{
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
    env.remove(QStringLiteral("INVOCATION_ID"));
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start(QStringLiteral(PLUME_DAEMON_PATH), { QStringLiteral("-exec") });
    QVERIFY(daemon.waitForStarted(10000));
    const auto finish = qScopeGuard([&daemon] {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    });

    QVERIFY(router.waitForRecords(QStringLiteral("subscribe"), 1, kMappingTimeoutMs));
    QStringList actions;
    for (const QJsonObject &soap : router.records(QStringLiteral("soap")))
        actions.append(soap.value(QStringLiteral("action")).toString());
    QCOMPARE(actions,
        (QStringList { QStringLiteral("GetConnectionTypeInfo"), QStringLiteral("GetStatusInfo"),
            QStringLiteral("GetExternalIPAddress"), QStringLiteral("GetSpecificPortMappingEntry"),
            QStringLiteral("AddPortMapping") }));
    const QString own = TaroTestLan::current().ownAddress.toString();
    const QString portText = QString::number(port);
    QCOMPARE(argsOf(router.records(QStringLiteral("soap")).at(3)),
        (QStringList { QString(), portText, QStringLiteral("TCP") }));
    QCOMPARE(argsOf(router.records(QStringLiteral("soap")).at(4)),
        (QStringList { QString(), portText, QStringLiteral("TCP"), portText, own,
            QStringLiteral("1"), QStringLiteral("PlumeServer"), QStringLiteral("3600") }));

    m_address = TaroTest::settingOf(root.path() + QLatin1String(kDataSubfolder) + "/settings.ini",
        QStringLiteral("server/dbus"))
                    .toString();
    QVERIFY(!m_address.isEmpty());
    QDBusMessage reply;
    QTRY_VERIFY_WITH_TIMEOUT(
        (reply = call(QStringLiteral("/server"), QStringLiteral("taro.StreamServer"),
             QStringLiteral("getExternalAddress")))
                .arguments()
                .value(1)
                .toString()
            == kPublic,
        kMappingTimeoutMs);
    QCOMPARE(reply.arguments().value(0).toBool(), true);
    QCOMPARE(reply.arguments().value(2).toInt(), port);

    const QStringList pass {
        QStringLiteral("I upnp config device = Fake router 0 (Test) [%1]")
            .arg(TaroTestLan::current().peerAddress.toString()),
        QStringLiteral("V upnp -> GetConnectionTypeInfo"),
        QStringLiteral("V upnp <- GetConnectionTypeInfo = IP_Routed"),
        QStringLiteral("V upnp -> GetStatusInfo"),
        QStringLiteral("V upnp <- GetStatusInfo = Connected"),
        QStringLiteral("V upnp -> GetExternalIPAddress"),
        QStringLiteral("V upnp <- GetExternalIPAddress = %1").arg(kPublic),
        QStringLiteral("V upnp -> GetSpecificPortMappingEntry (TCP %1)").arg(port),
        QStringLiteral("V upnp <- GetSpecificPortMappingEntry (err: 714) = NoSuchEntryInArray"),
        QStringLiteral("V upnp -> AddPortMapping (TCP %1 : %2 -> %2) [PlumeServer]")
            .arg(own)
            .arg(port),
        QStringLiteral("V upnp <- AddPortMapping = OK"),
        QStringLiteral("I upnp config completed"),
    };
    QStringList lines = netConfigLines();
    QVERIFY2(lines.mid(lines.size() - pass.size()) == pass, qPrintable(lines.join('\n')));

    // Stopping the server removes the mapping and ends the control point.
    const QDBusMessage stopped = call(
        QStringLiteral("/server"), QStringLiteral("taro.StreamServer"), QStringLiteral("stop"));
    QCOMPARE(stopped.type(), QDBusMessage::ReplyMessage);
    QVERIFY(router.waitForRecords(QStringLiteral("soap"), 9, kMappingTimeoutMs));
    const QJsonObject removal = router.records(QStringLiteral("soap")).at(8);
    QCOMPARE(
        removal.value(QStringLiteral("action")).toString(), QStringLiteral("DeletePortMapping"));
    QCOMPARE(argsOf(removal), (QStringList { QString(), portText, QStringLiteral("TCP") }));
    QTRY_VERIFY_WITH_TIMEOUT(netConfigLines().endsWith(QStringLiteral("I upnp config completed"))
            && netConfigLines().count(QStringLiteral("I upnp config completed")) == 2,
        kMappingTimeoutMs);
    lines = netConfigLines();
    QVERIFY2(lines.contains(QStringLiteral("V upnp <- DeletePortMapping = OK")),
        qPrintable(lines.join('\n')));

    call(QStringLiteral("/server"), QStringLiteral("taro.StreamServer"), QStringLiteral("quit"));
    QVERIFY(daemon.waitForFinished(30000));
}

TARO_LAN_TEST_MAIN(TestPortMappingDaemon)
#include "tst_portmappingdaemon.moc"
