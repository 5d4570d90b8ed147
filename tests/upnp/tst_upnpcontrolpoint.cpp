/*
 * Runs a UPnP control point against routers that the tests supply and checks discovery,
 * description parsing, actions, events and the limit on tracked devices. A test starts either a
 * TaroFakeRouter, which is told what to do by a JSON scenario and keeps records of what it
 * received, or the in-process HTTP server below, which serves many small routers and announces
 * them itself. It then starts the control point, waits for its signals in the event loop and
 * compares them with what the router side saw. The in-process servers share the test's thread, so
 * they answer while the test waits on a spy, a QTRY macro or qWait. Router and control point are
 * released after each test, also when it failed halfway.
 */
#include "upnp/taroupnpcontrolpoint.h"
#include "upnp/taroupnpdescription.h"
#include "support/tarofakerouter.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

using namespace TaroUpnp;

namespace {

// Version 1 is the lowest version, so an EqualOrGreater comparison against it takes ":1" and ":2"
// alike.
const ResourceType kRouterType(
    QStringLiteral("urn:schemas-upnp-org:device:InternetGatewayDevice:1"));
// Serves both to look the service up in a device tree and as the SOAP namespace of the loopback
// routers' answers.
const ResourceType kIpConnectionType(
    QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1"));
// Bound of every exchange in these tests; a silent router must fail within it.
constexpr int kExchangeTimeoutMs = 1500;

// Takes routers only, of the version asked for or later, as the port mapping does.
class RouterControlPoint : public ControlPoint
{
public:
    explicit RouterControlPoint(const ControlPointConfiguration &configuration)
        : ControlPoint(configuration)
    {
    }
    // The announced types the control point asked about, refused ones included. A test can thus
    // tell an announcement that was turned down from one that never arrived.
    QList<DiscoveryType> offered;

protected:
    // Judges the type given in the description, while acceptResource() judges the announced one.
    // Accepted devices are still not subscribed to here, because startPoint() switches event
    // subscription off.
    DeviceDiscoveryAction acceptRootDevice(ClientDevice *device) override
    {
        return device->info().deviceType.compare(kRouterType, VersionMatch::EqualOrGreater)
            ? AddDevice_SubscribeEventsIfConfigured
            : IgnoreDevice;
    }
    bool acceptResource(const DiscoveryType &usn, const Endpoint &) override
    {
        // Recorded before the verdict, so that a refused type shows up as well.
        offered.append(usn);
        return usn.resourceType().compare(kRouterType, VersionMatch::EqualOrGreater);
    }
};

// The first WANIPConnection of the tree, depth first, a device's own services first.
ClientService *ipConnectionOf(ClientDevice *device)
{
    // A device's own services win over those of its embedded devices. In the fake router's tree
    // the service sits two levels below the root, so the search has to recurse.
    const QList<ClientService *> own
        = device->servicesByType(kIpConnectionType, VersionMatch::EqualOrGreater);
    if (!own.isEmpty())
        return own.first();
    for (ClientDevice *embedded : device->embeddedDevices()) {
        if (ClientService *found = ipConnectionOf(embedded))
            return found;
    }
    return nullptr;
}

// The fake router's script: one entry per action, saying whether it returns values, fails with a
// UPnP error or stays silent. The keys of extra are added at the top level.
QJsonObject scenario(const QJsonObject &extra = QJsonObject())
{
    // Appended, not braced: clang takes an array braced around one array for a copy of it.
    QJsonArray outs;
    outs.append(
        QJsonArray { QStringLiteral("NewExternalIPAddress"), QStringLiteral("203.0.113.7") });
    // The three outcomes the tests need: an answer and an error for invokesActions(), silence for
    // silentRouterFailsInTime().
    QJsonObject actions {
        { QStringLiteral("GetExternalIPAddress"),
            QJsonObject { { QStringLiteral("out"), outs } } },
        { QStringLiteral("AddPortMapping"),
            QJsonObject { { QStringLiteral("error"),
                QJsonArray { 718, QStringLiteral("ConflictInMappingEntry") } } } },
        { QStringLiteral("GetStatusInfo"), QJsonObject { { QStringLiteral("silent"), true } } },
    };
    QJsonObject result { { QStringLiteral("actions"), actions } };
    // insert() replaces the value of a key that is already there. An extra "actions" would
    // therefore take the place of the whole table above, not be merged into it.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

// Routers that live in this test on loopback, all served by one HTTP server: router N's
// description is "/dN.xml". Each may lie about its URLs or stop answering its actions.
struct LoopbackRouter
{
    QString urlBase; // empty: none
    // A path without a host, resolved by the control point. All routers may share it, as the
    // server's SCPD does not depend on the router number.
    QString scpdUrl = QStringLiteral("/scpd.xml");
    QString controlUrl; // empty: "/ctl/N"
    QString eventUrl; // empty: "/evt/N"
    bool silent = false; // actions get no answer: the connection is closed
};

// HTTP server and SSDP sender in one. The number N ties a router together: it is the key in
// m_routers, the digit in its paths and the end of its UDN. Call start() first, as the announced
// location holds the port that the system picked.
class LoopbackRouters : public QObject
{
public:
    using Router = LoopbackRouter;

    bool start()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Takes all waiting connections in one go, in case several came in before the slot
            // ran.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Qt makes the socket a child of the server. As a child of this object it lives
                // until it disconnects or this object is destroyed.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                // deleteLater, not delete: the signal is sent by the socket itself, possibly from
                // within read(), which is still using it.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    // The number comes last, after a '-', because tracksBoundedNumberOfDevices() reads it back
    // from there: "uuid:loopback-router-12" gives 12.
    QString udn(int n) const { return QStringLiteral("uuid:loopback-router-%1").arg(n); }

    // Announces router N to the control point's SSDP port on the test's LAN.
    bool announce(int n, const Router &router = Router())
    {
        // Stored before the datagram leaves, so the settings are in place when the description is
        // fetched. Announcing the same n again replaces them, the silent flag included.
        m_routers.insert(n, router);
        const QByteArray type = kRouterType.toString().toUtf8();
        // For n = 3 the LOCATION ends in "/d3.xml" and the USN is "uuid:loopback-router-3::"
        // followed by the router type. HOST names the multicast group as SSDP wants it, though the
        // datagram goes straight to one address.
        const QByteArray notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                  "CACHE-CONTROL: max-age=1800\r\nLOCATION: "
            + base().toUtf8() + "/d" + QByteArray::number(n) + ".xml\r\nNT: " + type
            + "\r\nNTS: ssdp:alive\r\nUSN: " + udn(n).toUtf8() + "::" + type + "\r\n\r\n";
        // writeDatagram() returns -1 on failure, so the comparison covers that too. True means
        // that the datagram was sent, not that it was received.
        return m_ssdp.writeDatagram(notify, TaroTestLan::current().ownAddress, 1900)
            == notify.size();
    }
    // Read afresh for each action request, so it takes effect with the next one, also for a device
    // that is already online.
    void setSilent(int n, bool silent) { m_routers[n].silent = silent; }
    // Request lines received, such as "POST /ctl/3".
    QStringList requests() const { return m_requests; }

private:
    // Built anew for each request from the stored settings. The tree is one root device with one
    // service and no embedded devices; a number that was never announced gets the default
    // settings.
    QByteArray description(int n) const
    {
        const Router router = m_routers.value(n);
        const QString control
            = router.controlUrl.isEmpty() ? QStringLiteral("/ctl/%1").arg(n) : router.controlUrl;
        const QString event
            = router.eventUrl.isEmpty() ? QStringLiteral("/evt/%1").arg(n) : router.eventUrl;
        QString xml = QStringLiteral("<?xml version=\"1.0\"?><root "
                                     "xmlns=\"urn:schemas-upnp-org:device-1-0\">");
        // Without the element, relative URLs are resolved against the address of the description
        // itself.
        if (!router.urlBase.isEmpty())
            xml += QStringLiteral("<URLBase>%1</URLBase>").arg(router.urlBase);
        // The first two arg() calls fill %1 and %2. The last one fills %3 to %7 in a single pass,
        // so a '%' followed by a digit inside an inserted URL is not taken for a placeholder.
        xml += QStringLiteral("<device><deviceType>%1</deviceType><friendlyName>Router %2"
                              "</friendlyName><UDN>%3</UDN><serviceList><service>"
                              "<serviceType>%4</serviceType><serviceId>ip</serviceId>"
                              "<SCPDURL>%5</SCPDURL><controlURL>%6</controlURL>"
                              "<eventSubURL>%7</eventSubURL></service></serviceList></device>"
                              "</root>")
                   .arg(kRouterType.toString())
                   .arg(n)
                   .arg(udn(n), kIpConnectionType.toString(), router.scpdUrl, control, event);
        return xml.toUtf8();
    }

    // Runs each time bytes arrive, which may be in the middle of a request. Until the request is
    // complete the bytes are kept in the socket's "buffer" property; then one answer is sent and
    // the connection is closed.
    void read(QTcpSocket *socket)
    {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        // Finds the blank line that ends the headers; without it their end has not arrived yet.
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            socket->setProperty("buffer", buffer);
            return;
        }
        // "GET /d3.xml HTTP/1.1" splits into three parts. value() gives an empty array for a part
        // that is absent, so a malformed line ends in the 404 below instead of an out-of-range
        // access.
        const QList<QByteArray> line = buffer.left(buffer.indexOf("\r\n")).split(' ');
        const QByteArray method = line.value(0);
        const QString path = QString::fromUtf8(line.value(1));
        // Searches a lower-cased copy, since header names may come in any case; the offsets are
        // the same in both. 15 is the length of "content-length:". From "Content-Length: 312" the
        // next 12 bytes are cut at the carriage return and trimmed, giving 312. No such header, or
        // no number in it, counts as an empty body.
        const int length = buffer.toLower().contains("content-length:")
            ? buffer.mid(buffer.toLower().indexOf("content-length:") + 15, 12)
                  .split('\r')
                  .first()
                  .trimmed()
                  .toInt()
            : 0;
        // The 4 is the blank line's "\r\n\r\n". With headers ending at 200 and a body of 312
        // bytes, the answer waits until 516 bytes are in.
        if (buffer.size() < end + 4 + length) {
            socket->setProperty("buffer", buffer);
            return;
        }
        // Emptied so that further bytes on this socket do not bring the same request up again.
        socket->setProperty("buffer", QByteArray());
        // Noted before an answer is chosen, so requests that end in silence or a 404 are listed
        // too.
        m_requests.append(QString::fromUtf8(method) + ' ' + path);
        static const QRegularExpression descriptionPath(QStringLiteral("^/d(\\d+)\\.xml$"));
        static const QRegularExpression controlPath(QStringLiteral("^/ctl/(\\d+)$"));
        // Stays empty when nothing below matches, which is what makes the answer a 404. A
        // SUBSCRIBE to "/evt/N" ends there, as no branch handles events.
        QByteArray body;
        const QRegularExpressionMatch isDescription = descriptionPath.match(path);
        const QRegularExpressionMatch isControl = controlPath.match(path);
        if (method == "GET" && isDescription.hasMatch()) {
            body = description(isDescription.captured(1).toInt());
        } else if (method == "GET" && path == QLatin1String("/scpd.xml")) {
            // Declares a single action with no inputs and one output. That is all the loopback
            // tests call, and the output's related variable has to be declared with it.
            body = "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                   "<actionList><action><name>GetExternalIPAddress</name><argumentList>"
                   "<argument><name>NewExternalIPAddress</name><direction>out</direction>"
                   "<relatedStateVariable>ExternalIPAddress</relatedStateVariable></argument>"
                   "</argumentList></action></actionList><serviceStateTable>"
                   "<stateVariable sendEvents=\"yes\"><name>ExternalIPAddress</name>"
                   "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>";
        } else if (method == "POST" && isControl.hasMatch()) {
            // abort() drops the connection without a byte of answer, so the caller sees a failed
            // exchange at once and need not wait for its timeout.
            if (m_routers.value(isControl.captured(1).toInt()).silent) {
                socket->abort();
                return;
            }
            // The same answer for whatever action is posted, since the body of the request is not
            // looked at.
            body = "<?xml version=\"1.0\"?><s:Envelope "
                   "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                   "<u:GetExternalIPAddressResponse xmlns:u=\""
                + kIpConnectionType.toString().toUtf8()
                + "\"><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                  "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
        }
        const QByteArray status = body.isEmpty() ? "404 Not Found" : "200 OK";
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes after the written bytes have gone out; abort() here could throw the answer away.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QUdpSocket m_ssdp;
    QHash<int, Router> m_routers;
    // Shared by all routers, in the order in which the requests were completed.
    QStringList m_requests;
};

// Takes every connection and counts them: nothing may reach it.
class Bystander : public QObject
{
public:
    // Listens on a free port of the given address. url() can be used once this has returned true.
    bool start(const QHostAddress &address)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Counts the connection itself, before any byte is read: merely being contacted is
                // what the tests look for.
                ++m_connections;
                socket->abort();
                socket->deleteLater();
            }
        });
        return m_server.listen(address, 0);
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://%1:%2%3")
            .arg(m_server.serverAddress().toString())
            .arg(m_server.serverPort())
            .arg(path);
    }
    int connections() const { return m_connections; }

private:
    QTcpServer m_server;
    int m_connections = 0;
};

} // namespace

class TestUpnpControlPoint : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() before and cleanup() after each test function, and for data-driven ones
    // around each row. No control point or router is carried from one row to the next.
    void init();
    void cleanup();

    void resourceTypesMatchByVersion_data();
    void resourceTypesMatchByVersion();
    void refusesMalformedDescriptions_data();
    void refusesMalformedDescriptions();
    void findsRouterOverMulticast();
    void filtersAnnouncedTypes_data();
    void filtersAnnouncedTypes();
    void dropsOversizedDescription();
    void routerGoesOffline_data();
    void routerGoesOffline();
    void invokesActions();
    void silentRouterFailsInTime();
    void followsEvents();
    void dropsDevicesWhoseUrlsLeaveTheirHost_data();
    void dropsDevicesWhoseUrlsLeaveTheirHost();
    void tracksBoundedNumberOfDevices();

private:
    bool startRouter(const QJsonObject &extra = QJsonObject());
    bool startPoint();
    ClientDevice *findRouter();

    // Null in tests that use LoopbackRouters or need no router. cleanup() deletes both objects.
    TaroFakeRouter *m_router = nullptr;
    RouterControlPoint *m_point = nullptr;
};

void TestUpnpControlPoint::init()
{
    // The tests use the SSDP multicast group and port 1900, where real devices of the surrounding
    // network could answer. When this check fails, Qt Test does not run the test function.
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
}

// A failed QVERIFY returns from the test function at once, so the objects are released here and
// not at the end of the tests. Either pointer may be null, and both are reset because the next
// test may not set them.
void TestUpnpControlPoint::cleanup()
{
    delete m_point;
    m_point = nullptr;
    delete m_router;
    m_router = nullptr;
}

// On failure m_router or m_point may already be set; they are left for cleanup() to delete.
bool TestUpnpControlPoint::startRouter(const QJsonObject &extra)
{
    m_router = new TaroFakeRouter;
    if (!m_router->start(scenario(extra)))
        return false;
    return startPoint();
}

bool TestUpnpControlPoint::startPoint()
{
    ControlPointConfiguration configuration;
    // Without discovery of its own, the searches the router records are those the test asked for
    // with scan().
    configuration.setAutoDiscovery(false);
    // followsEvents() subscribes by itself and takes the first recorded subscription for its own.
    configuration.setSubscribeToEvents(false);
    // The same address that LoopbackRouters::announce() sends to, and the one expected as sender
    // of the search and as host of the event callback.
    configuration.setNetworkAddressesToUse({ TaroTestLan::current().ownAddress });
    configuration.setExchangeTimeout(kExchangeTimeoutMs);
    m_point = new RouterControlPoint(configuration);
    if (!m_point->init()) {
        // Printed here because QVERIFY(startPoint()) would report nothing more than a false value.
        qWarning("control point: %s", qPrintable(m_point->errorDescription()));
        return false;
    }
    return true;
}

// Searches for routers and returns the first that comes online, or null when the search cannot
// start or nothing turns up in 10 seconds.
ClientDevice *TestUpnpControlPoint::findRouter()
{
    // Set up before the scan, so that no signal is missed.
    QSignalSpy online(m_point, &ControlPoint::rootDeviceOnline);
    if (!m_point->scan(DiscoveryType(kRouterType), 1))
        return nullptr;
    if (!online.wait(10000))
        return nullptr;
    return online.first().first().value<ClientDevice *>();
}

// Each type is compared with version 1 of the router type. Apart from the two matching rows, each
// differs from it in one part of the URN: type, domain, device or service, or a version left out.
void TestUpnpControlPoint::resourceTypesMatchByVersion_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("matches");
    QTest::newRow("same version") << "urn:schemas-upnp-org:device:InternetGatewayDevice:1" << true;
    QTest::newRow("later version") << "urn:schemas-upnp-org:device:InternetGatewayDevice:2" << true;
    QTest::newRow("other type") << "urn:schemas-upnp-org:device:MediaServer:1" << false;
    QTest::newRow("other domain") << "urn:example-com:device:InternetGatewayDevice:2" << false;
    QTest::newRow("service of that name")
        << "urn:schemas-upnp-org:service:InternetGatewayDevice:1" << false;
    QTest::newRow("no version") << "urn:schemas-upnp-org:device:InternetGatewayDevice" << false;
}

void TestUpnpControlPoint::resourceTypesMatchByVersion()
{
    QFETCH(QString, type);
    QFETCH(bool, matches);
    QCOMPARE(ResourceType(type).compare(kRouterType, VersionMatch::EqualOrGreater), matches);
    const ResourceType later(QStringLiteral("urn:schemas-upnp-org:device:InternetGatewayDevice:2"));
    // The comparison has a direction: version 2 satisfies a wish for version 1, but version 1 does
    // not satisfy a wish for version 2.
    QVERIFY(!kRouterType.compare(later, VersionMatch::EqualOrGreater));
    // A USN is a UDN and a type joined by "::". Both halves must come out whole, although each has
    // single colons of its own.
    const DiscoveryType usn = DiscoveryType::fromText(QStringLiteral("uuid:abc::") + type);
    QCOMPARE(usn.udn().toString(), QStringLiteral("uuid:abc"));
    QCOMPARE(usn.resourceType().compare(kRouterType, VersionMatch::EqualOrGreater), matches);
}

void TestUpnpControlPoint::refusesMalformedDescriptions_data()
{
    // A complete service, shared by rows that are about something else. It has no eventSubURL, and
    // the "good" row shows that this is accepted.
    const QByteArray service = "<serviceList><service>"
                               "<serviceType>urn:schemas-upnp-org:service:X:1</serviceType>"
                               "<serviceId>x</serviceId><SCPDURL>/x.xml</SCPDURL>"
                               "<controlURL>/ctl</controlURL></service></serviceList>";
    // Builds the inside of a root device with 11 more nested in it, uuid:1 to uuid:11, each the
    // child of the one before. All have a type and a UDN, so that depth is what the row tests.
    QByteArray deep = "<deviceType>urn:a:device:D:1</deviceType><UDN>uuid:0</UDN>";
    for (int i = 1; i < 12; ++i)
        deep += "<deviceList><device><deviceType>urn:a:device:D:1</deviceType><UDN>uuid:"
            + QByteArray::number(i) + "</UDN>";
    // Closes the 11 levels that the loop above opened; the counts must stay equal or the row would
    // fail as broken XML.
    for (int i = 1; i < 12; ++i)
        deep += "</device></deviceList>";
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("valid");
    QTest::newRow("good") << "<root><device><deviceType>urn:a:device:D:1</deviceType>"
                             "<UDN>uuid:1</UDN>"
            + service + "</device></root>"
                          << true;
    QTest::newRow("not XML") << QByteArray("<root><device>") << false;
    QTest::newRow("no UDN") << "<root><device><deviceType>urn:a:device:D:1</deviceType>" + service
            + "</device></root>"
                            << false;
    QTest::newRow("service without control URL")
        << QByteArray("<root><device><deviceType>urn:a:device:D:1</deviceType><UDN>uuid:1</UDN>"
                      "<serviceList><service><serviceType>urn:a:service:X:1</serviceType>"
                      "<SCPDURL>/x.xml</SCPDURL></service></serviceList></device></root>")
        << false;
    QTest::newRow("embedded devices too deep")
        << "<root><device>" + deep + "</device></root>" << false;
}

void TestUpnpControlPoint::refusesMalformedDescriptions()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, valid);
    DeviceDescription description;
    QString error;
    // The URL stands for the address the description was read from, the base for its relative
    // URLs.
    QCOMPARE(parseDeviceDescription(
                 xml, QUrl(QStringLiteral("http://10.0.0.1:80/d.xml")), &description, &error),
        valid);
    // An error text is expected exactly when the description is refused.
    QCOMPARE(error.isEmpty(), valid);
}

void TestUpnpControlPoint::findsRouterOverMulticast()
{
    QVERIFY(startRouter());
    ClientDevice *router = findRouter();
    QVERIFY(router);

    QVERIFY(m_router->waitForRecords(QStringLiteral("msearch")));
    // The fake router's record of the search as it arrived, so the checks cover what was really
    // sent.
    const QJsonObject search = m_router->records(QStringLiteral("msearch")).first();
    const QJsonObject headers = search.value(QStringLiteral("headers")).toObject();
    QCOMPARE(
        search.value(QStringLiteral("line")).toString(), QStringLiteral("M-SEARCH * HTTP/1.1"));
    QCOMPARE(
        headers.value(QStringLiteral("HOST")).toString(), QStringLiteral("239.255.255.250:1900"));
    QCOMPARE(headers.value(QStringLiteral("MAN")).toString(), QStringLiteral("\"ssdp:discover\""));
    // MX is the number of seconds a device may spread its answer over.
    QCOMPARE(headers.value(QStringLiteral("MX")).toString(), QStringLiteral("2"));
    QCOMPARE(headers.value(QStringLiteral("ST")).toString(), kRouterType.toString());
    QCOMPARE(search.value(QStringLiteral("sender")).toString(),
        TaroTestLan::current().ownAddress.toString());

    // udns() lists the router's devices by position: 0 is the root and 2 the connection device two
    // levels below it.
    QCOMPARE(router->info().udn.toString(), m_router->udns().at(0));
    QCOMPARE(router->locations(), QList<QUrl> { QUrl(m_router->location()) });
    QCOMPARE(router->embeddedDevices().size(), 1);
    // value(0) gives null for an empty list, so a missing device fails the check below and does
    // not crash the test.
    ClientDevice *connectionDevice = router->embeddedDevices().first()->embeddedDevices().value(0);
    QVERIFY(connectionDevice);
    QCOMPARE(connectionDevice->info().udn.toString(), m_router->udns().at(2));
    QCOMPARE(connectionDevice->rootDevice(), router);
    QCOMPARE(connectionDevice->services().size(), 2);

    ClientService *connection = ipConnectionOf(router);
    QVERIFY(connection);
    QCOMPARE(connection->parentDevice(), connectionDevice);
    QCOMPARE(connection->info().controlUrl.path(), QStringLiteral("/ctl/ip"));
    // The SCPD as declared: argument order, direction, evented variables.
    ClientAction *add = connection->actions().value(QStringLiteral("AddPortMapping"));
    QVERIFY(add);
    // The order matters, as the arguments of a request are sent in it; invokesActions() checks
    // that side.
    QCOMPARE(add->inputArguments().names(),
        (QStringList { "NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
            "NewInternalClient", "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration" }));
    QCOMPARE(add->outputArguments().size(), 0);
    QCOMPARE(connection->actions()
                 .value(QStringLiteral("GetExternalIPAddress"))
                 ->outputArguments()
                 .names(),
        QStringList { QStringLiteral("NewExternalIPAddress") });
    // One evented and one plain variable, so a flag stuck at either value is noticed.
    QVERIFY(connection->stateVariables().value(QStringLiteral("ExternalIPAddress"))->isEvented());
    QVERIFY(!connection->stateVariables().value(QStringLiteral("InternalPort"))->isEvented());
    // Every description and SCPD of the tree was read once, nothing else.
    QCOMPARE(m_router->records(QStringLiteral("get")).size(), 1 + 4);
}

void TestUpnpControlPoint::filtersAnnouncedTypes_data()
{
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("IGD:2 router") << QJsonObject { { QStringLiteral("deviceVersion"), 2 } } << true;
    QTest::newRow("IGD:1 router") << QJsonObject { { QStringLiteral("deviceVersion"), 1 } } << true;
    QTest::newRow("media server") << QJsonObject {
        { QStringLiteral("otherType"), QStringLiteral("urn:schemas-upnp-org:device:MediaServer:1") }
    } << false;
}

void TestUpnpControlPoint::filtersAnnouncedTypes()
{
    QFETCH(QJsonObject, extra);
    QFETCH(bool, accepted);
    QVERIFY(startRouter(extra));
    // Watching starts before the router is told to announce itself.
    QSignalSpy online(m_point, &ControlPoint::rootDeviceOnline);
    m_router->command("alive");
    if (accepted) {
        QVERIFY(online.wait(10000));
        ClientDevice *router = online.first().first().value<ClientDevice *>();
        // The version is taken from the description that was read, not from the announcement.
        QCOMPARE(router->info().deviceType.version(),
            extra.value(QStringLiteral("deviceVersion")).toInt());
        QVERIFY(ipConnectionOf(router));
        // More announcements of the same device add nothing.
        m_router->command("alive");
        QVERIFY(m_router->waitForRecords(QStringLiteral("announced"), 2));
        QTRY_VERIFY(m_point->offered.size() >= 2);
        // Something that must not happen cannot be waited for. The pause gives a second fetch or
        // signal time to show up before the counts are compared.
        QTest::qWait(300);
        QCOMPARE(online.size(), 1);
        // One description and four SCPDs, the same count as for a single announcement.
        QCOMPARE(m_router->records(QStringLiteral("get")).size(), 5);
    } else {
        // The announcements arrive and are looked at, but the description is never read.
        QTRY_VERIFY(!m_point->offered.isEmpty());
        // Time for a fetch to start, if one were going to.
        QTest::qWait(500);
        QCOMPARE(online.size(), 0);
        QVERIFY(m_router->records(QStringLiteral("get")).isEmpty());
        QVERIFY(m_point->rootDevices().isEmpty());
    }
}

void TestUpnpControlPoint::dropsOversizedDescription()
{
    // Adds 400 * 1024 = 409600 bytes to the description, which the control point is expected to
    // refuse.
    QVERIFY(startRouter(QJsonObject { { QStringLiteral("descriptionPadding"), 400 * 1024 } }));
    QSignalSpy online(m_point, &ControlPoint::rootDeviceOnline);
    // Calls scan() directly, because findRouter() would spend its full 10 seconds on a device that
    // is not meant to appear.
    QVERIFY(m_point->scan(DiscoveryType(kRouterType), 1));
    // The second of waiting below thus begins after the description was asked for, not while the
    // search is still under way.
    QVERIFY(m_router->waitForRecords(QStringLiteral("get")));
    QVERIFY(!online.wait(1000));
    // Only the description was asked for; none of its SCPDs.
    QCOMPARE(m_router->records(QStringLiteral("get")).size(), 1);
}

// A lifetime of 1800 seconds rules out expiry as the cause in the first row; in the second, 2
// seconds run out with no goodbye sent.
void TestUpnpControlPoint::routerGoesOffline_data()
{
    QTest::addColumn<bool>("byebye");
    QTest::addColumn<int>("maxAge");
    QTest::newRow("byebye") << true << 1800;
    QTest::newRow("max-age expiry") << false << 2;
}

void TestUpnpControlPoint::routerGoesOffline()
{
    QFETCH(bool, byebye);
    QFETCH(int, maxAge);
    QVERIFY(startRouter(QJsonObject { { QStringLiteral("maxAge"), maxAge } }));
    ClientDevice *router = findRouter();
    QVERIFY(router);
    QSignalSpy offline(m_point, &ControlPoint::rootDeviceOffline);
    QElapsedTimer clock;
    clock.start();
    if (byebye)
        m_router->command("byebye");
    // For the expiry row this allows 2 * 1000 + 3000 = 5000 ms.
    QVERIFY(offline.wait(maxAge * 1000 + 3000));
    QCOMPARE(offline.size(), 1);
    QCOMPARE(offline.first().first().value<ClientDevice *>(), router);
    // The device must not vanish early either. The lifetime began with the router's answer, before
    // the clock was started, hence the second of slack: at least 1000 ms for a lifetime of 2
    // seconds.
    if (!byebye)
        QVERIFY(clock.elapsed() >= (maxAge - 1) * 1000);
    QVERIFY(m_point->rootDevices().isEmpty());
}

void TestUpnpControlPoint::invokesActions()
{
    QVERIFY(startRouter());
    ClientDevice *router = findRouter();
    QVERIFY(router);
    ClientService *connection = ipConnectionOf(router);
    QVERIFY(connection);

    QList<ClientActionOp> results;
    // Keeps a reference to results and appends in order of completion. Each call is waited for
    // before the next begins, so index 0 is the address query and index 1 the mapping.
    const auto collect
        = [&results](ClientAction *, const ClientActionOp &op) { results.append(op); };
    ClientAction *address = connection->actions().value(QStringLiteral("GetExternalIPAddress"));
    // Returning true means that the call was started; its outcome comes through the callback, from
    // the event loop.
    QVERIFY(address->beginInvoke(address->inputArguments(), collect));
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results.at(0).returnValue(), int(ActionSuccess));
    QCOMPARE(results.at(0).outputArguments().get(QStringLiteral("NewExternalIPAddress")).value(),
        QVariant(QStringLiteral("203.0.113.7")));

    ClientAction *add = connection->actions().value(QStringLiteral("AddPortMapping"));
    ActionArguments inputs = add->inputArguments();
    // Set out of order: the request still lists them as the SCPD does.
    QVERIFY(inputs.setValue(QStringLiteral("NewPortMappingDescription"), QStringLiteral("Plume")));
    QVERIFY(inputs.setValue(QStringLiteral("NewExternalPort"), 8888));
    QVERIFY(inputs.setValue(QStringLiteral("NewEnabled"), true));
    QVERIFY(inputs.setValue(QStringLiteral("NewProtocol"), QStringLiteral("TCP")));
    // A name the action does not declare is refused instead of being sent along.
    QVERIFY(!inputs.setValue(QStringLiteral("NoSuchArgument"), 1));
    QVERIFY(add->beginInvoke(inputs, collect));
    QTRY_COMPARE(results.size(), 2);
    // The router's UPnP error number is handed on as the return value, next to its text.
    QCOMPARE(results.at(1).returnValue(), 718);
    QCOMPARE(results.at(1).errorDescription(), QStringLiteral("ConflictInMappingEntry"));

    const QList<QJsonObject> soap = m_router->records(QStringLiteral("soap"));
    QCOMPARE(soap.size(), 2);
    // SOAPACTION holds the service type and the action joined by '#', and the quotes are part of
    // the header.
    QCOMPARE(soap.at(0).value(QStringLiteral("soapaction")).toString(),
        QStringLiteral("\"%1#GetExternalIPAddress\"")
            .arg(connection->info().serviceType.toString()));
    QCOMPARE(soap.at(1).value(QStringLiteral("path")).toString(), QStringLiteral("/ctl/ip"));
    // Recorded as [name, value] pairs in the order in which they stood in the request.
    const QJsonArray args = soap.at(1).value(QStringLiteral("args")).toArray();
    QStringList names;
    QStringList values;
    for (const QJsonValue &arg : args) {
        names.append(arg.toArray().at(0).toString());
        values.append(arg.toArray().at(1).toString());
    }
    QCOMPARE(names, add->inputArguments().names());
    // Arguments left unset are still sent, as empty elements. The boolean true becomes "1" and the
    // number 8888 plain digits.
    QCOMPARE(values, (QStringList { "", "8888", "TCP", "", "", "1", "Plume", "" }));
}

void TestUpnpControlPoint::silentRouterFailsInTime()
{
    QVERIFY(startRouter());
    ClientDevice *router = findRouter();
    QVERIFY(router);
    ClientAction *status = ipConnectionOf(router)->actions().value(QStringLiteral("GetStatusInfo"));
    QList<ClientActionOp> results;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(status->beginInvoke(status->inputArguments(),
        [&results](ClientAction *, const ClientActionOp &op) { results.append(op); }));
    // Up to 1500 + 3000 = 4500 ms, so a late timeout still yields a result to judge.
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, kExchangeTimeoutMs + 3000);
    // Not before 1400 ms: an earlier end would mean a failure other than the timeout. The 100 ms
    // allow for timers that fire slightly early.
    QVERIFY(clock.elapsed() >= kExchangeTimeoutMs - 100);
    QCOMPARE(results.first().returnValue(), int(ActionTimedOut));
    QVERIFY(!results.first().errorDescription().isEmpty());
    // Leaves room for a second callback, which must not come: one call gives one result.
    QTest::qWait(300);
    QCOMPARE(results.size(), 1);
}

void TestUpnpControlPoint::followsEvents()
{
    // A grant of 2 seconds brings the renewal within the time of the test.
    QVERIFY(startRouter(QJsonObject { { QStringLiteral("subscriptionSeconds"), 2 } }));
    ClientDevice *router = findRouter();
    QVERIFY(router);
    ClientService *connection = ipConnectionOf(router);
    ClientStateVariable *external
        = connection->stateVariables().value(QStringLiteral("ExternalIPAddress"));
    QSignalSpy changed(external, &ClientStateVariable::valueChanged);
    QVERIFY(m_point->subscribeEvents(connection));
    QVERIFY(m_router->waitForRecords(QStringLiteral("subscribe")));
    const QJsonObject subscribe = m_router->records(QStringLiteral("subscribe")).first();
    // The CALLBACK header puts the URL in angle brackets, which have to go before it can be
    // parsed.
    const QUrl callback(
        subscribe.value(QStringLiteral("callback")).toString().remove('<').remove('>'));
    QCOMPARE(callback.host(), TaroTestLan::current().ownAddress.toString());
    QCOMPARE(subscribe.value(QStringLiteral("nt")).toString(), QStringLiteral("upnp:event"));
    QCOMPARE(subscribe.value(QStringLiteral("path")).toString(), QStringLiteral("/evt/ip"));

    // The same value twice: one change.
    m_router->command("notify ExternalIPAddress 203.0.113.9");
    // Counts are cumulative: 1, 2, then 3. Waiting for each notification to be sent keeps them in
    // order and gives the indices used below their meaning.
    QVERIFY(m_router->waitForRecords(QStringLiteral("notify-sent"), 1));
    m_router->command("notify ExternalIPAddress 203.0.113.9");
    QVERIFY(m_router->waitForRecords(QStringLiteral("notify-sent"), 2));
    QTRY_COMPARE(changed.size(), 1);
    QCOMPARE(m_router->records(QStringLiteral("notify-sent"))
                 .at(0)
                 .value(QStringLiteral("status"))
                 .toInt(),
        200);
    // The repeated value is accepted like the first, with status 200; it just causes no change
    // signal.
    QCOMPARE(m_router->records(QStringLiteral("notify-sent"))
                 .at(1)
                 .value(QStringLiteral("status"))
                 .toInt(),
        200);
    QCOMPARE(changed.first().at(0).value<const ClientStateVariable *>(), external);
    QCOMPARE(external->value(), QVariant(QStringLiteral("203.0.113.9")));

    // The last word makes the router send a subscription id the control point was never given. The
    // new address must be turned down with 412 and leave the variable alone.
    m_router->command("notify ExternalIPAddress 203.0.113.10 uuid:not-ours");
    QVERIFY(m_router->waitForRecords(QStringLiteral("notify-sent"), 3));
    QCOMPARE(m_router->records(QStringLiteral("notify-sent"))
                 .at(2)
                 .value(QStringLiteral("status"))
                 .toInt(),
        412);
    QTest::qWait(200);
    // Checked again after a pause, since the earlier wait ended as soon as the count was 1.
    QCOMPARE(changed.size(), 1);

    // Granted two seconds, it is renewed with its SID before they run out.
    QVERIFY(m_router->waitForRecords(QStringLiteral("subscribe"), 2, 4000));
    const QJsonObject renewal = m_router->records(QStringLiteral("subscribe")).at(1);
    // A renewal names the existing subscription by its SID and leaves the callback out; a callback
    // would mark it as a new subscription.
    QVERIFY(!renewal.value(QStringLiteral("sid")).toString().isEmpty());
    QVERIFY(renewal.value(QStringLiteral("callback")).isNull());
}

void TestUpnpControlPoint::dropsDevicesWhoseUrlsLeaveTheirHost_data()
{
    // field names the URL to change, target where it points, and kept whether the control point
    // should take the device.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("kept");
    // "own": absolute on the description's host and port; "port": the bystander on loopback;
    // "host": a bystander on another loopback address with the description's port.
    QTest::newRow("relative URLs") << ""
                                   << "" << true;
    QTest::newRow("absolute control URL on its own host") << "control"
                                                          << "own" << true;
    QTest::newRow("control URL on another port") << "control"
                                                 << "port" << false;
    QTest::newRow("control URL on another host") << "control"
                                                 << "host" << false;
    QTest::newRow("event URL on another port") << "event"
                                               << "port" << false;
    QTest::newRow("SCPD URL on another port") << "scpd"
                                              << "port" << false;
    QTest::newRow("URLBase on another port") << "base"
                                             << "port" << false;
    QTest::newRow("URLBase on its own host") << "base"
                                             << "own" << true;
}

void TestUpnpControlPoint::dropsDevicesWhoseUrlsLeaveTheirHost()
{
    QFETCH(QString, field);
    QFETCH(QString, target);
    QFETCH(bool, kept);
    LoopbackRouters routers;
    QVERIFY(routers.start());
    Bystander bystander;
    QVERIFY(bystander.start(QHostAddress::LocalHost));
    Bystander otherHost;
    QVERIFY(otherHost.start(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(startPoint());
    // In place before the announcement, because a refusal is recognised below by its log message.
    TaroRecordingLogger log;
    QSignalSpy online(m_point, &ControlPoint::rootDeviceOnline);

    // A URLBase has to leave the relative paths working, so it ends at the root. "/ctl/1" is the
    // path on which router 1 takes actions.
    const QString path = field == "base" ? QStringLiteral("/") : QStringLiteral("/ctl/1");
    QString url;
    if (target == "own")
        url = routers.base() + path;
    else if (target == "port")
        url = bystander.url(path);
    else if (target == "host")
        url = QStringLiteral("http://127.0.0.2:%1%2").arg(routers.port()).arg(path);
    // The row changes one field and the others keep their defaults, so a refusal can be put down
    // to that URL.
    LoopbackRouters::Router router;
    if (field == "control")
        router.controlUrl = url;
    else if (field == "event")
        router.eventUrl = url;
    else if (field == "scpd")
        router.scpdUrl = bystander.url(QStringLiteral("/scpd.xml"));
    else if (field == "base")
        router.urlBase = url;
    QVERIFY(routers.announce(1, router));

    if (kept) {
        QVERIFY(online.wait(10000));
        ClientDevice *device = online.first().first().value<ClientDevice *>();
        ClientAction *address
            = device->services().first()->actions().value(QStringLiteral("GetExternalIPAddress"));
        QVERIFY(address);
        QList<ClientActionOp> results;
        // Being listed is not enough: a real call shows that the accepted URL was resolved to an
        // address that works.
        QVERIFY(address->beginInvoke(address->inputArguments(),
            [&results](ClientAction *, const ClientActionOp &op) { results.append(op); }));
        QTRY_COMPARE(results.size(), 1);
        QCOMPARE(results.first().returnValue(), int(ActionSuccess));
        QVERIFY(routers.requests().contains(QStringLiteral("POST /ctl/1")));
    } else {
        // No signal tells of a refused device, so the log message is what ends the wait. Checking
        // for absence right after the announcement would pass before the description was even
        // read.
        QTRY_VERIFY_WITH_TIMEOUT(
            !log.messages()
                 .filter(QStringLiteral("lies outside the host of its description"))
                 .isEmpty(),
            10000);
        QVERIFY(m_point->rootDevices().isEmpty());
        QCOMPARE(online.size(), 0);
        // Only the description was read.
        QCOMPARE(routers.requests(), QStringList { QStringLiteral("GET /d1.xml") });
    }
    QCOMPARE(bystander.connections(), 0);
    QCOMPARE(otherHost.connections(), 0);
}

void TestUpnpControlPoint::tracksBoundedNumberOfDevices()
{
    LoopbackRouters routers;
    QVERIFY(routers.start());
    QVERIFY(startPoint());
    QSignalSpy online(m_point, &ControlPoint::rootDeviceOnline);
    QSignalSpy offline(m_point, &ControlPoint::rootDeviceOffline);
    // Has to equal the control point's own limit: sixteen devices fit and the seventeenth pushes
    // one out.
    const int cap = 16;
    for (int n = 0; n < cap; ++n)
        QVERIFY(routers.announce(n));
    QTRY_COMPARE_WITH_TIMEOUT(online.size(), cap, 20000);
    const auto numberOf = [](ClientDevice *device) {
        return device->info().udn.toString().section('-', -1).toInt();
    };
    // Asks the control point anew at each call, as the list changes with each newcomer.
    const auto tracked = [this, numberOf] {
        QList<int> numbers;
        for (ClientDevice *device : m_point->rootDevices())
            numbers.append(numberOf(device));
        return numbers;
    };
    // The devices in the order they came online, the oldest first.
    QList<int> byAge;
    // Taken from the signals and not from the announcements, because sixteen descriptions are
    // fetched and need not finish in the order announced.
    for (const QList<QVariant> &arguments : qAsConst(online))
        byAge.append(numberOf(arguments.first().value<ClientDevice *>()));

    // A full table takes a newcomer in place of the device tracked longest.
    QVERIFY(routers.announce(cap));
    QTRY_COMPARE_WITH_TIMEOUT(online.size(), cap + 1, 10000);
    QCOMPARE(offline.size(), 1);
    // Router 16 is in and the oldest is out, which leaves byAge.at(1) as the oldest for the steps
    // below.
    QVERIFY(!tracked().contains(byAge.at(0)) && tracked().contains(cap));
    QCOMPARE(tracked().size(), cap);

    // Devices that stopped answering go first, the one that failed first before the other.
    const auto fail = [this, &routers](int n) {
        // From here on the router closes the connection on actions, so the call below fails. The
        // control point learns of the failure from that call, not from the flag.
        routers.setSilent(n, true);
        ClientDevice *device = nullptr;
        for (ClientDevice *root : m_point->rootDevices()) {
            if (root->info().udn.toString() == routers.udn(n))
                device = root;
        }
        // Inside a lambda a failed QVERIFY returns from the lambda alone; the failure is recorded
        // and the test function goes on.
        QVERIFY(device);
        ClientAction *address
            = device->services().first()->actions().value(QStringLiteral("GetExternalIPAddress"));
        QList<ClientActionOp> results;
        QVERIFY(address->beginInvoke(address->inputArguments(),
            [&results](ClientAction *, const ClientActionOp &op) { results.append(op); }));
        // Waiting here settles which router failed first, and keeps results alive until the
        // callback has written to it.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY(results.first().returnValue() != int(ActionSuccess));
    };
    // The younger device fails first, and neither is the oldest. Eviction by age would therefore
    // pick a different device at each of the next two steps.
    const int failedFirst = byAge.at(9);
    const int failedLater = byAge.at(5);
    fail(failedFirst);
    fail(failedLater);
    QVERIFY(routers.announce(cap + 1));
    QTRY_COMPARE_WITH_TIMEOUT(online.size(), cap + 2, 10000);
    // The first to fail has left; the second one and the oldest working device are still there.
    QVERIFY(!tracked().contains(failedFirst) && tracked().contains(failedLater)
        && tracked().contains(byAge.at(1)));
    // The remaining failed device makes way next, again ahead of the older byAge.at(1).
    QVERIFY(routers.announce(cap + 2));
    QTRY_COMPARE_WITH_TIMEOUT(online.size(), cap + 3, 10000);
    QVERIFY(!tracked().contains(failedLater) && tracked().contains(byAge.at(1)));
    // With no failed device left, age decides again and byAge.at(1) goes.
    QVERIFY(routers.announce(cap + 3));
    QTRY_COMPARE_WITH_TIMEOUT(online.size(), cap + 4, 10000);
    QVERIFY(!tracked().contains(byAge.at(1)) && tracked().contains(byAge.at(2)));
    QCOMPARE(m_point->rootDevices().size(), cap);
    // Twenty came online and sixteen remain, so exactly four went offline, one for each newcomer
    // beyond the limit.
    QCOMPARE(offline.size(), 4);
}

TARO_LAN_TEST_MAIN(TestUpnpControlPoint)
#include "tst_upnpcontrolpoint.moc"
