/*
 * Finds UPnP devices over SSDP, reads their descriptions over HTTP, and carries actions and event
 * subscriptions to them. Datagrams pass from readDatagrams() through handleSsdp() to announced(),
 * which restarts a known root's expiry timer or begins a fetch. fetchDone() and fetchNext() then
 * take turns until the description and its SCPDs are read, and the finished tree is offered to
 * acceptRootDevice() and signalled online. goOffline() serves a byebye, an expiry and a full
 * device list alike. HTTP requests go out through send(), which limits their time and size. Slots
 * may delete a device or the control point itself, so code that runs on after a signal checks a
 * QPointer first.
 */
#include "upnp/taroupnpcontrolpoint.h"

#include "upnp/taroupnpdescription.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

namespace TaroUpnp {

namespace {

// The group and port that UPnP reserves for SSDP. The HOST line in scan() spells out the same pair
// and must follow a change here.
const QHostAddress kSsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 kSsdpPort = 1900;
// Devices spread their answers over MX seconds; two keeps a scan short.
constexpr int kSearchMx = 2;
// Keeps announcements inside the LAN segment.
constexpr int kMulticastTtl = 2;
// A UDP datagram can't be larger.
constexpr int kMaxDatagram = 65507;
// Announcements without a usable CACHE-CONTROL live as long as the usual 30 minutes; none lives
// longer than a day (and its timer stays in range).
constexpr int kDefaultMaxAge = 1800;
// In milliseconds a day is 86,400,000, far below the 2,147,483,647 an int can hold.
constexpr int kMaxMaxAge = 24 * 3600;
// A LAN has one router, or a few: anyone may announce devices, and each one tracked costs
// memory, descriptions, actions and subscriptions.
constexpr int kMaxRootDevices = 16;
// Descriptions read at once; further announcements are looked at when they come again.
constexpr int kMaxFetches = 16;
// Bounds of what a LAN device may send us: real descriptions and SCPDs are a few kilobytes,
// action answers and event messages smaller still.
constexpr qint64 kMaxDescriptionBytes = 256 * 1024;
constexpr qint64 kMaxScpdBytes = 256 * 1024;
constexpr qint64 kMaxSoapBytes = 64 * 1024;
constexpr int kMaxNotifyHeadBytes = 8 * 1024;
constexpr int kMaxNotifyBodyBytes = 64 * 1024;
// A device reads a whole tree; more services than this is no router.
constexpr int kMaxServicesPerTree = 64;
// Subscriptions last 30 minutes and are renewed at half time, but never more often than this.
constexpr int kSubscriptionSeconds = 1800;
constexpr int kMinRenewalSeconds = 1;

// Set on a reply before it is aborted, because the reply's own error would only say that it was
// cancelled.
const char *const kTimedOutProperty = "taroTimedOut";

// Drops an exchange whose owner goes first; its finished signal must not reach the owner.
void dropReply(QNetworkReply *reply)
{
    if (!reply)
        return;
    // abort() emits finished itself, so the connections have to be cut first. deleteLater() is
    // needed because a fetch or subscription can be dropped from inside a signal of this very
    // reply.
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
}
const char *const kTooLargeProperty = "taroTooLarge";

// Start line and headers of a message in HTTP form. The event listener uses it too, for the heads
// of NOTIFY messages that come over TCP.
struct SsdpMessage
{
    QByteArray startLine;
    QHash<QByteArray, QString> headers; // names upper-cased
};

// Lines are split at the line feed and trimmed, so CRLF and bare LF both work. The first empty
// line ends the headers, a line without a name before its colon is skipped, and a repeated header
// keeps its last value. Only the first colon separates: "ST: uuid:x" gives the name "ST" and the
// value "uuid:x".
bool parseSsdp(const QByteArray &datagram, SsdpMessage *out)
{
    const QList<QByteArray> lines = datagram.split('\n');
    if (lines.isEmpty())
        return false;
    out->startLine = lines.first().trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        out->headers.insert(
            line.left(colon).trimmed().toUpper(), QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    return true;
}

// Zero stands for a missing, unreadable or overflowing value, and the caller then uses its
// default. "max-age = 1800" gives 1800, while a number of twelve digits fails toInt() and gives 0.
int maxAgeOf(const QString &cacheControl)
{
    static const QRegularExpression pattern(
        QStringLiteral("max-age\\s*=\\s*(\\d+)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(cacheControl);
    if (!match.hasMatch())
        return 0;
    bool ok = false;
    const int seconds = match.captured(1).toInt(&ok);
    return ok ? seconds : 0;
}

QString contextOf(const ClientAction *action)
{
    return QStringLiteral("%1 on %2")
        .arg(action->name(), action->parentService()->info().controlUrl.toString());
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    default:
        return "Error";
    }
}

} // namespace

// One local address with its sockets. Signal handlers hold a raw pointer to it, so it must stay
// where it is until quit() destroys it together with those sockets.
struct ControlPoint::Interface
{
    QHostAddress address;
    int prefixLength = 24;
    QNetworkInterface netInterface;
    QUdpSocket multicast; // NOTIFY announcements on the group
    QUdpSocket unicast; // our searches, and the answers to them
    QTcpServer events; // event messages of our subscriptions
};

// The reading of one device: first the description, then its SCPDs one after another, with one
// reply under way at a time. m_fetches owns it. The finished handlers capture a raw pointer, which
// works because the destructor disconnects the reply.
struct ControlPoint::Fetch
{
    Udn udn;
    QUrl location;
    int maxAge = kDefaultMaxAge;
    // Tells fetchDone() whether the body that arrived is the description or an SCPD.
    bool described = false;
    DeviceDescription description;
    QList<ServiceInfo> services; // of the whole tree, in reading order
    QHash<QUrl, Scpd> scpds;
    // Index into services of the SCPD being read or due next.
    int next = 0;
    QPointer<QNetworkReply> reply;

    ~Fetch() { dropReply(reply); }
};

// A subscription to one service. Its sid is empty until the device accepts, and again after a
// failed renewal; sendSubscribe() chooses the kind of request by that. Destroying it stops the
// timer and drops the reply, so neither handler can run with a dangling pointer.
struct ControlPoint::Subscription
{
    QPointer<ClientService> service;
    QString path;
    QString callback;
    QString sid;
    QTimer renewal;
    QPointer<QNetworkReply> reply;

    ~Subscription() { dropReply(reply); }
};

ControlPoint::ControlPoint(const ControlPointConfiguration &configuration, QObject *parent)
    : QObject(parent)
    , m_configuration(configuration)
{
    // Queued connections copy their arguments by registered type; without these two lines
    // valueChanged couldn't be delivered that way.
    qRegisterMetaType<TaroUpnp::StateVariableEvent>();
    qRegisterMetaType<const TaroUpnp::ClientStateVariable *>();
}

ControlPoint::~ControlPoint()
{
    quit();
}

// Opens all addresses or none: the first failure calls quit(), which closes those already open,
// and leaves the reason in m_errorDescription. With no address configured, it takes the IPv4
// addresses of the interfaces that are up and not loopback. A call while started changes nothing
// and returns true.
bool ControlPoint::init()
{
    if (isStarted())
        return true;
    m_errorDescription.clear();
    QList<QHostAddress> addresses = m_configuration.networkAddressesToUse();
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    if (addresses.isEmpty()) {
        for (const QNetworkInterface &netInterface : all) {
            if (!(netInterface.flags() & QNetworkInterface::IsUp)
                || (netInterface.flags() & QNetworkInterface::IsLoopBack))
                continue;
            for (const QNetworkAddressEntry &entry : netInterface.addressEntries()) {
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                    addresses.append(entry.ip());
            }
        }
    }
    if (addresses.isEmpty()) {
        m_errorDescription = QStringLiteral("no network address to use");
        return false;
    }
    m_network = new QNetworkAccessManager(this);
    // Devices sit on the local network, so a proxy set for the whole application must not come
    // between.
    m_network->setProxy(QNetworkProxy::NoProxy);
    for (const QHostAddress &address : addresses) {
        auto interface = std::make_unique<Interface>();
        interface->address = address;
        for (const QNetworkInterface &netInterface : all) {
            for (const QNetworkAddressEntry &entry : netInterface.addressEntries()) {
                if (entry.ip() == address) {
                    interface->netInterface = netInterface;
                    interface->prefixLength = entry.prefixLength();
                }
            }
        }
        // The chain stops at the first step that fails, and failure names that step. The SSDP port
        // is bound shared because other programs, and our own sockets for further addresses,
        // listen on it too. The search and event sockets ask for port 0 and get a free one.
        QString failure;
        if (!interface->netInterface.isValid())
            failure = QStringLiteral("no interface has the address");
        else if (!interface->multicast.bind(QHostAddress::AnyIPv4, kSsdpPort,
                     QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            failure
                = QStringLiteral("can't bind the SSDP port: ") + interface->multicast.errorString();
        else if (!interface->multicast.joinMulticastGroup(kSsdpGroup, interface->netInterface))
            failure = QStringLiteral("can't join the SSDP group: ")
                + interface->multicast.errorString();
        else if (!interface->unicast.bind(address, 0))
            failure
                = QStringLiteral("can't bind a search socket: ") + interface->unicast.errorString();
        else if (!interface->events.listen(address, 0))
            failure = QStringLiteral("can't listen for events: ") + interface->events.errorString();
        if (!failure.isEmpty()) {
            m_errorDescription = QStringLiteral("%1 (%2)").arg(failure, address.toString());
            log(LogLevel::Critical, m_errorDescription);
            // The interface at hand isn't in m_interfaces yet and goes with its unique_ptr; quit()
            // takes care of the earlier ones and the network manager.
            quit();
            return false;
        }
        // Otherwise the system's default route for multicast would decide where a search leaves,
        // which on a host with several interfaces may be another one.
        interface->unicast.setMulticastInterface(interface->netInterface);
        interface->unicast.setSocketOption(QAbstractSocket::MulticastTtlOption, kMulticastTtl);
        // The unique_ptr is emptied by the move below, but the object it points to stays put, so
        // the handlers can keep this pointer.
        Interface *raw = interface.get();
        connect(&raw->multicast, &QUdpSocket::readyRead, this,
            [this, raw] { readDatagrams(raw, true); });
        connect(&raw->unicast, &QUdpSocket::readyRead, this,
            [this, raw] { readDatagrams(raw, false); });
        connect(&raw->events, &QTcpServer::newConnection, this,
            [this, raw] { acceptEventConnection(raw); });
        m_interfaces.push_back(std::move(interface));
    }
    return true;
}

bool ControlPoint::isStarted() const
{
    return !m_interfaces.empty();
}

// The order matters. Subscriptions and fetches go first, so their replies are aborted while the
// network manager still exists; the devices follow, with the pending action replies they own; the
// manager goes last. rootDeviceOffline isn't emitted here. A second call finds everything empty
// and does nothing.
void ControlPoint::quit()
{
    m_subscriptions.clear();
    m_fetches.clear();
    // m_roots is emptied before the devices are deleted, so code that runs during their
    // destruction doesn't find them through rootDevices().
    const QList<ClientDevice *> roots = m_roots;
    m_roots.clear();
    m_failures.clear();
    qDeleteAll(roots);
    m_interfaces.clear();
    delete m_network;
    m_network = nullptr;
}

QList<ClientDevice *> ControlPoint::rootDevices() const
{
    return m_roots;
}

// Leaves the choice to the configuration's subscribeToEvents(), which fetchNext() asks.
DeviceDiscoveryAction ControlPoint::acceptRootDevice(ClientDevice *)
{
    return AddDevice_SubscribeEventsIfConfigured;
}

bool ControlPoint::acceptResource(const DiscoveryType &, const Endpoint &)
{
    return true;
}

// Sends the search count times on each interface, so two interfaces and a count of 3 make six
// datagrams. True means that at least one left whole; the others' failures are only logged.
// Answers come to the unicast socket because the search is sent from its port.
bool ControlPoint::scan(const DiscoveryType &type, int count)
{
    if (!isStarted() || type.kind() == DiscoveryType::Undefined || count < 1)
        return false;
    const QByteArray search = QByteArrayLiteral("M-SEARCH * HTTP/1.1\r\n")
        + "HOST: 239.255.255.250:1900\r\n" + "MAN: \"ssdp:discover\"\r\n"
        + "MX: " + QByteArray::number(kSearchMx) + "\r\n" + "ST: " + type.toString().toUtf8()
        + "\r\n" + "USER-AGENT: Linux/1 UPnP/1.0 Plume/1\r\n\r\n";
    bool sent = false;
    for (const auto &interface : m_interfaces) {
        for (int i = 0; i < count; ++i) {
            if (interface->unicast.writeDatagram(search, kSsdpGroup, kSsdpPort) == search.size())
                sent = true;
            else
                log(LogLevel::Warning,
                    QStringLiteral("M-SEARCH on %1 failed: %2")
                        .arg(interface->address.toString(), interface->unicast.errorString()));
        }
    }
    return sent;
}

void ControlPoint::readDatagrams(Interface *interface, bool multicast)
{
    QUdpSocket &socket = multicast ? interface->multicast : interface->unicast;
    const QPointer<ControlPoint> self(this);
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram(kMaxDatagram);
        if (!datagram.isValid())
            break;
        QHostAddress sender = datagram.senderAddress();
        bool ok = false;
        // An IPv4 sender may be given in its IPv4-mapped IPv6 form. The plain form makes addresses
        // compare and print alike further on.
        const quint32 v4 = sender.toIPv4Address(&ok);
        if (ok)
            sender = QHostAddress(v4);
        handleSsdp(datagram.data(), Endpoint { sender, quint16(datagram.senderPort()) });
        // A slot may have deleted or stopped this control point.
        if (!self || !isStarted())
            return;
    }
}

// Search answers and announcements take the same path; the type stands in ST for the former and in
// NT for the latter. A message without a valid UDN is dropped, because known devices and running
// fetches are matched by it. The byebye is dealt with before max-age and LOCATION, which it
// needn't carry.
void ControlPoint::handleSsdp(const QByteArray &datagram, const Endpoint &source)
{
    SsdpMessage message;
    if (!parseSsdp(datagram, &message))
        return;
    const bool isAnswer = message.startLine.startsWith("HTTP/1.");
    const bool isNotify = message.startLine.startsWith("NOTIFY ");
    if (!isAnswer && !isNotify)
        return; // searches of other control points
    if (isAnswer && !message.startLine.contains(" 200"))
        return;
    const QString usnText = message.headers.value("USN");
    const QString typeText = message.headers.value(isAnswer ? "ST" : "NT");
    DiscoveryType usn = DiscoveryType::fromText(usnText);
    // A USN that holds only the UDN is joined with the resource from ST or NT: UDN x and type T
    // become x::T, so acceptResource() sees what was announced. With other kinds of type it stays
    // as it is.
    if (usn.kind() == DiscoveryType::SpecificDevice) {
        const DiscoveryType named = DiscoveryType::fromText(typeText);
        if (named.kind() == DiscoveryType::Resource)
            usn = DiscoveryType::fromText(usn.udn().toString() + QStringLiteral("::") + typeText);
    }
    if (!usn.udn().isValid()) {
        logNonStd(QStringLiteral("SSDP message from %1 without a usable USN \"%2\"")
                      .arg(source.address.toString(), usnText));
        return;
    }
    if (isNotify && message.headers.value("NTS") == QLatin1String("ssdp:byebye")) {
        // knownRoot() looks through whole trees, so a byebye for an embedded device takes its root
        // offline as well.
        if (ClientDevice *root = knownRoot(usn.udn()))
            goOffline(root);
        return;
    }
    // Drops other notifications, ssdp:update for one. Search answers have no NTS and go on.
    if (isNotify && message.headers.value("NTS") != QLatin1String("ssdp:alive"))
        return;
    // A message without the header ends up with 1800 seconds, and one that claims 604800 is cut to
    // 86400 by the std::min below.
    int maxAge = maxAgeOf(message.headers.value("CACHE-CONTROL"));
    if (maxAge <= 0) {
        logNonStd(
            QStringLiteral("SSDP message from %1 without max-age").arg(source.address.toString()));
        maxAge = kDefaultMaxAge;
    }
    announced(usn, QUrl(message.headers.value("LOCATION")), std::min(maxAge, kMaxMaxAge), source);
}

// Finds the root whose tree holds the UDN at whatever depth, so an embedded device counts as known
// once its root is.
ClientDevice *ControlPoint::knownRoot(const Udn &udn) const
{
    for (ClientDevice *root : m_roots) {
        if (root->findDevice(udn))
            return root;
    }
    return nullptr;
}

// For a known device only the expiry timer is restarted, and neither acceptResource() nor the
// LOCATION is looked at. An unknown one has to pass the checks in turn before its description is
// requested, and with the fetch list full it is dropped without a log entry.
void ControlPoint::announced(
    const DiscoveryType &usn, const QUrl &location, int maxAge, const Endpoint &source)
{
    if (ClientDevice *root = knownRoot(usn.udn())) {
        // fetchNext() made this timer as a direct child of the root and gave it the name. start()
        // on a running timer begins anew, now with the latest max-age.
        if (auto *expiry
            = root->findChild<QTimer *>(QStringLiteral("expiry"), Qt::FindDirectChildrenOnly))
            expiry->start(maxAge * 1000);
        return;
    }
    if (!acceptResource(usn, source))
        return;
    // Only plain http is taken up. sameOrigin() builds on that when it assumes port 80 for a URL
    // that names none.
    if (!location.isValid() || location.scheme() != QLatin1String("http")
        || location.host().isEmpty()) {
        logNonStd(
            QStringLiteral("announcement of %1 without a usable LOCATION").arg(usn.toString()));
        return;
    }
    // One device announces itself several times, once for each device and service in it. Embedded
    // devices have UDNs of their own but share the LOCATION, so both are compared; otherwise the
    // same description would be read several times over.
    for (const auto &fetch : m_fetches) {
        if (fetch->udn == usn.udn() || fetch->location == location)
            return;
    }
    if (int(m_fetches.size()) >= kMaxFetches)
        return;
    auto fetch = std::make_unique<Fetch>();
    fetch->udn = usn.udn();
    fetch->location = location;
    fetch->maxAge = maxAge;
    Fetch *raw = fetch.get();
    m_fetches.push_back(std::move(fetch));
    raw->reply = send(QNetworkRequest(location), "GET", QByteArray(), kMaxDescriptionBytes);
    connect(raw->reply, &QNetworkReply::finished, this, [this, raw] { fetchDone(raw); });
}

// Starts a request and limits its time and size; connecting to finished is left to the caller.
// When a limit is hit, the reply is marked with a property and aborted, which brings finished as
// well, and failureOf() then tells the cause. The body is sent with POST only.
QNetworkReply *ControlPoint::send(
    const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body, qint64 maxBytes)
{
    QNetworkRequest bounded = request;
    // Redirects aren't followed. A redirect could lead to another host after sameOrigin() has
    // checked the URL, so the caller gets the answer as it came.
    bounded.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (verb == "GET")
        reply = m_network->get(bounded);
    else if (verb == "POST")
        reply = m_network->post(bounded, body);
    else
        reply = m_network->sendCustomRequest(bounded, verb);
    // One deadline for the whole exchange: a peer that trickles bytes must not hold it open.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        // The mark has to be there before abort(), because finished is emitted from within that
        // call and its handler reads the property.
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    });
    deadline->start(m_configuration.exchangeTimeout());
    // The limit itself is still allowed: with maxBytes at 65536, that many bytes pass and 65537
    // abort. The property check keeps later signals from aborting again.
    auto tooLarge = [reply, maxBytes](qint64 received) {
        if (received > maxBytes && !reply->property(kTooLargeProperty).toBool()) {
            reply->setProperty(kTooLargeProperty, true);
            reply->abort();
        }
    };
    // A declared length over the limit ends the exchange before the body has been taken in.
    // downloadProgress below catches answers that declare no length.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            tooLarge(length.toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, reply,
        [tooLarge](qint64 received, qint64) { tooLarge(received); });
    return reply;
}

namespace {

// Why an exchange brought no usable body; empty when it did.
QString failureOf(QNetworkReply *reply, int timeoutMs)
{
    // Reports only the two limits set by send(); callers look at the network error or the HTTP
    // status themselves.
    if (reply->property(kTimedOutProperty).toBool())
        return QStringLiteral("no answer within %1 ms").arg(timeoutMs);
    if (reply->property(kTooLargeProperty).toBool())
        return QStringLiteral("answer too large");
    return QString();
}

// Whether the URL lies on the host and port the description came from. A device that sends us
// elsewhere would make us post or subscribe to any host, ourselves included.
bool sameOrigin(const QUrl &url, const QUrl &location)
{
    // A URL without a port and one with :80 count as the same.
    if (url.scheme() != location.scheme() || url.port(80) != location.port(80))
        return false;
    const QHostAddress host(url.host());
    // If either host is a literal address, both are compared as addresses, so the way they are
    // written doesn't matter. A name against an address doesn't match, as nothing is looked up
    // here. Two names are compared as text, ignoring case.
    const QHostAddress origin(location.host());
    if (!host.isNull() || !origin.isNull())
        return host.isEqual(origin, QHostAddress::ConvertV4MappedToIPv4);
    return url.host().compare(location.host(), Qt::CaseInsensitive) == 0;
}

// The first URL of the services that lies elsewhere than the description; empty when none.
QString strayUrl(const QList<ServiceInfo> &services, const QUrl &location)
{
    for (const ServiceInfo &service : services) {
        for (const QUrl &url : { service.scpdUrl, service.controlUrl, service.eventSubUrl }) {
            // An empty URL isn't stray; a service without events has no eventSubUrl, for example.
            if (!url.isEmpty() && !sameOrigin(url, location))
                return url.toString();
        }
    }
    return QString();
}

// A device's own services come before those of its embedded devices; fetchNext() reads the SCPDs
// in this order.
void collectServices(const DeviceDescription &device, QList<ServiceInfo> *out)
{
    out->append(device.services);
    for (const DeviceDescription &embedded : device.embedded)
        collectServices(embedded, out);
}

// Builds the tree from the top down, with each node a child of the one above, so deleting the root
// frees it all. Embedded devices get an empty location list because ClientDevice::locations() asks
// the root.
ClientDevice *buildDevice(const DeviceDescription &description, const QHash<QUrl, Scpd> &scpds,
    const QList<QUrl> &locations, QObject *parent)
{
    auto *device = new ClientDevice(description.info, locations, parent);
    for (const ServiceInfo &info : description.services) {
        auto *service = new ClientService(info, device);
        // Services that share an SCPD URL find the same entry, but each gets action and variable
        // objects of its own.
        const Scpd scpd = scpds.value(info.scpdUrl);
        for (const ScpdVariable &variable : scpd.variables)
            service->addStateVariable(new ClientStateVariable(
                variable.name, variable.dataType, variable.evented, service));
        for (const ScpdAction &action : scpd.actions)
            service->addAction(new ClientAction(action.name, ActionArguments(action.inputs),
                ActionArguments(action.outputs), service));
        device->addService(service);
    }
    for (const DeviceDescription &embedded : description.embedded)
        device->addEmbeddedDevice(buildDevice(embedded, scpds, QList<QUrl>(), device));
    return device;
}

} // namespace

// Handles both kinds of body. Each way out either drops the fetch, after which the pointer must
// not be used, or goes on to fetchNext().
void ControlPoint::fetchDone(Fetch *fetch)
{
    QNetworkReply *reply = fetch->reply;
    // We are inside the reply's own finished signal, so it can't be deleted at once. If
    // dropFetch() then asks for its deletion a second time, nothing more happens.
    reply->deleteLater();
    const bool isDescription = !fetch->described;
    const QUrl url = reply->url();
    QString failure = failureOf(reply, m_configuration.exchangeTimeout());
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    if (!failure.isEmpty()) {
        dropFetch(fetch, QStringLiteral("%1: %2").arg(url.toString(), failure));
        return;
    }
    const QByteArray body = reply->readAll();
    QString error;
    if (isDescription) {
        if (!parseDeviceDescription(body, fetch->location, &fetch->description, &error)) {
            dropFetch(fetch, QStringLiteral("%1: %2").arg(url.toString(), error));
            return;
        }
        fetch->described = true;
        collectServices(fetch->description, &fetch->services);
        // Counts the services of all embedded devices too: 64 pass and 65 don't. It is checked
        // before the first SCPD is requested.
        if (fetch->services.size() > kMaxServicesPerTree) {
            dropFetch(fetch, QStringLiteral("%1: too many services").arg(url.toString()));
            return;
        }
        // One check covers the SCPD, control and event URLs of the whole tree, so the later
        // requests, actions and subscriptions needn't repeat it.
        const QString stray = strayUrl(fetch->services, fetch->location);
        if (!stray.isEmpty()) {
            dropFetch(
                fetch, QStringLiteral("%1 lies outside the host of its description").arg(stray));
            return;
        }
        // The announcement may have named a different UDN than the description does, so only now
        // can a root that is already tracked be recognised. The empty reason keeps this duplicate
        // out of the log.
        if (knownRoot(fetch->description.info.udn)) {
            dropFetch(fetch, QString());
            return;
        }
    } else {
        Scpd scpd;
        if (!parseScpd(body, &scpd, &error)) {
            dropFetch(fetch, QStringLiteral("%1: %2").arg(url.toString(), error));
            return;
        }
        // next still points to the service whose SCPD was requested, so its URL is the key
        // buildDevice() will look up.
        fetch->scpds.insert(fetch->services.at(fetch->next).scpdUrl, scpd);
        ++fetch->next;
    }
    fetchNext(fetch);
}

void ControlPoint::fetchNext(Fetch *fetch)
{
    // Passes over SCPDs already read: for services with the URLs A, B, A two requests are enough,
    // as the third finds A in the hash.
    while (fetch->next < fetch->services.size()
        && fetch->scpds.contains(fetch->services.at(fetch->next).scpdUrl))
        ++fetch->next;
    if (fetch->next < fetch->services.size()) {
        fetch->reply = send(QNetworkRequest(fetch->services.at(fetch->next).scpdUrl), "GET",
            QByteArray(), kMaxScpdBytes);
        connect(fetch->reply, &QNetworkReply::finished, this, [this, fetch] { fetchDone(fetch); });
        return;
    }
    // The tree is built only once everything has been read, so acceptRootDevice() and the slots
    // see a complete device.
    ClientDevice *root = buildDevice(fetch->description, fetch->scpds, { fetch->location }, this);
    // Copied out because dropFetch() destroys the fetch on the next line.
    const int maxAge = fetch->maxAge;
    dropFetch(fetch, QString());
    // The device isn't in m_roots yet and has no timer, so a refused one can be deleted outright,
    // without any signal.
    const DeviceDiscoveryAction action = acceptRootDevice(root);
    if (action == IgnoreDevice) {
        delete root;
        return;
    }
    if (m_roots.size() >= kMaxRootDevices) {
        // makeRoom() emits rootDeviceOffline, and a slot may delete this control point in answer.
        const QPointer<ControlPoint> self(this);
        makeRoom(root);
        if (!self)
            return; // the new device went with us
    }
    // As a child of the root the timer goes with the device, and by its name announced() finds it
    // again. goOffline() deletes the device later rather than at once, so the timer survives its
    // own timeout signal.
    auto *expiry = new QTimer(root);
    expiry->setObjectName(QStringLiteral("expiry"));
    expiry->setSingleShot(true);
    connect(expiry, &QTimer::timeout, this, [this, root] {
        log(LogLevel::Information, QStringLiteral("%1 expired").arg(root->info().udn.toString()));
        goOffline(root);
    });
    expiry->start(maxAge * 1000);
    // Added before the signal, so a slot finds the device in rootDevices() and can invoke actions
    // whose outcome noteExchange() records.
    m_roots.append(root);
    log(LogLevel::Information,
        QStringLiteral("device %1 (%2) online")
            .arg(root->info().udn.toString(), root->info().deviceType.toString()));
    const QPointer<ControlPoint> self(this);
    Q_EMIT rootDeviceOnline(root);
    if (!self)
        return;
    // A slot may have stopped the control point or otherwise removed the device, so root may be
    // dangling here; contains() compares pointers without following them.
    const bool subscribe = action == AddDevice_SubscribeAllEvents
        || (action == AddDevice_SubscribeEventsIfConfigured && m_configuration.subscribeToEvents());
    if (subscribe && m_roots.contains(root)) {
        // Walks the tree level by level. The isEvented() test spares the warning subscribeEvents()
        // logs for a service without events.
        QList<ClientDevice *> devices { root };
        while (!devices.isEmpty()) {
            ClientDevice *device = devices.takeFirst();
            devices.append(device->embeddedDevices());
            for (ClientService *service : device->services()) {
                if (service->isEvented())
                    subscribeEvents(service);
            }
        }
    }
}

// Destroys the fetch and thereby cuts its reply loose, so callers must not touch it afterwards. An
// empty reason means it was completed or found to be a duplicate, and nothing is logged.
void ControlPoint::dropFetch(Fetch *fetch, const QString &why)
{
    if (!why.isEmpty())
        log(LogLevel::Warning,
            QStringLiteral("device at %1 dropped: %2").arg(fetch->location.toString(), why));
    auto found = std::find_if(m_fetches.begin(), m_fetches.end(),
        [fetch](const std::unique_ptr<Fetch> &f) { return f.get() == fetch; });
    if (found != m_fetches.end())
        m_fetches.erase(found);
}

void ControlPoint::makeRoom(ClientDevice *newcomer)
{
    // The device that failed longest ago goes first, else the one tracked longest: a newcomer
    // always gets in, so devices that merely announce themselves can't keep a router out.
    ClientDevice *victim = nullptr;
    for (ClientDevice *root : qAsConst(m_roots)) {
        // Zero means no failure on record, since noteExchange() counts up before it stores. Of two
        // roots with 5 and 3, the one with 3 failed longer ago and goes.
        const quint64 failed = m_failures.value(root);
        if (failed && (!victim || failed < m_failures.value(victim)))
            victim = root;
    }
    const bool failed = victim;
    // New roots are appended, so the first is the one tracked longest; value(0) gives null for an
    // empty list.
    if (!victim)
        victim = m_roots.value(0);
    if (!victim)
        return;
    log(LogLevel::Warning,
        QStringLiteral("device %1 dropped for %2: %3 devices are tracked and it %4")
            .arg(victim->info().udn.toString(), newcomer->info().udn.toString())
            .arg(m_roots.size())
            .arg(failed ? QStringLiteral("failed") : QStringLiteral("is the oldest")));
    goOffline(victim);
}

// Keeps the outcome of a root's latest exchange: a failure stores a growing number that gives the
// order and not the time, and a success wipes it. Embedded devices are booked on their root. Roots
// no longer tracked are ignored, which keeps m_failures free of pointers to devices that left.
void ControlPoint::noteExchange(ClientDevice *device, bool failed)
{
    ClientDevice *root = device ? device->rootDevice() : nullptr;
    if (!root || !m_roots.contains(root))
        return;
    if (failed)
        m_failures.insert(root, ++m_failureCount);
    else
        m_failures.remove(root);
}

void ControlPoint::goOffline(ClientDevice *root)
{
    // A second call for the same device ends here, so rootDeviceOffline is emitted once for it.
    if (!m_roots.removeOne(root))
        return;
    m_failures.remove(root);
    // Done before the signal, while the services still lead to their root. Subscriptions whose
    // service is already gone are cleared out along the way.
    m_subscriptions.erase(std::remove_if(m_subscriptions.begin(), m_subscriptions.end(),
                              [root](const std::unique_ptr<Subscription> &s) {
                                  return !s->service
                                      || s->service->parentDevice()->rootDevice() == root;
                              }),
        m_subscriptions.end());
    log(LogLevel::Information,
        QStringLiteral("device %1 offline").arg(root->info().udn.toString()));
    // A slot may delete the device itself. If it didn't, deletion waits for the event loop,
    // because this call can come from the device's own expiry timer.
    const QPointer<ClientDevice> device(root);
    Q_EMIT rootDeviceOffline(root);
    // Its actions' answers still pending are dropped with it.
    if (device)
        device->deleteLater();
}

// Sends the declared inputs in their declared order, whatever the caller's order was; an input the
// action doesn't declare isn't sent. False comes back only when there is no network manager. Later
// failures, a timeout included, reach the callback as an outcome.
bool ControlPoint::invoke(
    ClientAction *action, const ActionArguments &inputs, const ClientAction::Callback &callback)
{
    if (!m_network)
        return false;
    const ServiceInfo service = action->parentService()->info();
    QList<QPair<QString, QString>> values;
    const ActionArguments declared = action->inputArguments();
    for (int i = 0; i < declared.size(); ++i) {
        const ActionArgument &argument = declared.at(i);
        values.append(
            { argument.name(), valueToText(inputs.value(argument.name()), argument.dataType()) });
    }
    QNetworkRequest request(service.controlUrl);
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=\"utf-8\""));
    // The quotes belong to the header's value: service type T and action A are sent as "T#A".
    request.setRawHeader("SOAPACTION",
        '"' + service.serviceType.toString().toUtf8() + '#' + action->name().toUtf8() + '"');
    QNetworkReply *reply = send(request, "POST",
        soapRequest(service.serviceType.toString(), action->name(), values), kMaxSoapBytes);
    // Goes with the action, so a device that leaves takes its pending answers along.
    reply->setParent(action);
    const int timeout = m_configuration.exchangeTimeout();
    // With the action as context the connection ends when the action is destroyed, so the callback
    // isn't run for a device that is gone.
    connect(reply, &QNetworkReply::finished, action, [this, action, reply, callback, timeout] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An exchange cut off by abort() may already be closed, and reading from a closed device
        // only brings a Qt warning.
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        ClientActionOp op;
        QString failure = failureOf(reply, timeout);
        SoapAnswer answer;
        QString error;
        // The order of the tests matters. The two limits come first, because a reply cut off
        // midway may already have an HTTP status. Status 0 means that no HTTP answer came. Only
        // 200 and 500 are parsed, as SOAP sends its faults with 500; a 500 that parses but holds
        // no fault ends in the last branch.
        if (reply->property(kTimedOutProperty).toBool()) {
            op = ClientActionOp(ActionTimedOut, failure, ActionArguments());
        } else if (!failure.isEmpty()) {
            op = ClientActionOp(ActionInvalidResponse, failure, ActionArguments());
        } else if (status == 0) {
            op = ClientActionOp(ActionCommunicationsError, reply->errorString(), ActionArguments());
        } else if ((status == 200 || status == 500)
            && !parseSoapAnswer(body, action->name(), &answer, &error)) {
            op = ClientActionOp(ActionInvalidResponse, error, ActionArguments());
        } else if (status == 200 && !answer.isFault) {
            // Starts from the declared outputs, so names, types and order come from the SCPD and
            // the answer only fills in values. Undeclared values are ignored, the last of a
            // repeated name stays, and a missing one is logged without failing the call.
            ActionArguments outputs = action->outputArguments();
            for (int i = 0; i < outputs.size(); ++i) {
                const ActionArgument declaredOutput = outputs.at(i);
                bool found = false;
                for (const auto &value : answer.values) {
                    if (value.first == declaredOutput.name()) {
                        outputs.setValue(
                            value.first, textToValue(value.second, declaredOutput.dataType()));
                        found = true;
                    }
                }
                if (!found)
                    logNonStd(QStringLiteral("%1: answer without %2")
                                  .arg(contextOf(action), declaredOutput.name()));
            }
            op = ClientActionOp(ActionSuccess, QString(), outputs);
        } else if (answer.isFault) {
            op = ClientActionOp(answer.errorCode, answer.errorDescription, ActionArguments());
        } else {
            op = ClientActionOp(ActionCommunicationsError,
                QStringLiteral("HTTP status %1").arg(status), ActionArguments());
        }
        // A device's own error answer is an answer; silence or garbage is a failure.
        const int result = op.returnValue();
        // Booked before the callback runs, since the callback may take the device away.
        noteExchange(action->parentService()->parentDevice(),
            result == ActionTimedOut || result == ActionInvalidResponse
                || result == ActionCommunicationsError);
        if (op.returnValue() != ActionSuccess)
            log(LogLevel::Warning,
                QStringLiteral("%1 failed: %2 %3")
                    .arg(contextOf(action))
                    .arg(op.returnValue())
                    .arg(op.errorDescription()));
        // Kept as the last step, because the callback may delete the action or the control point.
        callback(action, op);
    });
    return true;
}

// Picks the address the device can most likely reach for its event messages: the first one whose
// subnet holds the device. With a prefix length of 24 the first three bytes have to agree. A host
// name, or a host in no subnet of ours, gets the first interface.
ControlPoint::Interface *ControlPoint::interfaceFor(const QUrl &location) const
{
    if (m_interfaces.empty())
        return nullptr;
    const QHostAddress host(location.host());
    for (const auto &interface : m_interfaces) {
        if (!host.isNull() && host.isInSubnet(interface->address, interface->prefixLength))
            return interface.get();
    }
    return m_interfaces.front().get();
}

// True means that a subscription exists or has been requested, not that the device has accepted
// it. Asking again for the same service sends nothing.
bool ControlPoint::subscribeEvents(ClientService *service)
{
    if (!service || !m_network || !service->isEvented()) {
        if (service)
            log(LogLevel::Warning,
                QStringLiteral("%1 has no events to subscribe to").arg(service->info().serviceId));
        return false;
    }
    for (const auto &subscription : m_subscriptions) {
        if (subscription->service == service)
            return true;
    }
    const QList<QUrl> locations = service->parentDevice()->locations();
    Interface *interface = interfaceFor(locations.value(0));
    if (!interface)
        return false;
    auto subscription = std::make_unique<Subscription>();
    subscription->service = service;
    // Each subscription has a path of its own, which handleNotify() checks along with the SID.
    subscription->path = QStringLiteral("/evt/%1").arg(m_nextEventPath++);
    // The angle brackets are part of the CALLBACK header's syntax.
    subscription->callback = QStringLiteral("<http://%1:%2%3>")
                                 .arg(interface->address.toString())
                                 .arg(interface->events.serverPort())
                                 .arg(subscription->path);
    subscription->renewal.setSingleShot(true);
    Subscription *raw = subscription.get();
    connect(&raw->renewal, &QTimer::timeout, this, [this, raw] { sendSubscribe(raw); });
    // Stored before the request goes out, since the handler in sendSubscribe() looks for it in
    // m_subscriptions when the device refuses.
    m_subscriptions.push_back(std::move(subscription));
    sendSubscribe(raw);
    return true;
}

// Serves both the first subscription and the renewals, which the timer triggers. UPnP wants
// CALLBACK and NT in the first and the SID in a renewal, and not both together.
void ControlPoint::sendSubscribe(Subscription *subscription)
{
    if (!subscription->service)
        return;
    QNetworkRequest request(subscription->service->info().eventSubUrl);
    if (subscription->sid.isEmpty()) {
        request.setRawHeader("CALLBACK", subscription->callback.toUtf8());
        request.setRawHeader("NT", "upnp:event");
    } else {
        request.setRawHeader("SID", subscription->sid.toUtf8());
    }
    request.setRawHeader("TIMEOUT", "Second-" + QByteArray::number(kSubscriptionSeconds));
    QNetworkReply *reply = send(request, "SUBSCRIBE", QByteArray(), kMaxSoapBytes);
    // Kept so that ~Subscription can drop the reply; the handler below captures the raw pointer
    // and must not outlive it.
    subscription->reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, subscription, reply] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString sid = QString::fromUtf8(reply->rawHeader("SID")).trimmed();
        // Read before sid is cleared or replaced below.
        const bool renewing = !subscription->sid.isEmpty();
        const QString where = subscription->service
            ? subscription->service->info().eventSubUrl.toString()
            : QString();
        // A 200 without a SID counts as a failure, because such a subscription could be neither
        // renewed nor matched to its events.
        if (subscription->service)
            noteExchange(subscription->service->parentDevice(), status != 200 || sid.isEmpty());
        if (status != 200 || sid.isEmpty()) {
            QString failure = failureOf(reply, m_configuration.exchangeTimeout());
            if (failure.isEmpty())
                failure
                    = status ? QStringLiteral("HTTP status %1").arg(status) : reply->errorString();
            log(LogLevel::Warning,
                QStringLiteral("%1 %2 failed: %3")
                    .arg(
                        renewing ? QStringLiteral("renewal at") : QStringLiteral("subscription at"),
                        where, failure));
            if (renewing) {
                // The device forgot us (a restart, say): subscribe afresh after a while.
                subscription->sid.clear();
                // That is 900,000 ms, or 15 minutes. With sid empty, the next run sends a full
                // subscription instead of a renewal.
                subscription->renewal.start(kSubscriptionSeconds / 2 * 1000);
            } else {
                // A first subscription that fails isn't tried again. The erase destroys the
                // subscription, so nothing after this point may use it.
                m_subscriptions.erase(std::remove_if(m_subscriptions.begin(), m_subscriptions.end(),
                                          [subscription](const std::unique_ptr<Subscription> &s) {
                                              return s.get() == subscription;
                                          }),
                    m_subscriptions.end());
            }
            return;
        }
        // Taken over on renewals too, so events are matched against the SID the device gave last.
        subscription->sid = sid;
        int seconds = kSubscriptionSeconds;
        // "Second-300" gives 300 from the text after the seventh character. "Second-infinite"
        // isn't a number and leaves the 1800 we asked for.
        const QString timeout = QString::fromUtf8(reply->rawHeader("TIMEOUT")).trimmed();
        if (timeout.startsWith(QLatin1String("Second-"), Qt::CaseInsensitive)) {
            bool ok = false;
            const int granted = timeout.mid(7).toInt(&ok);
            if (ok && granted > 0)
                seconds = granted;
        }
        // 300 seconds granted means a renewal after 150. A grant of 1 would halve to 0 and make
        // the timer fire without pause, so it is raised to 1.
        subscription->renewal.start(std::max(seconds / 2, kMinRenewalSeconds) * 1000);
        log(LogLevel::Information,
            QStringLiteral("subscribed to %1 as %2 for %3 s").arg(where, sid).arg(seconds));
    });
}

// Each connection brings one message, gets one answer and is closed. A message may arrive in
// pieces, so the bytes so far and the fact of having answered are kept as properties of the socket
// between two readyRead signals.
void ControlPoint::acceptEventConnection(Interface *interface)
{
    while (QTcpSocket *socket = interface->events.nextPendingConnection()) {
        // Until now the server was its parent. From here on it goes with the deadline, on
        // disconnection or with this control point.
        socket->setParent(this);
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QObject::deleteLater);
        // Covers the whole connection and isn't restarted by incoming bytes, so a slow sender
        // can't keep it open.
        deadline->start(m_configuration.exchangeTimeout());
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // handleNotify() changes state variables, and a slot may then delete the control point
            // and this socket with it.
            const QPointer<QTcpSocket> guard(socket);
            if (socket->property("answered").toBool()) {
                socket->readAll();
                return;
            }
            QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
            // Zero means that the message isn't complete yet: the buffer is stored and the next
            // readyRead goes on from it.
            int status = 0;
            const int headEnd = buffer.indexOf("\r\n\r\n");
            QByteArray head;
            QByteArray body;
            if (headEnd < 0) {
                if (buffer.size() > kMaxNotifyHeadBytes)
                    status = 400;
            } else {
                head = buffer.left(headEnd);
                body = buffer.mid(headEnd + 4);
                SsdpMessage message;
                parseSsdp(head, &message);
                bool ok = false;
                // A missing header fails toInt() just as a garbled one does, and both are answered
                // with 411.
                const int length = message.headers.value("CONTENT-LENGTH").toInt(&ok);
                if (!ok || length < 0)
                    status = 411;
                else if (length > kMaxNotifyBodyBytes)
                    status = 413;
                else if (body.size() >= length)
                    handleNotify(head, body.left(length), &status);
            }
            if (!guard)
                return;
            if (status == 0) {
                socket->setProperty("buffer", buffer);
                return;
            }
            socket->setProperty("answered", true);
            socket->setProperty("buffer", QByteArray());
            socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // Closes only after the answer has been written out; the disconnected signal then
            // deletes the socket.
            socket->disconnectFromHost();
        });
    }
}

// Checks an event message and applies its values, leaving the HTTP status for the answer in
// *status. Malformed messages get 400, and those that fit no current subscription get 412.
void ControlPoint::handleNotify(const QByteArray &head, const QByteArray &body, int *status)
{
    SsdpMessage message;
    parseSsdp(head, &message);
    const QList<QByteArray> request = message.startLine.split(' ');
    // The request line must have exactly three parts, as in "NOTIFY /evt/3 HTTP/1.1".
    if (request.size() != 3 || request.at(0) != "NOTIFY") {
        *status = 400;
        return;
    }
    const QString nt = message.headers.value("NT");
    const QString nts = message.headers.value("NTS");
    const QString sid = message.headers.value("SID");
    if (nt.isEmpty() || nts.isEmpty()) {
        *status = 400;
        return;
    }
    Subscription *subscription = nullptr;
    for (const auto &s : m_subscriptions) {
        // The SID and the path both have to match. An empty SID is ruled out because a
        // subscription still waiting for its answer has an empty one too and would match.
        if (!sid.isEmpty() && s->sid == sid && s->path == QString::fromUtf8(request.at(1)))
            subscription = s.get();
    }
    if (!subscription || !subscription->service || nt != QLatin1String("upnp:event")
        || nts != QLatin1String("upnp:propchange")) {
        *status = 412;
        return;
    }
    QList<QPair<QString, QString>> values;
    QString error;
    if (!parsePropertySet(body, &values, &error)) {
        logNonStd(QStringLiteral("event for %1: %2").arg(sid, error));
        *status = 400;
        return;
    }
    *status = 200;
    // The status is already set, since the loop may return early. A slot on valueChanged can take
    // the device offline and destroy the subscription, so the service is held in a QPointer of its
    // own and checked before each value.
    QPointer<ClientService> service = subscription->service;
    for (const auto &value : values) {
        if (!service)
            return;
        // An unknown name gives null and is only logged; the other values of the message are still
        // applied.
        ClientStateVariable *variable = service->stateVariables().value(value.first);
        if (variable)
            variable->setValueFromEvent(value.second);
        else
            logNonStd(QStringLiteral("event for %1 names no variable %2").arg(sid, value.first));
    }
}

} // namespace TaroUpnp
