/*
 * Starts real device hosts and checks them from outside with raw bytes: HTTP and SOAP over
 * loopback TCP, SSDP over UDP multicast on the test's LAN. The host built in initTestCase() serves
 * the rows of answers(); the other tests build hosts of their own, because max-age, search delays
 * and the clock are fixed at init(). The LAN hosts share one UDN, so their datagrams are told
 * apart by LOCATION. SSDP timing is real and read from one QElapsedTimer per test, while
 * subscription expiry follows a variable that the test moves by hand.
 */
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"
#include "upnp/taroupnpdevicehost.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <limits>

namespace {

// The rows of refusesBadDocuments() edit this text with replace(), so "<UDN>uuid:1234</UDN>" and
// "s.xml" must stay spelled this way. If they changed, the replacement would do nothing and the
// host would be given a good document. answers() also expects the whole text back byte for byte.
const QByteArray kDescription = "<?xml version=\"1.0\"?>\n"
                                "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
                                "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
                                "<device><deviceType>urn:t-net:device:T:1</deviceType>\n"
                                "<friendlyName>t</friendlyName><UDN>uuid:1234</UDN>\n"
                                "<serviceList><service>\n"
                                "<serviceType>urn:t-net:service:S:1</serviceType>\n"
                                "<serviceId>urn:t-net:serviceId:S</serviceId>\n"
                                "<SCPDURL>s.xml</SCPDURL><controlURL>/control</controlURL>\n"
                                "<eventSubURL>/eventing</eventSubURL>\n"
                                "</service></serviceList></device></root>\n";
// The action name, the argument names and the service type in the description have to agree with
// EchoService and soap().
const QByteArray kScpd = "<?xml version=\"1.0\"?>\n"
                         "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
                         "<actionList><action><name>Echo</name><argumentList>\n"
                         "<argument><name>In</name><direction>in</direction>"
                         "<relatedStateVariable>V</relatedStateVariable></argument>\n"
                         "<argument><name>Out</name><direction>out</direction>"
                         "<relatedStateVariable>V</relatedStateVariable></argument>\n"
                         "</argumentList></action></actionList>\n"
                         "<serviceStateTable><stateVariable sendEvents=\"no\"><name>V</name>"
                         "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>\n";

class EchoService : public TaroUpnp::ServerService
{
public:
    TaroUpnp::ActionInvokes createActionInvokes() override
    {
        TaroUpnp::ActionInvokes invokes;
        // The key must equal the action name in kScpd.
        invokes.insert(QStringLiteral("Echo"),
            [](const TaroUpnp::ActionArguments &in, TaroUpnp::ActionArguments *out) {
                const QString text = in.value(QStringLiteral("In")).toString();
                // An empty In gives the failing case: answers() expects it to come back as HTTP
                // 500 with UPnP error 402.
                if (text.isEmpty())
                    return int(TaroUpnp::ActionInvalidArgs);
                out->setValue(QStringLiteral("Out"), text);
                return int(TaroUpnp::ActionSuccess);
            });
        return invokes;
    }
};

class Creator : public TaroUpnp::DeviceModelCreator
{
public:
    // The tests pass setDeviceModelCreator() a temporary that is gone after that statement, so a
    // creator needed later has to come from here. There is no state to copy.
    DeviceModelCreator *clone() const override { return new Creator; }
    TaroUpnp::ServerDevice *createDevice(const TaroUpnp::DeviceInfo &) override
    {
        return new TaroUpnp::ServerDevice;
    }
    TaroUpnp::ServerService *createService(
        const TaroUpnp::ServiceInfo &, const TaroUpnp::ResourceType &) override
    {
        return new EchoService;
    }
};

const QHostAddress kSsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 kSsdpPort = 1900;
// How late a timer may fire or a datagram be read on a loaded machine.
constexpr qint64 kLateMs = 2000;

// One SSDP datagram as the test read it, with when it was read.
struct Datagram
{
    qint64 at = 0;
    QByteArray startLine;
    QHash<QByteArray, QByteArray> headers; // upper-case names
};

Datagram parseDatagram(const QByteArray &data, qint64 at)
{
    Datagram datagram;
    datagram.at = at;
    const QList<QByteArray> lines = data.split('\n');
    datagram.startLine = lines.value(0).trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            datagram.headers.insert(
                lines.at(i).left(colon).trimmed().toUpper(), lines.at(i).mid(colon + 1).trimmed());
    }
    return datagram;
}

QNetworkInterface lanInterface()
{
    return QNetworkInterface::interfaceFromName(TaroTestLan::current().ownLink);
}

// Every datagram of the SSDP group on the test's LAN, as a control point on this machine sees it.
class GroupWatch : public QObject
{
public:
    // Call this before starting the host to be watched, or its first announcements are missed.
    // Only the pointer to the clock is kept, so the clock must outlive this object. False means
    // that the port could not be bound or the group not joined.
    bool start(const QElapsedTimer *clock)
    {
        m_clock = clock;
        // Connecting to a member function pointer works without Q_OBJECT in this class.
        connect(&m_socket, &QUdpSocket::readyRead, this, &GroupWatch::read);
        // The port is shared because the hosts under test use the SSDP port on this machine too.
        return m_socket.bind(QHostAddress::AnyIPv4, kSsdpPort,
                   QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
            && m_socket.joinMulticastGroup(kSsdpGroup, lanInterface());
    }
    // The alive announcements naming `location`.
    QList<Datagram> alive(const QByteArray &location) const
    {
        // The group also carries M-SEARCH requests and announcements of other hosts, which the
        // start line and the location filter out. The order of arrival is kept, and
        // renewsBeforeMaxAge() relies on it to measure gaps.
        QList<Datagram> found;
        for (const Datagram &datagram : m_received) {
            if (datagram.startLine.startsWith("NOTIFY")
                && datagram.headers.value("NTS") == "ssdp:alive"
                && datagram.headers.value("LOCATION") == location)
                found.append(datagram);
        }
        return found;
    }

private:
    void read()
    {
        // Everything pending is drained, since one readyRead may stand for several datagrams. The
        // time is taken when the datagram is read, not when it arrived, so a busy event loop makes
        // it later; kLateMs allows for that.
        while (m_socket.hasPendingDatagrams())
            m_received.append(parseDatagram(m_socket.receiveDatagram().data(), m_clock->elapsed()));
    }
    const QElapsedTimer *m_clock = nullptr;
    QUdpSocket m_socket;
    QList<Datagram> m_received;
};

// One control point's M-SEARCH and the first answer naming `location`.
class Search : public QObject
{
public:
    // Meant to be called once per object. The clock is kept by pointer and must outlive the
    // search. False means that binding failed or that the datagram was not sent whole.
    bool send(const QElapsedTimer *clock, const QByteArray &st, int mx, const QByteArray &location)
    {
        m_clock = clock;
        m_location = location;
        connect(&m_socket, &QUdpSocket::readyRead, this, &Search::read);
        // Port 0 lets the system choose a free port, so each search has its own and receives only
        // the answers sent to it.
        if (!m_socket.bind(TaroTestLan::current().ownAddress, 0))
            return false;
        // Qt accepts a multicast interface only on a bound socket, so this has to follow bind().
        m_socket.setMulticastInterface(lanInterface());
        const QByteArray message = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                   "MAN: \"ssdp:discover\"\r\nMX: "
            + QByteArray::number(mx) + "\r\nST: " + st + "\r\n\r\n";
        // Taken before the write, so that delay() can come out too long but not too short. The
        // check that no answer comes earlier than its picked delay depends on this order.
        sentAt = m_clock->elapsed();
        return m_socket.writeDatagram(message, kSsdpGroup, kSsdpPort) == message.size();
    }
    bool answered() const { return m_answered; }
    // Meaningful only once answered() is true; until then answer.at is still 0.
    qint64 delay() const { return answer.at - sentAt; }

    qint64 sentAt = 0;
    Datagram answer;

private:
    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const Datagram datagram
                = parseDatagram(m_socket.receiveDatagram().data(), m_clock->elapsed());
            // Other hosts of this process answer too.
            if (!m_answered && datagram.headers.value("LOCATION") == m_location) {
                answer = datagram;
                m_answered = true;
            }
        }
    }
    const QElapsedTimer *m_clock = nullptr;
    QByteArray m_location;
    QUdpSocket m_socket;
    bool m_answered = false;
};

// `in` is pasted as it is, so the caller must pass text already escaped for XML, such as
// "a&amp;b".
QByteArray soap(const QByteArray &in)
{
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><u:Echo xmlns:u=\"urn:t-net:service:S:1\"><In>"
        + in + "</In></u:Echo></s:Body></s:Envelope>";
}

} // namespace

// The device host's HTTP side on loopback, with raw requests.
class TestUpnpDeviceHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void answers_data();
    void answers();
    void refusesBadDocuments_data();
    void refusesBadDocuments();
    void renewsBeforeMaxAge_data();
    void renewsBeforeMaxAge();
    void answersSearchesWithinMx_data();
    void answersSearchesWithinMx();
    void randomSearchDelaysStayWithinMx();
    void subscriptionsExpireAtTheirTime_data();
    void subscriptionsExpireAtTheirTime();
    void capsSubscriptions();

private:
    QByteArray exchange(const QByteArray &request) { return exchangeAt(m_port, request); }
    QByteArray exchangeAt(quint16 port, const QByteArray &request);
    // A host on loopback whose subscriptions expire by `now` (ms).
    std::unique_ptr<TaroUpnp::DeviceHost> startWithClock(const qint64 *now);
    TaroUpnp::DeviceHostConfiguration configuration(const QList<QHostAddress> &addresses) const;
    std::unique_ptr<TaroUpnp::DeviceHost> startOnLan(
        int maxAge, const TaroUpnp::DelayPicker &picker);
    std::unique_ptr<TaroUpnp::DeviceHost> m_host;
    quint16 m_port = 0;
};

// The base that the callers extend before init(): startOnLan() adds the SSDP settings and
// startWithClock() the clock.
TaroUpnp::DeviceHostConfiguration TestUpnpDeviceHost::configuration(
    const QList<QHostAddress> &addresses) const
{
    TaroUpnp::DeviceConfiguration device;
    device.setDeviceDescription(QStringLiteral("d.xml"), kDescription);
    device.setServiceDescription(QStringLiteral("s.xml"), kScpd);
    TaroUpnp::DeviceHostConfiguration configuration;
    configuration.setDeviceModelCreator(Creator());
    configuration.add(device);
    configuration.setNetworkAddressesToUse(addresses);
    return configuration;
}

// A host on the test's LAN announcing each target once per round.
std::unique_ptr<TaroUpnp::DeviceHost> TestUpnpDeviceHost::startOnLan(
    int maxAge, const TaroUpnp::DelayPicker &picker)
{
    TaroUpnp::DeviceHostConfiguration lan = configuration({ TaroTestLan::current().ownAddress });
    lan.setIndividualAdvertisementCount(1);
    lan.setCacheControlMaxAge(maxAge);
    lan.setSearchDelayPicker(picker);
    auto host = std::make_unique<TaroUpnp::DeviceHost>();
    // A failed start is logged here with its reason and returned as null, because the QtTest
    // macros can't be used in a function that returns a value. Callers check the pointer with
    // QVERIFY.
    if (!host->init(lan)) {
        qWarning("device host on the LAN: %s", qPrintable(host->errorDescription()));
        return nullptr;
    }
    return host;
}

void TestUpnpDeviceHost::initTestCase()
{
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    m_host = std::make_unique<TaroUpnp::DeviceHost>();
    QVERIFY2(m_host->init(configuration({ QHostAddress::LocalHost })),
        qPrintable(m_host->errorDescription()));
    QCOMPARE(m_host->locations().size(), 1);
    QCOMPARE(m_host->locations().first().path(), QStringLiteral("/d.xml"));
    // The port is not set by the test, so it is read from the location the host reports.
    m_port = quint16(m_host->locations().first().port());
}

// Sends one request and collects bytes until the peer closes the connection or 15 s have passed.
// The close is what ends an exchange early, so a host that kept connections open would make every
// call take the full time. An empty result means either no connection or no answer.
QByteArray TestUpnpDeviceHost::exchangeAt(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 15000) {
        // qWait() keeps this thread's event loop running, so a host created on it can work on the
        // request meanwhile.
        QTest::qWait(20);
        answer += socket.readAll();
    }
    // Bytes that came in together with the close are still buffered after the loop ends.
    return answer + socket.readAll();
}

void TestUpnpDeviceHost::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contains");

    // Ends in the middle of the CONTENT-LENGTH line; each row adds the number, the blank line and
    // the body if it has one.
    const QByteArray action = "POST /control HTTP/1.1\r\nHOST: x\r\n"
                              "SOAPACTION: \"urn:t-net:service:S:1#Echo\"\r\nCONTENT-LENGTH: ";
    QTest::newRow("description") << QByteArray("GET /d.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
                                 << QByteArray("200") << kDescription;
    QTest::newRow("scpd") << QByteArray("GET /s.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
                          << QByteArray("200") << kScpd;
    // A path with ".." must not be resolved to the served d.xml.
    QTest::newRow("other file") << QByteArray("GET /../d.xml HTTP/1.1\r\n\r\n") << QByteArray("404")
                                << QByteArray();
    // The length counts the escaped bytes. The host has to decode In to "a&b" for Echo and escape
    // it again in Out, so a missing or doubled escape shows in the answer.
    QTest::newRow("action") << action + QByteArray::number(soap("a&amp;b").size()) + "\r\n\r\n"
            + soap("a&amp;b")
                            << QByteArray("200") << QByteArray("<Out>a&amp;b</Out>");
    QTest::newRow("action fails") << action + QByteArray::number(soap("").size()) + "\r\n\r\n"
            + soap("") << QByteArray("500")
                                  << QByteArray("<errorCode>402</errorCode>");
    // The body still names service S:1 while the header names X:1, so the header alone has to
    // cause error 401.
    QTest::newRow("wrong SOAPACTION")
        << "POST /control HTTP/1.1\r\nSOAPACTION: \"urn:t-net:service:X:1#Echo\"\r\n"
           "CONTENT-LENGTH: "
            + QByteArray::number(soap("a").size()) + "\r\n\r\n" + soap("a")
        << QByteArray("500") << QByteArray("<errorCode>401</errorCode>");
    // Only the length is announced and no body follows, so the host must refuse from the header
    // without waiting for ten million bytes.
    QTest::newRow("body too large") << action + "10000000\r\n\r\n"
                                    << QByteArray("413") << QByteArray();
    QTest::newRow("header too large")
        << "GET /d.xml HTTP/1.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n"
        << QByteArray("431") << QByteArray();
    // The callback address lies in a range reserved for documentation, so no real machine is
    // notified.
    QTest::newRow("subscribe") << QByteArray("SUBSCRIBE /eventing HTTP/1.1\r\nNT: upnp:event\r\n"
                                             "CALLBACK: <http://192.0.2.1/>\r\n\r\n")
                               << QByteArray("200") << QByteArray("SID: uuid:");
    // SUBSCRIBE with a SID and no NT is a renewal, and an unknown SID must not create a
    // subscription.
    QTest::newRow("renew unknown SID")
        << QByteArray("SUBSCRIBE /eventing HTTP/1.1\r\nSID: uuid:nothing\r\n\r\n")
        << QByteArray("412") << QByteArray();
    // The blank line that ends a header never comes. The empty status tells answers() to expect
    // the connection to yield no bytes at all.
    QTest::newRow("unfinished request times out")
        << QByteArray("GET /d.xml HTTP/1.1\r\n") << QByteArray() << QByteArray();
}

void TestUpnpDeviceHost::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contains);
    const QByteArray answer = exchange(request);
    if (status.isEmpty()) {
        QVERIFY(answer.isEmpty());
        return;
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.left(200).constData());
    // Rows that give no text to look for are checked by their status only.
    QVERIFY2(answer.contains(contains), answer.constData());
}

void TestUpnpDeviceHost::refusesBadDocuments_data()
{
    // `error` is a piece of the host's message that names the culprit. The "not XML" row leaves it
    // out and only requires that there is some message.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QString>("error");
    const QString name = QStringLiteral("d.xml");
    QTest::newRow("not XML") << name << QByteArray("<root><device>") << QString();
    // replace() changes its object in place, so each row works on a copy of the constant.
    QTest::newRow("no UDN") << name << QByteArray(kDescription).replace("<UDN>uuid:1234</UDN>", "")
                            << QStringLiteral("UDN");
    QTest::newRow("SCPD in a folder")
        << name << QByteArray(kDescription).replace("s.xml", "x/s.xml")
        << QStringLiteral("SCPDURL");
    // The device gets a service description named s.xml only, so t.xml is a reference to nothing,
    // and the message must name it.
    QTest::newRow("SCPD not given")
        << name << QByteArray(kDescription).replace("s.xml", "t.xml") << QStringLiteral("t.xml");
    QTest::newRow("description without a name")
        << QString() << QByteArray(kDescription) << QStringLiteral("name");
    QTest::newRow("description named as a path")
        << QStringLiteral("a/d.xml") << QByteArray(kDescription) << QStringLiteral("name");
}

void TestUpnpDeviceHost::refusesBadDocuments()
{
    QFETCH(QByteArray, description);
    QFETCH(QString, error);
    QFETCH(QString, name);
    TaroUpnp::DeviceConfiguration device;
    device.setDeviceDescription(name, description);
    device.setServiceDescription(QStringLiteral("s.xml"), kScpd);
    TaroUpnp::DeviceHostConfiguration configuration;
    configuration.setDeviceModelCreator(Creator());
    configuration.add(device);
    configuration.setNetworkAddressesToUse({ QHostAddress::LocalHost });
    TaroUpnp::DeviceHost host;
    QVERIFY(!host.init(configuration));
    QVERIFY(!host.errorDescription().isEmpty());
    QVERIFY2(host.errorDescription().contains(error), qPrintable(host.errorDescription()));
}

void TestUpnpDeviceHost::renewsBeforeMaxAge_data()
{
    QTest::addColumn<int>("maxAge");
    QTest::newRow("4 s") << 4;
    QTest::newRow("8 s") << 8;
}

void TestUpnpDeviceHost::renewsBeforeMaxAge()
{
    QFETCH(int, maxAge);
    QElapsedTimer clock;
    clock.start();
    GroupWatch watch;
    // Watching starts before the host does, so the first round is caught.
    QVERIFY(watch.start(&clock));
    const qint64 startedAt = clock.elapsed();
    const auto host = startOnLan(maxAge, {});
    QVERIFY(host);
    const QByteArray location = host->locations().value(0).toEncoded();

    // The first round and two renewals; a round starts with the root device.
    const auto roots = [&] {
        QList<Datagram> found;
        for (const Datagram &datagram : watch.alive(location)) {
            if (datagram.headers.value("NT") == "upnp:rootdevice")
                found.append(datagram);
        }
        return found;
    };
    // Gaps must stay below three quarters of max-age, so two renewals fit in: with 4 s they take
    // less than 6 s of the 10 s allowed, with 8 s less than 12 s of 14 s.
    QTRY_VERIFY_WITH_TIMEOUT(roots().size() >= 3, maxAge * 1000 + 3 * kLateMs);

    const qint64 maxAgeMs = maxAge * 1000;
    const QList<Datagram> rounds = roots();
    // The gaps below say nothing about the first round, so its time since the start is checked
    // apart.
    QVERIFY2(rounds.first().at - startedAt < maxAgeMs, "no announcement at start");
    for (int i = 1; i < rounds.size(); ++i) {
        const qint64 gap = rounds.at(i).at - rounds.at(i - 1).at;
        // Well before caches expire, and not flooding the LAN.
        const QString what = QStringLiteral("renewed after %1 ms").arg(gap);
        // With a max-age of 4 s each gap must lie between 1000 and 3000 ms, with 8 s between 2000
        // and 6000 ms.
        QVERIFY2(gap < maxAgeMs * 3 / 4, qPrintable(what));
        QVERIFY2(gap > maxAgeMs / 4, qPrintable(what));
    }
    QSet<QByteArray> targets;
    for (const Datagram &datagram : watch.alive(location)) {
        QCOMPARE(datagram.headers.value("CACHE-CONTROL"), "max-age=" + QByteArray::number(maxAge));
        targets.insert(datagram.headers.value("NT"));
    }
    // Comparing whole sets finds a missing target as well as an unexpected one: root device, UDN,
    // device type and service type.
    QCOMPARE(targets,
        QSet<QByteArray>(
            { "upnp:rootdevice", "uuid:1234", "urn:t-net:device:T:1", "urn:t-net:service:S:1" }));
}

void TestUpnpDeviceHost::answersSearchesWithinMx_data()
{
    QTest::addColumn<int>("mx");
    QTest::addColumn<int>("bound");
    QTest::newRow("MX 1") << 1 << 1000;
    QTest::newRow("MX 3") << 3 << 3000;
    // `bound` is the range the picker must be given, in milliseconds: MX times 1000, but at most
    // 5000, so MX 9 gives 5000 and not 9000.
    QTest::newRow("MX 9 answered within 5 s") << 9 << 5000;
}

// Each answer waits for the delay picked for it, from a range as long as the search allows.
void TestUpnpDeviceHost::answersSearchesWithinMx()
{
    QFETCH(int, mx);
    QFETCH(int, bound);
    // Both ends of the range and two values between. For MX 1 they are 0, 999, 500 and 250, so the
    // later searches can be answered before the second one, and a host that queued its answers in
    // order would be late.
    const QVector<int> picks { 0, bound - 1, bound / 2, bound / 4 };
    QVector<int> asked;
    // The picker refers to `asked` and `picks`, which are declared before the host and so outlive
    // it. A call beyond the four expected gets 0 and is noticed through the size of `asked`.
    const auto picker = [&](int range) {
        asked.append(range);
        return picks.value(asked.size() - 1);
    };
    QElapsedTimer clock;
    clock.start();
    const auto host = startOnLan(1800, picker);
    QVERIFY(host);
    const QByteArray location = host->locations().value(0).toEncoded();

    std::vector<std::unique_ptr<Search>> searches;
    for (int i = 0; i < picks.size(); ++i) {
        searches.push_back(std::make_unique<Search>());
        QVERIFY(searches.back()->send(&clock, "urn:t-net:device:T:1", mx, location));
        // One search at a time: the i-th pick belongs to the i-th search.
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), i + 1, 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(searches.cbegin(), searches.cend(),
                                 [](const auto &search) { return search->answered(); }),
        bound + 3 * kLateMs);
    // One call per search, each with the full range.
    QCOMPARE(asked, QVector<int>(picks.size(), bound));
    for (int i = 0; i < picks.size(); ++i) {
        const Search &search = *searches.at(i);
        const QString what = QStringLiteral("picked %1 ms, answered after %2 ms")
                                 .arg(picks.at(i))
                                 .arg(search.delay());
        // The answer waits on a precise timer, which never fires early.
        QVERIFY2(search.delay() >= picks.at(i), qPrintable(what));
        QVERIFY2(search.delay() <= picks.at(i) + kLateMs, qPrintable(what));
        QCOMPARE(search.answer.headers.value("ST"), QByteArray("urn:t-net:device:T:1"));
        // A USN joins the UDN and the search target with "::".
        QCOMPARE(search.answer.headers.value("USN"), QByteArray("uuid:1234::urn:t-net:device:T:1"));
    }
}

// Without a picker of the test's the system's generator spreads the answers over MX.
void TestUpnpDeviceHost::randomSearchDelaysStayWithinMx()
{
    constexpr int kSearches = 10;
    QElapsedTimer clock;
    clock.start();
    const auto host = startOnLan(1800, {});
    QVERIFY(host);
    const QByteArray location = host->locations().value(0).toEncoded();
    std::vector<std::unique_ptr<Search>> searches;
    for (int i = 0; i < kSearches; ++i) {
        searches.push_back(std::make_unique<Search>());
        // The searches go out without waiting for one another. Each delay counts from its own
        // sentAt, so the time spent sending them doesn't widen the spread.
        QVERIFY(searches.back()->send(&clock, "upnp:rootdevice", 1, location));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(searches.cbegin(), searches.cend(),
                                 [](const auto &search) { return search->answered(); }),
        1000 + 3 * kLateMs);
    // The starting values are the opposite extremes, so the first delay replaces the minimum
    // whatever it is.
    qint64 first = std::numeric_limits<qint64>::max();
    qint64 last = 0;
    for (const auto &search : searches) {
        QVERIFY2(search->delay() < 1000 + kLateMs, qPrintable(QString::number(search->delay())));
        first = qMin(first, search->delay());
        last = qMax(last, search->delay());
    }
    // Ten uniform picks in one second all within 200 ms of each other: about 1 in 200000.
    QVERIFY2(last - first >= 200,
        qPrintable(QStringLiteral("answers between %1 and %2 ms").arg(first).arg(last)));
}

// The host reads `*now` through the pointer for as long as it lives, so callers declare the
// variable before the host. Time stands still until the test adds to it, which makes expiry exact
// without waiting.
std::unique_ptr<TaroUpnp::DeviceHost> TestUpnpDeviceHost::startWithClock(const qint64 *now)
{
    TaroUpnp::DeviceHostConfiguration clocked = configuration({ QHostAddress::LocalHost });
    clocked.setClock([now] { return *now; });
    auto host = std::make_unique<TaroUpnp::DeviceHost>();
    if (!host->init(clocked)) {
        qWarning("device host: %s", qPrintable(host->errorDescription()));
        return nullptr;
    }
    return host;
}

namespace {

// Left without the closing blank line, so callers can add a TIMEOUT header and must then add the
// last "\r\n".
const QByteArray kSubscribe = "SUBSCRIBE /eventing HTTP/1.1\r\nHOST: x\r\nNT: upnp:event\r\n"
                              "CALLBACK: <http://192.0.2.1/>\r\n";

// `name` must be in upper case. Only the part before the blank line is searched, so text in the
// body can't be taken for a header, and an absent header gives an empty result.
QByteArray headerOf(const QByteArray &answer, const QByteArray &name)
{
    for (const QByteArray &line : answer.left(answer.indexOf("\r\n\r\n")).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toUpper() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

void TestUpnpDeviceHost::subscriptionsExpireAtTheirTime_data()
{
    // `asked` is a whole header line, or nothing. Up to 1800 s the wish is granted as it is; a
    // larger number, "infinite", zero and no header all give 1800.
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<int>("granted");
    QTest::newRow("one second") << QByteArray("TIMEOUT: Second-1\r\n") << 1;
    QTest::newRow("a minute") << QByteArray("TIMEOUT: Second-60\r\n") << 60;
    // The number doesn't fit in 32 bits, so the row also covers a value that overflows an int.
    QTest::newRow("more than we give") << QByteArray("TIMEOUT: Second-99999999999\r\n") << 1800;
    QTest::newRow("infinite") << QByteArray("TIMEOUT: infinite\r\n") << 1800;
    QTest::newRow("zero") << QByteArray("TIMEOUT: Second-0\r\n") << 1800;
    QTest::newRow("none") << QByteArray() << 1800;
}

void TestUpnpDeviceHost::subscriptionsExpireAtTheirTime()
{
    QFETCH(QByteArray, asked);
    QFETCH(int, granted);
    qint64 now = 1000;
    const auto host = startWithClock(&now);
    QVERIFY(host);
    const quint16 port = quint16(host->locations().first().port());

    const QByteArray first = exchangeAt(port, kSubscribe + asked + "\r\n");
    QVERIFY2(first.startsWith("HTTP/1.1 200"), first.constData());
    QCOMPARE(headerOf(first, "TIMEOUT"), "Second-" + QByteArray::number(granted));
    const QByteArray sid = headerOf(first, "SID");
    QVERIFY(sid.startsWith("uuid:"));
    const QByteArray renewal
        = "SUBSCRIBE /eventing HTTP/1.1\r\nHOST: x\r\nSID: " + sid + "\r\n" + asked + "\r\n";

    // Renewed just in time, it lasts as long again from then.
    now += granted * 1000 - 1;
    // One millisecond before the end the subscription must still be there, and renewal must keep
    // its SID.
    const QByteArray renewed = exchangeAt(port, renewal);
    QVERIFY2(renewed.startsWith("HTTP/1.1 200"), renewed.constData());
    QCOMPARE(headerOf(renewed, "SID"), sid);
    // With one second granted, it starts at 1000 and would end at 2000. Renewed at 1999 it ends at
    // 2999, and that is the time set here, so the exact moment of expiry already counts as
    // expired.
    now += granted * 1000;
    const QByteArray late = exchangeAt(port, renewal);
    QVERIFY2(late.startsWith("HTTP/1.1 412"), late.constData());
    // Cancelling must fail in the same way, so expiry holds for every use of the SID and not just
    // for renewal.
    const QByteArray gone
        = exchangeAt(port, "UNSUBSCRIBE /eventing HTTP/1.1\r\nHOST: x\r\nSID: " + sid + "\r\n\r\n");
    QVERIFY2(gone.startsWith("HTTP/1.1 412"), gone.constData());
}

void TestUpnpDeviceHost::capsSubscriptions()
{
    qint64 now = 1000;
    const auto host = startWithClock(&now);
    QVERIFY(host);
    const quint16 port = quint16(host->locations().first().port());
    const QByteArray shortOne = kSubscribe + "TIMEOUT: Second-10\r\n\r\n";
    QByteArray kept;
    int granted = 0;
    QByteArray refused;
    // The clock doesn't move in this loop, so no subscription expires while the host fills up. If
    // 100 were granted without a refusal, `refused` would stay empty and fail the check for 503.
    for (int i = 0; i < 100 && refused.isEmpty(); ++i) {
        // The first one asks for no time and gets 1800 s, so it outlives the 10 s ones that fill
        // the rest.
        const QByteArray answer = exchangeAt(port, i == 0 ? kSubscribe + "\r\n" : shortOne);
        if (answer.startsWith("HTTP/1.1 200")) {
            ++granted;
            if (i == 0)
                kept = headerOf(answer, "SID");
        } else {
            refused = answer;
        }
    }
    QVERIFY2(refused.startsWith("HTTP/1.1 503"), refused.constData());
    // A range instead of the exact limit, so the host's cap can be changed within it without
    // touching the test.
    QVERIFY2(granted >= 16 && granted < 100, qPrintable(QString::number(granted)));

    // Those already granted are renewed; once the short ones ran out, room is made again.
    const QByteArray renewal
        = "SUBSCRIBE /eventing HTTP/1.1\r\nHOST: x\r\nSID: " + kept + "\r\n\r\n";
    // A renewal takes no new place, so it must succeed even while the host is full.
    QVERIFY(exchangeAt(port, renewal).startsWith("HTTP/1.1 200"));
    // From 1000 to 11000, the exact end of the 10 s subscriptions, while the first one has 1800 s
    // from its renewal.
    now += 10 * 1000;
    QVERIFY(exchangeAt(port, shortOne).startsWith("HTTP/1.1 200"));
    // Clearing out the expired ones must leave the first one in place.
    QVERIFY(exchangeAt(port, renewal).startsWith("HTTP/1.1 200"));
}

// The Q_OBJECT class is defined in a .cpp file, so the moc file included below has to come after
// it to supply its meta-object.
TARO_LAN_TEST_MAIN(TestUpnpDeviceHost)
#include "tst_upnpdevicehost.moc"
