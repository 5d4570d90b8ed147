/*
 * Serves one UPnP device with one service: it answers HTTP requests for the two documents, for
 * control and for subscriptions, and makes the device known over SSDP. init() checks the
 * configuration, parses the documents, has the model objects made and opens the sockets, in that
 * order; only then does it announce. After that all work starts from socket and timer signals. A
 * request runs from readHttp() through answer() to control() or subscribe(), and a search from
 * readSearches() through a delay to sendSearchAnswer(). Destroying a started host sends the
 * goodbye messages.
 */
#include "upnp/taroupnpdevicehost.h"

#include "upnp/taroupnpdescription.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QXmlStreamReader>

namespace TaroUpnp {

namespace {

const QHostAddress kSsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 kSsdpPort = 1900;
// Requests come from anyone on the LAN: a description fetch or a GetInfo call is small.
constexpr int kMaxHeaderBytes = 8 * 1024;
// Compared with the declared Content-Length, so a body that is too large is refused before it is
// collected.
constexpr int kMaxBodyBytes = 64 * 1024;
// Covers the whole connection: the timer starts when it is accepted and is not restarted by
// incoming data, so a client sending byte by byte is cut off too.
constexpr int kRequestTimeoutMs = 10000;
// A control point's MX may be large; we answer within 5 s at most (the UPnP ceiling).
constexpr int kMaxMxSeconds = 5;
// Longest subscription granted; a shorter one asked for is granted as asked.
constexpr int kSubscriptionSeconds = 1800;
// Nothing is evented, so a subscriber only takes room: a LAN has a handful of control points,
// and SUBSCRIBEs from anyone must not grow the daemon without end.
constexpr int kMaxSubscriptions = 64;
// Sent in HTTP responses, NOTIFY messages and search answers alike.
const char *const kServerHeader = "Linux/1.0 UPnP/1.0 PlumeDaemon/1.0";

// The code goes out unchanged as the UPnP errorCode. The description is escaped because it is
// placed straight into the XML.
QByteArray soapFault(int code, const QString &description)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                      "<s:Body><s:Fault><faultcode>s:Client</faultcode>"
                      "<faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">";
    body += "<errorCode>" + QByteArray::number(code) + "</errorCode>";
    body += "<errorDescription>" + description.toHtmlEscaped().toUtf8() + "</errorDescription>";
    body += "</UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
    return body;
}

// Counterpart of soapFault() for a successful call. The outputs are written in the order of the
// list, each turned into text by its data type, so a boolean goes out as 1 or 0. Values are
// escaped, as an ampersand in one would otherwise break the document.
QByteArray soapAnswer(
    const QString &serviceType, const QString &action, const ActionArguments &outputs)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    body += "<u:" + action.toUtf8() + "Response xmlns:u=\"" + serviceType.toHtmlEscaped().toUtf8()
        + "\">";
    for (int i = 0; i < outputs.size(); ++i) {
        const ActionArgument &argument = outputs.at(i);
        const QByteArray name = argument.name().toUtf8();
        body += "<" + name + ">"
            + valueToText(argument.value(), argument.dataType()).toHtmlEscaped().toUtf8() + "</"
            + name + ">";
    }
    body += "</u:" + action.toUtf8() + "Response></s:Body></s:Envelope>\n";
    return body;
}

// The action element of a SOAP request: its local name and its children's texts.
bool parseSoapRequest(const QByteArray &xml, QString *action, QHash<QString, QString> *values)
{
    QXmlStreamReader reader(xml);
    int depth = 0;
    int actionDepth = -1;
    QString current;
    QString text;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth > 8)
                return false;
            if (depth == 3 && actionDepth < 0) {
                *action = reader.name().toString();
                actionDepth = depth;
            } else if (actionDepth > 0 && depth == actionDepth + 1) {
                current = reader.name().toString();
                text.clear();
            }
        } else if (token == QXmlStreamReader::Characters) {
            // current is set only inside an argument, so the whitespace between elements is
            // dropped. Text is appended because the reader may deliver it in pieces.
            if (!current.isEmpty())
                text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (actionDepth > 0 && depth == actionDepth + 1 && !current.isEmpty()) {
                values->insert(current, text);
                current.clear();
            }
            // Must come after the test above, which compares the depth of the element being
            // closed.
            --depth;
        }
    }
    // The loop also ends on malformed XML, so values may already hold some arguments when this
    // gives false.
    return !reader.hasError() && !action->isEmpty();
}

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// Every response announces that the connection closes, in line with answer(), which handles one
// request per connection. Content-Length is written even for an empty body, so the client need not
// wait for the close to know that it has everything.
QByteArray httpResponse(int status, const QByteArray &reason, const QByteArray &body,
    const QList<QPair<QByteArray, QByteArray>> &extra = {})
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "SERVER: " + QByteArray(kServerHeader) + "\r\n";
    out += "CONNECTION: close\r\n";
    out += "CONTENT-LENGTH: " + QByteArray::number(body.size()) + "\r\n";
    if (!body.isEmpty())
        out += "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
    for (const auto &header : extra)
        out += header.first + ": " + header.second + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

} // namespace

// The members start out with their defaults and the assignment operator then fills them, so the
// two cannot drift apart.
DeviceHostConfiguration::DeviceHostConfiguration(const DeviceHostConfiguration &other)
{
    *this = other;
}

// Written by hand because the creator is owned and has to be cloned. A new member must be added
// here as well, or copies will silently lack it.
DeviceHostConfiguration &DeviceHostConfiguration::operator=(const DeviceHostConfiguration &other)
{
    if (this == &other)
        return *this;
    m_creator.reset(other.m_creator ? other.m_creator->clone() : nullptr);
    m_devices = other.m_devices;
    m_addresses = other.m_addresses;
    m_advertisementCount = other.m_advertisementCount;
    m_maxAge = other.m_maxAge;
    m_delayPicker = other.m_delayPicker;
    m_clock = other.m_clock;
    return *this;
}

// Keeps a clone, so the caller's object may go away after the call.
void DeviceHostConfiguration::setDeviceModelCreator(const DeviceModelCreator &creator)
{
    m_creator.reset(creator.clone());
}

// Holds the state behind DeviceHost and is the parent of its servers, sockets and timers. The
// device object belongs to the DeviceHost instead, and the service object to the device.
class DeviceHostPrivate : public QObject
{
public:
    // One per configured address, so that each network is told a URL it can reach.
    struct Listener
    {
        QHostAddress address;
        QTcpServer *http = nullptr;
        QUdpSocket *ssdp = nullptr; // sends NOTIFY and search answers from this address
        // Address and netmask as found on the interface. If no interface has the address it stays
        // default, with a prefix length of -1, which sendSearchAnswer() checks for.
        QNetworkAddressEntry entry;
    };

    explicit DeviceHostPrivate(DeviceHost *host)
        : m_host(host)
    {
    }

    bool init(const DeviceHostConfiguration &configuration);
    void readHttp(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpRequest &request);
    QByteArray control(const HttpRequest &request, int *status);
    void readSearches();
    void announce(const QByteArray &nts);
    QList<QPair<QByteArray, QByteArray>> targets() const; // NT and USN
    QByteArray location(const Listener &listener) const;
    void sendSearchAnswer(const QHostAddress &to, quint16 port, const QByteArray &st);

    DeviceHost *const m_host;
    // Also marks an init() that failed: DeviceHost::init() refuses to run again while it is not
    // empty.
    QString m_error;
    // Set only when all sockets are up. The destructor relies on it to send goodbyes only for a
    // device that was announced.
    bool m_started = false;
    int m_advertisementCount = 1;
    int m_maxAge = 1800;
    DelayPicker m_delayPicker;
    QByteArray m_description;
    QByteArray m_descriptionPath; // "/<name>"
    QByteArray m_scpd;
    QByteArray m_scpdPath;
    DeviceDescription m_parsed;
    // Guarded pointers: they turn null if the objects are destroyed, but do not own them.
    QPointer<ServerDevice> m_device;
    QPointer<ServerService> m_service;
    // Action name to the function that carries it out. An action in the SCPD without an entry here
    // is answered with Invalid Action.
    ActionInvokes m_invokes;
    Scpd m_scpdParsed;
    QList<Listener> m_listeners;
    QUdpSocket *m_searchSocket = nullptr;
    QTimer *m_renewTimer = nullptr;
    MonotonicClock m_clock;
    QHash<QByteArray, qint64> m_subscriptions; // SID -> when it expires, on m_clock

    // Forgets the subscriptions whose time ran out.
    void expireSubscriptions();
    QByteArray subscribe(const HttpRequest &request);
};

// Returns at the first failure with m_error set, leaving what was made so far to its parent
// objects. The cheap checks of the configuration and the documents come first, so a wrong setup
// opens no port.
bool DeviceHostPrivate::init(const DeviceHostConfiguration &configuration)
{
    if (configuration.devices().size() != 1 || !configuration.deviceModelCreator()) {
        m_error = QStringLiteral("exactly one device and a model creator are needed");
        return false;
    }
    m_advertisementCount = qMax(1, configuration.individualAdvertisementCount());
    // Renewed at half of it: zero would announce without pause.
    m_maxAge = qMax(1, configuration.cacheControlMaxAge());
    m_delayPicker = configuration.searchDelayPicker();
    m_clock = configuration.clock();
    if (!m_clock) {
        // The fallback counts milliseconds from its first use. It is monotonic, so setting the
        // system time neither ends subscriptions early nor prolongs them. The static timer is
        // shared by all hosts in the process, which does no harm as only differences matter.
        m_clock = [] {
            static const QElapsedTimer started = [] {
                QElapsedTimer timer;
                timer.start();
                return timer;
            }();
            return started.elapsed();
        };
    }
    if (!m_delayPicker)
        m_delayPicker = [](int bound) { return int(QRandomGenerator::global()->bounded(bound)); };
    const DeviceConfiguration device = configuration.devices().first();
    const QString name = device.deviceDescriptionName();
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        m_error = QStringLiteral("the device description needs a name without '/'");
        return false;
    }
    m_description = device.deviceDescription();
    // Relative URLs are resolved against a stand-in location and kept as paths.
    const QUrl base(QStringLiteral("http://device.invalid/"));
    if (!parseDeviceDescription(m_description, base, &m_parsed, &m_error))
        return false;
    // targets(), answer() and control() all work with a single service and no embedded devices, so
    // anything else is refused here.
    if (m_parsed.services.size() != 1 || !m_parsed.embedded.isEmpty()) {
        m_error = QStringLiteral("the device must have exactly one service");
        return false;
    }
    ServiceInfo serviceInfo = m_parsed.services.first();
    // The path begins with a slash, which mid(1) drops: "/scpd.xml" gives "scpd.xml". A document
    // in a subdirectory still contains a slash and is refused.
    const QString scpdName = serviceInfo.scpdUrl.path().mid(1);
    if (scpdName.isEmpty() || scpdName.contains(QLatin1Char('/'))) {
        m_error = QStringLiteral("SCPDURL must name a document beside the description");
        return false;
    }
    // The SCPD must also differ in name from the description: both would have the same path, and
    // answer() would then serve the description for either.
    if (scpdName != device.serviceDescriptionName() || scpdName == name) {
        m_error = QStringLiteral("SCPDURL names %1, not the service description").arg(scpdName);
        return false;
    }
    m_scpd = device.serviceDescription();
    if (!parseScpd(m_scpd, &m_scpdParsed, &m_error))
        return false;
    m_descriptionPath = '/' + name.toUtf8();
    m_scpdPath = '/' + scpdName.toUtf8();
    // Only the paths are kept, as the host part was made up: a controlURL of "control" ends up as
    // "/control", which answer() compares with the request line. An empty event URL stays empty.
    for (QUrl *url : { &serviceInfo.scpdUrl, &serviceInfo.controlUrl, &serviceInfo.eventSubUrl })
        *url = url->isEmpty() ? QUrl() : QUrl(url->path());

    DeviceModelCreator *creator = configuration.deviceModelCreator();
    m_device = creator->createDevice(m_parsed.info);
    if (!m_device) {
        m_error = QStringLiteral("no device object made for %1")
                      .arg(m_parsed.info.deviceType.toString());
        return false;
    }
    // From here the host owns the device and destroys it with itself, even if a later step of
    // init() fails.
    m_device->setParent(m_host);
    m_device->m_info = m_parsed.info;
    m_service = creator->createService(serviceInfo, m_parsed.info.deviceType);
    if (!m_service) {
        m_error = QStringLiteral("no service object made for %1")
                      .arg(serviceInfo.serviceType.toString());
        return false;
    }
    m_service->setParent(m_device);
    m_service->m_info = serviceInfo;
    // Called once, after the service has its info, and the table is kept for the life of the host.
    m_invokes = m_service->createActionInvokes();

    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QHostAddress &address : configuration.networkAddressesToUse()) {
        Listener listener;
        listener.address = address;
        listener.http = new QTcpServer(this);
        // Port 0 lets the system pick a free port; location() later reads the actual one from the
        // server.
        if (!listener.http->listen(address, 0)) {
            m_error = QStringLiteral("cannot listen on %1: %2")
                          .arg(address.toString(), listener.http->errorString());
            return false;
        }
        connect(listener.http, &QTcpServer::newConnection, this, [this, server = listener.http] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied.
            while (QTcpSocket *socket = server->nextPendingConnection()) {
                // Moves the socket from the server to this object. The timer below is a child of
                // the socket and goes with it, so it cannot fire for a connection already deleted.
                socket->setParent(this);
                auto *timer = new QTimer(socket);
                timer->setSingleShot(true);
                connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
                // Also reached through the timeout, since abort() emits disconnected for an open
                // connection.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHttp(socket); });
                timer->start(kRequestTimeoutMs);
            }
        });
        // A socket of its own per address, so that NOTIFYs and search answers leave with the
        // address given in their LOCATION.
        listener.ssdp = new QUdpSocket(this);
        if (!listener.ssdp->bind(address, 0)) {
            m_error = QStringLiteral("cannot bind SSDP on %1: %2")
                          .arg(address.toString(), listener.ssdp->errorString());
            return false;
        }
        // Finds the interface that has this address. Multicast is sent through it rather than
        // through the system's default route, and the entry's netmask later decides which
        // searchers this listener answers.
        for (const QNetworkInterface &nic : interfaces) {
            for (const QNetworkAddressEntry &entry : nic.addressEntries()) {
                if (entry.ip() == address) {
                    listener.ssdp->setMulticastInterface(nic);
                    listener.entry = entry;
                }
            }
        }
        m_listeners.append(listener);
    }

    m_searchSocket = new QUdpSocket(this);
    // The port is shared because other UPnP programs on the same machine listen on it too. This
    // socket only receives; answers go out through the listeners.
    if (!m_searchSocket->bind(QHostAddress::AnyIPv4, kSsdpPort,
            QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        m_error
            = QStringLiteral("cannot bind the SSDP port: %1").arg(m_searchSocket->errorString());
        return false;
    }
    // Group membership is per interface, so the group is joined on those that carry one of our
    // addresses and searches from other networks are not picked up.
    for (const QNetworkInterface &nic : interfaces) {
        for (const Listener &listener : qAsConst(m_listeners)) {
            if (nic.addressEntries().contains(listener.entry))
                m_searchSocket->joinMulticastGroup(kSsdpGroup, nic);
        }
    }
    connect(m_searchSocket, &QUdpSocket::readyRead, this, &DeviceHostPrivate::readSearches);

    m_started = true;
    // Needs the listeners and m_service, so it can only come after everything above.
    announce("ssdp:alive");
    // A max-age of 1800 s gives a round every 900000 ms, or 15 minutes, and the minimum of 1 s
    // gives one every 500 ms.
    m_renewTimer = new QTimer(this);
    // Renewed at half the max-age so one lost round does not let caches expire.
    m_renewTimer->start(m_maxAge * 1000 / 2);
    connect(m_renewTimer, &QTimer::timeout, this, [this] { announce("ssdp:alive"); });
    return true;
}

// Runs whenever data arrives. What has come so far is kept in a property of the socket, and each
// call parses it again from the start until headers and body are complete. Then the request is
// answered once.
void DeviceHostPrivate::readHttp(QTcpSocket *socket)
{
    QByteArray buffer = socket->property("taroBuffer").toByteArray();
    buffer += socket->readAll();
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Without a blank line in sight the headers could grow for ever, so the limit is applied
        // while they are still incomplete.
        if (buffer.size() > kMaxHeaderBytes) {
            socket->write(httpResponse(431, "Request Header Fields Too Large", QByteArray()));
            socket->disconnectFromHost();
        } else {
            socket->setProperty("taroBuffer", buffer);
        }
        return;
    }
    // The end of the headers may arrive in the same chunk that goes over the limit, which the
    // check above does not see.
    if (headerEnd > kMaxHeaderBytes) {
        socket->write(httpResponse(431, "Request Header Fields Too Large", QByteArray()));
        socket->disconnectFromHost();
        return;
    }
    HttpRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3) {
        socket->write(httpResponse(400, "Bad Request", QByteArray()));
        socket->disconnectFromHost();
        return;
    }
    request.method = first.at(0);
    request.path = first.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        // Splits at the first colon only, so a HOST value with a port stays whole. Lines without a
        // name are skipped, and a repeated header keeps its last value.
        if (colon > 0)
            request.headers.insert(
                lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    bool ok = true;
    // Without a Content-Length the body counts as empty, so a plain GET is complete at the blank
    // line.
    const int length = request.headers.value("content-length", "0").toInt(&ok);
    if (!ok || length < 0 || length > kMaxBodyBytes) {
        socket->write(httpResponse(413, "Payload Too Large", QByteArray()));
        socket->disconnectFromHost();
        return;
    }
    // The 4 is the blank line's "\r\n\r\n". With the headers ending at 100 and a length of 20, the
    // request is complete at 124 bytes.
    if (buffer.size() - headerEnd - 4 < length) {
        socket->setProperty("taroBuffer", buffer);
        return;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    socket->setProperty("taroBuffer", QByteArray());
    // Later data on this connection must not start a second answer while the first is being sent.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    answer(socket, request);
}

// Builds exactly one response, writes it and closes. Paths are compared literally, and those that
// match no branch, or a document path with another method than GET or HEAD, end in the 404.
void DeviceHostPrivate::answer(QTcpSocket *socket, const HttpRequest &request)
{
    QByteArray response;
    const bool isGet = request.method == "GET" || request.method == "HEAD";
    if (isGet && request.path == m_descriptionPath) {
        response = httpResponse(200, "OK", m_description);
    } else if (isGet && request.path == m_scpdPath) {
        response = httpResponse(200, "OK", m_scpd);
    } else if (request.path == m_service->info().controlUrl.path().toUtf8()) {
        if (request.method != "POST") {
            response = httpResponse(405, "Method Not Allowed", QByteArray());
        } else {
            int status = 200;
            const QByteArray body = control(request, &status);
            // A SOAP fault travels in the body of a 500 response, so the client finds the UPnP
            // error code there.
            response = httpResponse(
                status, status == 200 ? "OK" : "Internal Server Error", body, { { "EXT", "" } });
        }
    } else if (request.path == m_service->info().eventSubUrl.path().toUtf8()) {
        // Nothing is evented: a subscriber gets its SID but is never called back.
        if (request.method == "SUBSCRIBE") {
            response = subscribe(request);
        } else if (request.method == "UNSUBSCRIBE") {
            // Expired entries go first, so cancelling one that has run out gets a 412 like an
            // unknown SID.
            expireSubscriptions();
            response = m_subscriptions.remove(request.headers.value("sid"))
                ? httpResponse(200, "OK", QByteArray())
                : httpResponse(412, "Precondition Failed", QByteArray());
        } else {
            response = httpResponse(405, "Method Not Allowed", QByteArray());
        }
    } else {
        response = httpResponse(404, "Not Found", QByteArray());
    }
    // Cuts the body off after the blank line but leaves Content-Length as it is, so HEAD reports
    // the size a GET would deliver.
    if (request.method == "HEAD") {
        const int end = response.indexOf("\r\n\r\n");
        response.truncate(end + 4);
    }
    socket->write(response);
    // Closes only after the pending bytes have been written; abort() here would lose them.
    socket->disconnectFromHost();
}

// There is no timer for this: old entries are dropped when the next SUBSCRIBE or UNSUBSCRIBE comes
// in. An entry whose time is exactly now counts as expired.
void DeviceHostPrivate::expireSubscriptions()
{
    const qint64 now = m_clock();
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        if (it.value() <= now)
            it = m_subscriptions.erase(it);
        else
            ++it;
    }
}

// Handles both a new subscription and a renewal, told apart by the SID header. Expired entries are
// removed first, so they neither take up room nor can be renewed.
QByteArray DeviceHostPrivate::subscribe(const HttpRequest &request)
{
    expireSubscriptions();
    // "Second-N" grants N seconds up to our longest; "infinite", none or a malformed one
    // grants the longest.
    int seconds = kSubscriptionSeconds;
    const QByteArray timeout = request.headers.value("timeout");
    // The prefix has seven characters, hence mid(7). "Second-300" grants 300 seconds,
    // "Second-9000" is cut to 1800, and "Second-0" gets the longest like a malformed one.
    if (timeout.toLower().startsWith("second-")) {
        bool ok = false;
        const qint64 asked = timeout.mid(7).trimmed().toLongLong(&ok);
        if (ok && asked > 0)
            seconds = int(qMin<qint64>(asked, kSubscriptionSeconds));
    }
    QByteArray sid = request.headers.value("sid");
    if (sid.isEmpty()) {
        if (request.headers.value("nt") != "upnp:event"
            || request.headers.value("callback").isEmpty())
            return httpResponse(412, "Precondition Failed", QByteArray());
        // The limit applies to new subscriptions only; renewals still work when the table is full.
        if (m_subscriptions.size() >= kMaxSubscriptions)
            return httpResponse(503, "Service Unavailable", QByteArray());
        sid = "uuid:" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    } else if (!m_subscriptions.contains(sid)) {
        // Unknown, or its time ran out: the subscriber must subscribe afresh.
        return httpResponse(412, "Precondition Failed", QByteArray());
    }
    // For a renewal this replaces the old deadline. 300 seconds become now plus 300000, as the
    // clock counts in milliseconds.
    m_subscriptions.insert(sid, m_clock() + qint64(seconds) * 1000);
    return httpResponse(200, "OK", QByteArray(),
        { { "SID", sid }, { "TIMEOUT", "Second-" + QByteArray::number(seconds) } });
}

// Checks the request in steps, calls the action and gives back the SOAP body. The status starts at
// 500 so that every early return of a fault carries it, and only a completed call sets 200.
QByteArray DeviceHostPrivate::control(const HttpRequest &request, int *status)
{
    *status = 500;
    const QString serviceType = m_service->info().serviceType.toString();
    QByteArray soapAction = request.headers.value("soapaction");
    // The size check is for a value of a single quote, which both starts and ends with one.
    if (soapAction.startsWith('"') && soapAction.endsWith('"') && soapAction.size() >= 2)
        soapAction = soapAction.mid(1, soapAction.size() - 2);
    // The header reads type#action. A missing '#' gives -1 and one at the start gives 0; both are
    // refused below.
    const int hash = soapAction.indexOf('#');
    const QString actionName = QString::fromUtf8(soapAction.mid(hash + 1));
    if (hash <= 0 || QString::fromUtf8(soapAction.left(hash)) != serviceType)
        return soapFault(ActionInvalidAction, QStringLiteral("Invalid Action"));
    QString bodyAction;
    QHash<QString, QString> values;
    if (!parseSoapRequest(request.body, &bodyAction, &values))
        return soapFault(ActionInvalidArgs, QStringLiteral("Invalid Args"));
    const ScpdAction *action = nullptr;
    for (const ScpdAction &candidate : qAsConst(m_scpdParsed.actions)) {
        if (candidate.name == actionName)
            action = &candidate;
    }
    // The action must be in the SCPD, have a function in the table and be named alike in header
    // and body, so the two cannot ask for different things.
    if (!action || bodyAction != actionName || !m_invokes.contains(actionName))
        return soapFault(ActionInvalidAction, QStringLiteral("Invalid Action"));
    // A copy in SCPD order, whatever the order in the request, so the parsed SCPD stays unchanged
    // between calls. Arguments the SCPD does not list are ignored.
    QVector<ActionArgument> inputs = action->inputs;
    for (ActionArgument &argument : inputs) {
        if (!values.contains(argument.name()))
            return soapFault(ActionInvalidArgs, QStringLiteral("Invalid Args"));
        argument.setValue(textToValue(values.value(argument.name()), argument.dataType()));
    }
    // Starts with the declared outputs, so the action finds their names and types in place and has
    // only to set the values.
    ActionArguments outputs(action->outputs);
    const int result = m_invokes.value(actionName)(ActionArguments(inputs), &outputs);
    // Whatever the action returns other than ActionSuccess becomes the UPnP error code; only the
    // text is chosen here.
    if (result != ActionSuccess) {
        const QString text = result == ActionInvalidArgs ? QStringLiteral("Invalid Args")
            : result == ActionArgumentValueInvalid       ? QStringLiteral("Argument Value Invalid")
                                                         : QStringLiteral("Action Failed");
        return soapFault(result, text);
    }
    *status = 200;
    return soapAnswer(serviceType, actionName, outputs);
}

// The four things the device is announced and found as. The order matters: sendSearchAnswer()
// treats those from index 2 on as types with a version. The USN is the UDN, followed by "::" and
// the target except where the target is the UDN itself.
QList<QPair<QByteArray, QByteArray>> DeviceHostPrivate::targets() const
{
    const QByteArray udn = m_parsed.info.udn.toString().toUtf8();
    const QByteArray device = m_parsed.info.deviceType.toString().toUtf8();
    const QByteArray service = m_service->info().serviceType.toString().toUtf8();
    return { { "upnp:rootdevice", udn + "::upnp:rootdevice" }, { udn, udn },
        { device, udn + "::" + device }, { service, udn + "::" + service } };
}

QByteArray DeviceHostPrivate::location(const Listener &listener) const
{
    return "http://" + listener.address.toString().toUtf8() + ':'
        + QByteArray::number(listener.http->serverPort()) + m_descriptionPath;
}

// Sends one message per listener and target. A goodbye leaves out the cache time, location and
// server lines. With 2 listeners and 3 repeats a round is 2 * 4 * 3 = 24 datagrams.
void DeviceHostPrivate::announce(const QByteArray &nts)
{
    const bool alive = nts == "ssdp:alive";
    for (const Listener &listener : qAsConst(m_listeners)) {
        for (const auto &target : targets()) {
            QByteArray message = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
            if (alive) {
                message += "CACHE-CONTROL: max-age=" + QByteArray::number(m_maxAge) + "\r\n";
                message += "LOCATION: " + location(listener) + "\r\n";
                message += "SERVER: " + QByteArray(kServerHeader) + "\r\n";
            }
            message += "NT: " + target.first + "\r\nNTS: " + nts + "\r\nUSN: " + target.second
                + "\r\n\r\n";
            // Repeated because UDP may lose datagrams without notice.
            for (int i = 0; i < m_advertisementCount; ++i)
                listener.ssdp->writeDatagram(message, kSsdpGroup, kSsdpPort);
        }
    }
}

// Reads all that is waiting, since one readyRead may stand for several datagrams. Whatever is not
// a proper search is dropped without an answer, including the NOTIFYs of other devices that arrive
// on the same group.
void DeviceHostPrivate::readSearches()
{
    while (m_searchSocket->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        QByteArray datagram(int(qMax<qint64>(0, m_searchSocket->pendingDatagramSize())), 0);
        const qint64 size
            = m_searchSocket->readDatagram(datagram.data(), datagram.size(), &from, &port);
        if (size <= 0 || !datagram.startsWith("M-SEARCH * HTTP/1.1"))
            continue;
        datagram.truncate(int(size));
        QHash<QByteArray, QByteArray> headers;
        for (const QByteArray &line : datagram.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        // The quotes are part of the header's value and have to match as well.
        if (headers.value("man") != "\"ssdp:discover\"")
            continue;
        bool ok = false;
        const int mx = headers.value("mx").toInt(&ok);
        if (!ok || mx < 1)
            continue;
        const QByteArray st = headers.value("st");
        // An MX of 3 gives delays from 0 to 2999 ms, and one of 120 is treated as 5. Spreading the
        // answers keeps many devices from replying to the searcher at once.
        const int bound = qMin(mx, kMaxMxSeconds) * 1000;
        // The picker can be supplied by the configuration, so its result is forced into the range.
        // The timer's function copies sender, port and target, as these locals are gone when it
        // runs.
        const int delay = qBound(0, m_delayPicker(bound), bound - 1);
        // Precise at any length: a coarse timer may answer before the delay picked for it.
        QTimer::singleShot(delay, Qt::PreciseTimer, this,
            [this, from, port, st] { sendSearchAnswer(from, port, st); });
    }
}

void DeviceHostPrivate::sendSearchAnswer(const QHostAddress &to, quint16 port, const QByteArray &st)
{
    if (m_listeners.isEmpty())
        return;
    // Used when the searcher is in none of our subnets; first() needs the list to be non-empty. If
    // several listeners fit, the last one is taken.
    const Listener *listener = &m_listeners.first();
    for (const Listener &candidate : qAsConst(m_listeners)) {
        if (candidate.address == to
            || (candidate.entry.prefixLength() >= 0
                && to.isInSubnet(candidate.entry.ip(), candidate.entry.prefixLength())))
            listener = &candidate;
    }
    QList<QPair<QByteArray, QByteArray>> matches;
    const auto all = targets();
    if (st == "ssdp:all") {
        matches = all;
    } else {
        // The root device and the UDN, at 0 and 1, must match exactly. A target that fits nothing
        // leaves the list empty, and no answer is sent.
        for (int i = 0; i < all.size(); ++i) {
            if (all.at(i).first == st) {
                matches.append(all.at(i));
            } else if (i >= 2) {
                // A search for an older version of our type finds us too.
                const ResourceType asked(QString::fromUtf8(st));
                // If ours is version 2 and version 1 is asked for, it matches. The answer then
                // repeats the version 1 type in both ST and USN, because the searcher looks for
                // what it asked; the USN keeps only our UDN from before the "::".
                const ResourceType ours(QString::fromUtf8(all.at(i).first));
                if (asked.isValid() && ours.compare(asked, VersionMatch::EqualOrGreater))
                    matches.append(
                        { st, all.at(i).second.left(all.at(i).second.indexOf("::")) + "::" + st });
            }
        }
    }
    const QByteArray date = QDateTime::currentDateTimeUtc()
                                .toString(QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                .toLatin1();
    for (const auto &match : matches) {
        QByteArray message = "HTTP/1.1 200 OK\r\n";
        message += "CACHE-CONTROL: max-age=" + QByteArray::number(m_maxAge) + "\r\n";
        message += "DATE: " + date + "\r\nEXT:\r\n";
        message += "LOCATION: " + location(*listener) + "\r\n";
        message += "SERVER: " + QByteArray(kServerHeader) + "\r\n";
        message += "ST: " + match.first + "\r\nUSN: " + match.second + "\r\n\r\n";
        // Sent to the port the search came from, not to the multicast group.
        listener->ssdp->writeDatagram(message, to, port);
    }
}

DeviceHost::DeviceHost(QObject *parent)
    : QObject(parent)
    , d(new DeviceHostPrivate(this))
{
}

// The goodbyes need the service's type and the sockets. Both still exist here, since child objects
// are destroyed only after this body has run.
DeviceHost::~DeviceHost()
{
    if (d->m_started)
        d->announce("ssdp:byebye");
    // Children (device, service) go with QObject; sockets go with d.
}

// Works once per object, whether it succeeds or fails; another attempt needs a new DeviceHost. A
// second call on a running host sets the error text but leaves the host running.
bool DeviceHost::init(const DeviceHostConfiguration &configuration)
{
    if (d->m_started || !d->m_error.isEmpty()) {
        d->m_error = QStringLiteral("the host was already initialised");
        return false;
    }
    // The fallback text makes sure that a failure is always recorded, as an empty error would
    // allow a second attempt.
    if (!d->init(configuration)) {
        if (d->m_error.isEmpty())
            d->m_error = QStringLiteral("initialisation failed");
        d->m_listeners.clear();
        return false;
    }
    return true;
}

QString DeviceHost::errorDescription() const
{
    return d->m_error;
}

bool DeviceHost::isStarted() const
{
    return d->m_started;
}

// One URL of the description per listener. Empty before init() and after a failed one, which
// clears the listeners.
QList<QUrl> DeviceHost::locations() const
{
    QList<QUrl> result;
    for (const DeviceHostPrivate::Listener &listener : d->m_listeners)
        result.append(QUrl(QString::fromUtf8(d->location(listener))));
    return result;
}

// Null before init(). The host keeps ownership, so callers must not delete it or use it after the
// host is gone.
ServerDevice *DeviceHost::rootDevice() const
{
    return d->m_device;
}

} // namespace TaroUpnp
