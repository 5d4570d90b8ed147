/*
 * Runs the server daemon against a fake router and follows one port mapping from setup to removal.
 * The router starts first, then the daemon, and the test waits for the router's records before it
 * compares the SOAP actions and their arguments. It then asks the daemon over D-Bus for its
 * external address and compares the log lines. A stop call must make the daemon delete the
 * mapping, and a quit call ends the process. The record indexes count from the router's start, so
 * the steps can't be reordered.
 */
#include "support/tarorouterdaemonfixture.h"
#include "support/tarorouterscenario.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusMessage>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

namespace {

const QString kPublic = TaroRouterScenario::publicAddress();
// Discovery, description reads and seven actions on a LAN of two namespaces.
constexpr int kMappingTimeoutMs = 30000;

QStringList argsOf(const QJsonObject &soap)
{
    // Each entry of "args" is itself an array, of which only the element at index 1 is kept.
    // Comparisons therefore check the values and their order, not what stands at index 0.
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
};

void TestPortMappingDaemon::mapsPortOnRouterAndRemovesItOnStop()
{
    TaroRouterDaemonFixture fixture;
    const QString failure = fixture.startRouter(TaroRouterScenario::connected());
    // An empty string means that the router started; otherwise the text becomes the failure
    // message.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    TaroFakeRouter &router = fixture.router();

    QProcess &daemon = fixture.daemon();
    // Has to be set before the process starts, since QProcess applies the mode on start.
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QVERIFY(fixture.startDaemon());
    const int port = fixture.port();

    // The subscription comes after the mapping, so waiting for its record ensures that the action
    // list compared next is complete.
    QVERIFY(router.waitForRecords(QStringLiteral("subscribe"), 1, kMappingTimeoutMs));
    QCOMPARE(router.actions(),
        (QStringList { QStringLiteral("GetConnectionTypeInfo"), QStringLiteral("GetStatusInfo"),
            QStringLiteral("GetExternalIPAddress"), QStringLiteral("GetSpecificPortMappingEntry"),
            QStringLiteral("AddPortMapping") }));
    const QString own = TaroTestLan::current().ownAddress.toString();
    const QString portText = QString::number(port);
    QCOMPARE(argsOf(router.records(QStringLiteral("soap")).at(3)),
        (QStringList { QString(), portText, QStringLiteral("TCP") }));
    // Index 4 is AddPortMapping. The same port is expected outside and inside, with this machine's
    // own LAN address as the target.
    QCOMPARE(argsOf(router.records(QStringLiteral("soap")).at(4)),
        (QStringList { QString(), portText, QStringLiteral("TCP"), portText, own,
            QStringLiteral("1"), QStringLiteral("PlumeServer"), QStringLiteral("3600") }));

    QVERIFY(!fixture.dbusAddress().isEmpty());
    QDBusMessage reply;
    // The call is repeated until the address appears. The reply is assigned inside the condition,
    // so the two checks below read the same reply that passed it.
    QTRY_VERIFY_WITH_TIMEOUT(
        (reply = fixture.call(QStringLiteral("/server"), QStringLiteral("taro.StreamServer"),
             QStringLiteral("getExternalAddress")))
                .arguments()
                .value(1)
                .toString()
            == kPublic,
        kMappingTimeoutMs);
    QCOMPARE(reply.arguments().value(0).toBool(), true);
    QCOMPARE(reply.arguments().value(2).toInt(), port);

    // The router answers the lookup with error 714, no such entry, and that makes the daemon go on
    // to AddPortMapping.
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
    QStringList lines = fixture.netConfigLines();
    // Only the last twelve lines are compared, so whatever was logged earlier doesn't matter.
    QVERIFY2(lines.mid(lines.size() - pass.size()) == pass, qPrintable(lines.join('\n')));

    // Stopping the server removes the mapping and ends the control point.
    const QDBusMessage stopped = fixture.call(
        QStringLiteral("/server"), QStringLiteral("taro.StreamServer"), QStringLiteral("stop"));
    QCOMPARE(stopped.type(), QDBusMessage::ReplyMessage);
    // Five records come from the setup, at indexes 0 to 4. Nine means that four more followed the
    // stop, with the removal last at index 8.
    QVERIFY(router.waitForRecords(QStringLiteral("soap"), 9, kMappingTimeoutMs));
    const QJsonObject removal = router.records(QStringLiteral("soap")).at(8);
    QCOMPARE(
        removal.value(QStringLiteral("action")).toString(), QStringLiteral("DeletePortMapping"));
    QCOMPARE(argsOf(removal), (QStringList { QString(), portText, QStringLiteral("TCP") }));
    // The setup has already logged this line once. The count of 2 proves that the stop logged its
    // own, and endsWith that nothing followed it.
    QTRY_VERIFY_WITH_TIMEOUT(
        fixture.netConfigLines().endsWith(QStringLiteral("I upnp config completed"))
            && fixture.netConfigLines().count(QStringLiteral("I upnp config completed")) == 2,
        kMappingTimeoutMs);
    lines = fixture.netConfigLines();
    QVERIFY2(lines.contains(QStringLiteral("V upnp <- DeletePortMapping = OK")),
        qPrintable(lines.join('\n')));

    fixture.call(
        QStringLiteral("/server"), QStringLiteral("taro.StreamServer"), QStringLiteral("quit"));
    QVERIFY(daemon.waitForFinished(30000));
}

TARO_LAN_TEST_MAIN(TestPortMappingDaemon)
#include "tst_portmappingdaemon.moc"
