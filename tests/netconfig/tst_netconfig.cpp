/*
 * Drives TaroNetConfig through a listening TaroNetServer, with no router to answer. Some tests
 * make a request on the server and look at what the port mapping and discovery objects have
 * recorded; others emit the configuration's signals by hand, in place of a router's answer, and
 * check what the server takes over. One test uses the two objects alone, without a server. init()
 * and cleanup() give each test a server and a log of its own, and a fake backend stands in for the
 * system in the awake test.
 */
#include "net/taronetaddress.h"
#include "net/taronetserver.h"
#include "netconfig/taronetconfig.h"
#include "netconfig/taronetconfigautodiscovery.h"
#include "netconfig/taronetconfigportmapping.h"
#include "platform/taroawakebackend.h"
#include "platform/taroplatform.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

namespace {

// How long the port mapping waits for a router after its scan; no router answers here.
constexpr int kDiscoveryWindowMs = 200;

// Counts the inhibitor requests instead of asking the system.
class FakeAwake : public TaroAwakeBackend
{
public:
    // Always succeeds, so the string pointer is never written.
    bool inhibit(const QString &, QString *) override
    {
        held = true;
        ++inhibits;
        return true;
    }
    bool release(QString *) override
    {
        held = false;
        ++releases;
        return true;
    }
    // The state after the latest call, not a balance: two inhibits and one release leave it false.
    bool held = false;
    int inhibits = 0;
    int releases = 0;
};

} // namespace

// Qt Test calls init() and cleanup() around each row of a data-driven test too, so every row
// begins with a newly started server.
class TestNetConfig : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Has to come before the first init(), which already starts a server.
    void initTestCase() { TaroNetTest::isolateNetwork(); }
    void init();
    void cleanup();

    void usableAddresses_data();
    void usableAddresses();
    void interfaceAddressesAreUsable();
    void offOperationsMakeNoConfiguration();
    void buildsSettingsFromIdentity();
    void requestsTcpMappingOfListeningPort();
    void registersDiscoveryEntry();
    void recordsMappingAndDiscoveryChanges();
    void takesExternalPortOfOwnTcpMappingOnly_data();
    void takesExternalPortOfOwnTcpMappingOnly();
    void takesRouterAddresses();
    void ignoresUnusableRouterAddress();
    void completedPassReportsMapping();
    void stopWithdrawsAnnouncementAndMapping();
    void appliesAwakePolicy_data();
    void appliesAwakePolicy();

private:
    // The cast holds because init() installs TaroNetConfig::factory() before the configuration is
    // asked for. Usable only between init() and cleanup().
    TaroNetConfig *netConfig() const { return static_cast<TaroNetConfig *>(m_server->netConfig()); }

    TaroRecordingLogger *m_log = nullptr;
    TaroNetServer *m_server = nullptr;
    // The port startServer() reports. The checks compare with it and not with the 8888 given to
    // the constructor.
    int m_port = 0;
};

void TestNetConfig::init()
{
    // Made before the server and deleted after it, so messages from the server's start and end are
    // recorded too.
    m_log = new TaroRecordingLogger;
    m_server = new TaroNetServer(8888, 10);
    // Factory and identity are set before the server starts, and so before a configuration is made
    // from them.
    m_server->setNetConfigFactory(TaroNetConfig::factory());
    m_server->setServiceName(QStringLiteral("PlumeServer"));
    m_server->setServerVersion(QStringLiteral("3.6.1"));
    m_server->setServerUuid(QStringLiteral("uuid:1234"));
    // Dynamic properties under the names the settings use. buildsSettingsFromIdentity() checks
    // each of these values, so a change here has to be made there as well.
    m_server->setProperty("upnp-domain-name", QStringLiteral("example.com"));
    m_server->setProperty("upnp-model-name", QStringLiteral("Plume Server"));
    m_server->setProperty("upnp-manufacturer-name", QStringLiteral("Olva"));
    m_server->setProperty("upnp-manufacturer-url", QStringLiteral("http://www.example.com/"));
    m_server->setProperty("upnp-model-desc", QStringLiteral("desc"));
    m_server->setProperty("upnp-bonjour-mapping", QStringLiteral("PlumeServer=plume"));
    m_port = TaroNetTest::startServer(m_server);
    // A failure in init() makes Qt Test skip the test function, so no test runs against a server
    // without a port.
    QVERIFY(m_port > 0);
}

void TestNetConfig::cleanup()
{
    delete m_server;
    m_server = nullptr;
    delete m_log;
    m_log = nullptr;
}

void TestNetConfig::usableAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("usable");
    QTest::newRow("LAN") << "192.168.1.20" << true;
    QTest::newRow("link-local IPv4") << "169.254.3.4" << true;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("other loopback") << "127.0.0.2" << true;
    QTest::newRow("any") << "0.0.0.0" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("IPv6") << "fe80::1" << false;
    // A null string gives a null QHostAddress, the same as an address that was never set.
    QTest::newRow("null") << QString() << false;
}

void TestNetConfig::usableAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, usable);
    QCOMPARE(isUsableAddress(QHostAddress(address)), usable);
}

void TestNetConfig::interfaceAddressesAreUsable()
{
    // The list may be empty where no link is up; the test asks only that whatever is listed passes
    // the filter.
    const auto addresses = localInterfaceAddresses();
    for (const QHostAddress &address : addresses)
        QVERIFY(isUsableAddress(address));
    QVERIFY(createUdnString().startsWith(QStringLiteral("uuid:")));
    // Two calls in a row have to differ, or two servers would appear as one device.
    QVERIFY(TaroNetServer::createUuid() != TaroNetServer::createUuid());
}

void TestNetConfig::offOperationsMakeNoConfiguration()
{
    // A fresh server, for which nothing was requested: withdrawing must not bring a configuration
    // into being and must leave both flags off.
    TaroNetServer server(8888, 10);
    server.removePortMapping();
    server.unregisterAutoDiscovery();
    QVERIFY(server.findChildren<TaroNetConfig *>().isEmpty());
    QVERIFY(!server.isPortMappingOn());
    QVERIFY(!server.isAutoDiscoveryOn());
}

void TestNetConfig::buildsSettingsFromIdentity()
{
    const QVariantMap settings = m_server->netConfig()->settings();
    QCOMPARE(settings.value("upnp-domain-name").toString(), QStringLiteral("example.com"));
    QCOMPARE(settings.value("upnp-type-name").toString(), QStringLiteral("PlumeServer"));
    // Put together from the model name and the server name: a server named den gives "Plume Server
    // [den]".
    QCOMPARE(settings.value("upnp-friendly-name").toString(),
        QStringLiteral("Plume Server [%1]").arg(m_server->serverName()));
    QCOMPARE(settings.value("upnp-manufacturer-name").toString(), QStringLiteral("Olva"));
    QCOMPARE(settings.value("upnp-manufacturer-url").toString(),
        QStringLiteral("http://www.example.com/"));
    QCOMPARE(settings.value("upnp-model-name").toString(), QStringLiteral("Plume Server"));
    QCOMPARE(settings.value("upnp-model-desc").toString(), QStringLiteral("desc"));
    QCOMPARE(settings.value("upnp-model-version").toString(), QStringLiteral("3.6.1"));
    QCOMPARE(settings.value("upnp-uuid").toString(), QStringLiteral("uuid:1234"));
    QCOMPARE(
        settings.value("upnp-bonjour-mapping").toString(), QStringLiteral("PlumeServer=plume"));
    // All ten keys are compared above, so the count catches an extra one that no comparison names.
    QCOMPARE(settings.size(), 10);
    QVERIFY(netConfig()->isRunning());
    // Asking twice has to give the same object, not a second configuration.
    QCOMPARE(m_server->netConfig(), m_server->netConfig());
}

void TestNetConfig::requestsTcpMappingOfListeningPort()
{
    QSignalSpy updated(m_server, &TaroNetServer::portMappingUpdated);
    // Set before the request, because the request starts the pass that waits for this long.
    netConfig()->portMapping()->setDiscoveryWindow(kDiscoveryWindowMs);
    m_server->requestPortMapping();
    QVERIFY(m_server->isPortMappingOn());
    // Read right after the call: the request is recorded before the pass has ended.
    const auto mappings = netConfig()->portMapping()->copyRequests();
    QCOMPARE(mappings.size(), 1);
    QCOMPARE(mappings.first().name, QStringLiteral("PlumeServer"));
    QCOMPARE(mappings.first().port, m_port);
    // The router is asked for the same port number outside as inside.
    QCOMPARE(mappings.first().ext_port, m_port);
    QVERIFY(!mappings.first().is_udp);
    // No router answers within the discovery window: the pass completes and is reported.
    QTRY_COMPARE(updated.count(), 1);
    // No router gave another port, so the external port is still the listening one.
    QCOMPARE(m_server->externalPort(), m_port);
}

void TestNetConfig::registersDiscoveryEntry()
{
    QSignalSpy updated(m_server, &TaroNetServer::autoDiscoveryUpdated);
    m_server->registerAutoDiscovery();
    QVERIFY(m_server->isAutoDiscoveryOn());
    // The entry is found by its type as soon as registerAutoDiscovery() returns; the report is
    // waited for separately below.
    const auto entry = netConfig()->autoDiscovery()->findService(QStringLiteral("PlumeServer"));
    QVERIFY(entry.has_value());
    QCOMPARE(entry->type, QStringLiteral("PlumeServer"));
    QCOMPARE(entry->name, m_server->serverName());
    QCOMPARE(entry->port, m_port);
    QTRY_COMPARE(updated.count(), 1);
}

// addMapping() and addService() return true only if they changed something, and update() runs a
// pass only after such a change. The expected counts of completed passes, 1 to 4, build on each
// other, so the order of the steps matters.
void TestNetConfig::recordsMappingAndDiscoveryChanges()
{
    TaroNetConfigPortMapping mapping;
    mapping.setDiscoveryWindow(kDiscoveryWindowMs);
    QSignalSpy completed(&mapping, &TaroNetConfigPortMapping::updateCompleted);
    QVERIFY(mapping.addMapping(QStringLiteral("a"), 80, false));
    // Same name, port and protocol: nothing changes, hence false.
    QVERIFY(!mapping.addMapping(QStringLiteral("a"), 80, false));
    // The same name with another port and protocol replaces the first request, so one remains.
    QVERIFY(mapping.addMapping(QStringLiteral("a"), 81, true));
    QCOMPARE(mapping.copyRequests().size(), 1);
    // Changed: the control point starts and the pass ends without a router.
    QVERIFY(mapping.update(false));
    // Still 0 after update() has returned: a real pass ends later, from the event loop.
    QCOMPARE(completed.count(), 0);
    QTRY_COMPARE(completed.count(), 1);
    QVERIFY(mapping.isStarted());
    // Nothing changed: answered at once.
    QVERIFY(mapping.update(false));
    // Already 2 with no event loop in between, so the report came from within update().
    QCOMPARE(completed.count(), 2);
    // No requests and no router to clean up: the control point stops.
    mapping.clearMappings();
    QVERIFY(mapping.update(false));
    QTRY_COMPARE(completed.count(), 3);
    QVERIFY(!mapping.isStarted());
    // Clearing an empty list changes nothing.
    mapping.clearMappings();
    QVERIFY(mapping.update(false));
    QCOMPARE(completed.count(), 4);

    // No configuration and no properties: this part uses just the list of services.
    TaroNetConfigAutoDiscovery discovery(nullptr, TaroUpnpProperties());
    QVERIFY(discovery.addService(QStringLiteral("t"), QStringLiteral("n"), 1));
    QVERIFY(!discovery.addService(QStringLiteral("t"), QStringLiteral("n"), 1));
    // The same type with another name counts as a change, and the lookup by type then gives the
    // newer name, m.
    QVERIFY(discovery.addService(QStringLiteral("t"), QStringLiteral("m"), 1));
    QCOMPARE(discovery.findService(QStringLiteral("t"))->name, QStringLiteral("m"));
}

void TestNetConfig::takesExternalPortOfOwnTcpMappingOnly_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("ownPort");
    QTest::addColumn<bool>("taken");
    QTest::newRow("TCP, listening port") << false << true << true;
    // The server listens on TCP, so a UDP mapping of the same port number says nothing about it.
    QTest::newRow("UDP, listening port") << true << true << false;
    QTest::newRow("TCP, other port") << false << false << false;
}

void TestNetConfig::takesExternalPortOfOwnTcpMappingOnly()
{
    QFETCH(bool, udp);
    QFETCH(bool, ownPort);
    QFETCH(bool, taken);
    // The arguments are the UDP flag, the port inside and the port outside. In the first row 40000
    // becomes the external port; the other two rows leave it at m_port. The result is read at
    // once, so the server must act within the emission.
    Q_EMIT m_server->netConfig()->portMappingUpdated(udp, ownPort ? m_port : m_port + 1, 40000);
    QCOMPARE(m_server->externalPort(), taken ? 40000 : m_port);
}

void TestNetConfig::takesRouterAddresses()
{
    TaroNetConfig *config = netConfig();
    // Done before the spy exists, so that the count covers the emission below alone.
    config->portMapping()->updateAddress(
        QStringLiteral("192.168.7.9"), QStringLiteral("203.0.113.5"), false);
    QSignalSpy updated(m_server, &TaroNetServer::portMappingUpdated);
    Q_EMIT config->externalAddressUpdated();
    QCOMPARE(updated.count(), 1);
    QCOMPARE(m_server->internalAddress(), QHostAddress(QStringLiteral("192.168.7.9")));
    QCOMPARE(m_server->externalAddress(), QHostAddress(QStringLiteral("203.0.113.5")));
    // The configuration's own local address follows the one the router saw.
    QCOMPARE(config->localAddress(), QHostAddress(QStringLiteral("192.168.7.9")));
    QVERIFY(m_log->contains(QStringLiteral("update internal address = 192.168.7.9")));
    QVERIFY(m_log->contains(QStringLiteral("update external address = 203.0.113.5")));
    // The same report again changes and logs nothing.
    m_log->clear();
    Q_EMIT config->externalAddressUpdated();
    QVERIFY(m_log->messages(QByteArrayLiteral("net-server")).isEmpty());
}

void TestNetConfig::ignoresUnusableRouterAddress()
{
    TaroNetConfig *config = netConfig();
    config->portMapping()->updateAddress(
        QStringLiteral("192.168.7.9"), QStringLiteral("0.0.0.0"), false);
    QSignalSpy updated(m_server, &TaroNetServer::portMappingUpdated);
    Q_EMIT config->externalAddressUpdated();
    QCOMPARE(updated.count(), 0);
    QVERIFY(m_server->externalAddress().isNull());
}

void TestNetConfig::completedPassReportsMapping()
{
    TaroNetConfig *config = netConfig();
    QSignalSpy updated(m_server, &TaroNetServer::portMappingUpdated);
    // Unlike externalAddressUpdated, the end of a pass is passed on even when no address is known.
    Q_EMIT config->portMappingCompleted();
    QCOMPARE(updated.count(), 1);
    QVERIFY(m_server->externalAddress().isNull());
    // The external address is taken although the internal one is empty.
    config->portMapping()->updateAddress(QString(), QStringLiteral("203.0.113.6"), false);
    Q_EMIT config->portMappingCompleted();
    QCOMPARE(updated.count(), 2);
    QCOMPARE(m_server->externalAddress(), QHostAddress(QStringLiteral("203.0.113.6")));
}

void TestNetConfig::stopWithdrawsAnnouncementAndMapping()
{
    m_server->registerAutoDiscovery();
    m_server->requestPortMapping();
    // The same object is used after the stop, which empties its lists but doesn't delete it.
    TaroNetConfig *config = netConfig();
    QVERIFY(config->autoDiscovery()->findService(QStringLiteral("PlumeServer")).has_value());
    QVERIFY(TaroNetTest::stopServer(m_server));
    QVERIFY(!config->autoDiscovery()->findService(QStringLiteral("PlumeServer")).has_value());
    QVERIFY(config->portMapping()->copyRequests().isEmpty());
    QVERIFY(!m_server->isPortMappingOn());
    QVERIFY(!m_server->isAutoDiscoveryOn());
    QVERIFY(m_log->contains(QStringLiteral("server is stopped")));
}

void TestNetConfig::appliesAwakePolicy_data()
{
    // whileListening is the state right after the policy is set, afterRestart the one after a stop
    // and a second start without setting it again.
    QTest::addColumn<int>("policy");
    QTest::addColumn<bool>("whileListening");
    QTest::addColumn<bool>("afterRestart");
    QTest::newRow("never") << 0 << false << false;
    QTest::newRow("while listening") << 1 << true << true;
    // Only evaluated when set: no connection is being served at that moment.
    QTest::newRow("while serving") << 2 << false << false;
}

void TestNetConfig::appliesAwakePolicy()
{
    QFETCH(int, policy);
    QFETCH(bool, whileListening);
    QFETCH(bool, afterRestart);
    FakeAwake awake;
    // Installed before the policy is set, because setting it already calls the backend.
    setAwakeBackend(&awake);
    m_server->setAwakePolicy(policy);
    QCOMPARE(m_server->awakePolicy(), policy);
    // init() has started the server, so policy 1 takes hold at once.
    QCOMPARE(awake.held, whileListening);
    QVERIFY(TaroNetTest::stopServer(m_server));
    // Stopping releases the inhibitor under each policy, or an idle machine could never sleep.
    QVERIFY(!awake.held);
    QVERIFY(TaroNetTest::startServer(m_server) > 0);
    QCOMPARE(awake.held, afterRestart);
    QVERIFY(TaroNetTest::stopServer(m_server));
    QVERIFY(!awake.held);
    // The backend is a local object, so the pointer to it is cleared before it goes.
    setAwakeBackend(nullptr);
}

TARO_TEST_MAIN(TestNetConfig)
#include "tst_netconfig.moc"
