/*
 * Screens requests by protocol version and HTTP method before the base server answers them, and
 * registers this server with an outside PIN service. parseRequest answers the index page and
 * refuses unknown versions itself; answerRequest filters the methods of the remaining HTTP
 * requests. registerPin posts a JSON body, and parsePinReply stores the PIN from the reply once
 * its magic token checks out. m_registrationActive stays set from the first registration until
 * unregisterPin, so that a network change in between registers again.
 */
#include "net/tarostreamserver.h"

#include "core/taroconfig.h"
#include "core/tarojson.h"
#include "core/tarologger.h"
#include "core/tarorsakey.h"
#include "core/tarosettings.h"
#include "net/taronetaddress.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

const QByteArray kTag("net-server");
const char kUsePinSetting[] = "server/use.pin";
const char kPinUrlVariable[] = "PLUME_PIN_URL";
const char kRegisterAction[] = "register";
const char kJsonType[] = "application/json";
const char kNoAddress[] = "0.0.0.0";
const char kIndexPage[] = "<html><head><title>%1</title></head><body><h3><center>%1 [%2] v%3"
                          "</center></h3><h4><center><a href=\"%4\">%4</a></center></h4>"
                          "</body></html>";

} // namespace

// Only the text of the Allow header: parseRequest and answerRequest compare method names on their
// own, so a new method has to be added in all three places.
const char TaroStreamServer::kAllowedMethods[] = "OPTIONS,HEAD,GET,POST";

TaroStreamServer::TaroStreamServer(int port, int maxConnections, QObject *parent)
    : TaroNetServer(port, maxConnections, parent)
{
    // The property keys below are the ones TaroNetConfigAutoDiscovery looks up for its device
    // description and type mapping, so the names have to agree in both classes.
    setServiceName(TaroConfig::option("dev.service"));
    setProperty("upnp-domain-name", TaroConfig::option("dev.domain"));
    setProperty("upnp-manufacturer-name", TaroConfig::option("dev.manufacturer.name"));
    setProperty("upnp-manufacturer-url", TaroConfig::option("dev.manufacturer.url"));
    setProperty("upnp-model-name", TaroConfig::option("dev.model.name"));
    setProperty("upnp-model-desc", TaroConfig::option("dev.model.desc"));
    setProperty("upnp-bonjour-mapping", TaroConfig::option("dev.bonjour.mapping"));

    const QString configured = qEnvironmentVariable(kPinUrlVariable);
    m_pinUrl = QUrl(configured.isEmpty() ? TaroConfig::option("url.pin") : configured);

    m_registrationTimer.setParent(this);
    m_registrationTimer.setObjectName(QStringLiteral("pinRegistrationTimer"));
    m_registrationTimer.setSingleShot(true);
    // A coarse timer may fire a delayed registration up to 5 % early.
    m_registrationTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_registrationTimer, &QTimer::timeout, this, &TaroStreamServer::registerPin);
    connect(this, &TaroNetServer::portMappingUpdated, this, &TaroStreamServer::registerPin);
}

TaroStreamServer::~TaroStreamServer()
{
    unregisterAutoDiscovery();
    unregisterPin();
}

QByteArray TaroStreamServer::indexPage() const
{
    // All four values go in with one arg() call, so a "%2" inside a model name stays text; %1 and
    // %4 are filled at both their places.
    return QString::fromLatin1(kIndexPage)
        .arg(TaroConfig::option("dev.model.name"), serverName(), serverVersion(),
            TaroConfig::option("dev.manufacturer.url"))
        .toUtf8();
}

// True passes the request on; false means that the base class refused it or that an answer was
// prepared here. "GET /" is answered here, while "GET /list" goes on.
bool TaroStreamServer::parseRequest(
    TaroNetRequest *request, TaroNetResponse *response, QIODevice *socket)
{
    if (!TaroNetServer::parseRequest(request, response, socket))
        return false;

    const QByteArray version = request->version();
    if (version == "HTTP/1.0" || version == "HTTP/1.1") {
        const QString path = request->url().path();
        if (!path.isEmpty() && path != QLatin1String("/"))
            return true;
        // The index page answers only the methods the filter lets through: a HEAD gets the
        // head alone and a PUT is refused, as on every other path. The answer is sent in full
        // here, so the connection can serve the client's next request.
        const QByteArray method = request->method();
        // HTTP/1.0 closes the connection by default, so keeping it has to be announced; HTTP/1.1
        // keeps it open by default.
        if (version == "HTTP/1.0" && request->keepAlive())
            response->setHeader("Connection", "keep-alive");
        if (method == "OPTIONS") {
            response->setHeader("Allow", kAllowedMethods);
        } else if (method == "HEAD" || method == "GET" || method == "POST") {
            if (method == "HEAD")
                response->setHeader("x-taro-null-device", 1);
            response->write(indexPage());
        } else {
            response->setStatus(405, "Method Not Allowed");
            response->setHeader("Allow", kAllowedMethods);
        }
        finalizeResponse(request, response);
        response->finish();
        return false;
    }
    if (version == "RTSP/1.0") {
        // Echoed values go through the header checks: no CR or LF reaches the head.
        response->setHeader("CSeq", request->header("CSeq"));
        // A session id already set on the response is kept; the client's own is echoed only when
        // there is none.
        if (response->header("Session").isEmpty())
            response->setHeader("Session", request->header("Session"));
        return true;
    }
    // Any other version ends here without keep-alive: "HTTP/2.0" and "RTSP/2.0" get 505, "FTP/1.0"
    // gets 400.
    response->setKeepAlive(false);
    if (version.startsWith("HTTP/"))
        response->setStatus(505, "HTTP Version Not Supported");
    else if (version.startsWith("RTSP/"))
        response->setStatus(505, "RTSP Version Not Supported");
    else
        response->setStatus(400, "Bad Request");
    finalizeResponse(request, response);
    return false;
}

bool TaroStreamServer::answerRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    if (!request->version().startsWith("HTTP/"))
        return TaroNetServer::answerRequest(request, response);
    const QByteArray method = request->method();
    if (method == "OPTIONS") {
        response->setHeader("Allow", kAllowedMethods);
        return true;
    }
    if (method == "HEAD") {
        // Set before the base class runs, so the mark is in place when a handler writes; the HEAD
        // otherwise takes the same path as a GET.
        response->setHeader("x-taro-null-device", 1);
        return TaroNetServer::answerRequest(request, response);
    }
    if (method == "GET" || method == "POST")
        return TaroNetServer::answerRequest(request, response);
    response->setStatus(405, "Method Not Allowed");
    response->setHeader("Allow", kAllowedMethods);
    return true;
}

QString TaroStreamServer::serverPin() const
{
    QMutexLocker lock(&m_pinMutex);
    return m_pin;
}

void TaroStreamServer::setServerPin(const QString &pin)
{
    QMutexLocker lock(&m_pinMutex);
    m_pin = pin;
}

const TaroRsaKey &TaroStreamServer::pinServiceKey()
{
    // Made once, also when first used from several threads at once.
    struct Holder
    {
        TaroRsaKey key;
        Holder() { key.loadPublicKey(TaroConfig::option("key.pin.public").toUtf8()); }
    };
    static const Holder holder;
    return holder.key;
}

QUrl TaroStreamServer::pinServiceUrl() const
{
    return m_pinUrl;
}

void TaroStreamServer::setPinServiceUrl(const QUrl &url)
{
    m_pinUrl = url;
}

// Read when a registration is posted: a request already under way keeps its old timeout.
void TaroStreamServer::setPinTransferTimeout(int msecs)
{
    m_transferTimeout = msecs;
}

void TaroStreamServer::setPinRegistrationDelay(int msecs)
{
    m_registrationDelay = msecs;
}

void TaroStreamServer::stop()
{
    TaroNetServer::stop();
    // Comes last, so it also cancels a registration started while the base class was stopping.
    unregisterPin();
}

void TaroStreamServer::dropManager()
{
    if (!m_manager)
        return;
    // A request still under way is dropped without an answer.
    m_manager->disconnect(this);
    // Replies are children of their manager and go with it. Clearing the pointer afterwards lets
    // the next call return early.
    delete m_manager;
    m_manager = nullptr;
}

void TaroStreamServer::registerPin()
{
    // Nothing goes to the PIN service for a server that is not listening or whose user
    // switched the service off, whoever asks (a port-mapping update among them).
    if (!isListening() || !TaroSettings().value(QLatin1String(kUsePinSetting), true).toBool())
        return;

    // Set before anything is sent and left set when the request fails, so the next network change
    // tries again.
    m_registrationActive = true;
    m_registrationTimer.stop();
    dropManager();
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &TaroStreamServer::parsePinReply);
    taroLog(kTag, TaroLogInfo, QStringLiteral("register with PIN service started"));

    const QString pin = serverPin();
    const QHostAddress external = externalAddress();
    const QHostAddress internal = internalAddress();
    QVariantMap body;
    body.insert(QStringLiteral("action"), QString::fromLatin1(kRegisterAction));
    if (!pin.isEmpty())
        body.insert(QStringLiteral("pin"), pin);
    body.insert(QStringLiteral("name"), serverName());
    body.insert(QStringLiteral("host"),
        external.isNull() ? QString::fromLatin1(kNoAddress) : external.toString());
    body.insert(QStringLiteral("port"), externalPort());
    body.insert(QStringLiteral("local-host"), internal.isNull() ? QString() : internal.toString());
    body.insert(QStringLiteral("local-port"), serverPort());
    body.insert(QStringLiteral("udn"), serverUuid());
    body.insert(QStringLiteral("uuid"), serverUuid());
    // The token is made for the same action text that parsePinReply checks the reply's token
    // against.
    body.insert(QStringLiteral("magic"),
        pinServiceKey().makeMagicToken(QString::fromLatin1(kRegisterAction)));

    QNetworkRequest request(m_pinUrl);
    request.setRawHeader("Accept", kJsonType);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kJsonType));
    // Qt aborts the transfer when no data moves for this long, and the reply then reaches
    // parsePinReply with an error.
    request.setTransferTimeout(m_transferTimeout);
    m_manager->post(request, TaroJson::toJson(body));
}

void TaroStreamServer::registerPinLater()
{
    // Starting a running timer restarts it: with the default 30000 ms, calls at 0 s and 20 s give
    // one registration at 50 s.
    m_registrationTimer.start(m_registrationDelay);
}

// Works on this side only: nothing is sent to the service, and m_pin is kept, so a later
// registration offers it again.
void TaroStreamServer::unregisterPin()
{
    dropManager();
    m_registrationActive = false;
    // A delayed registration must not register a server whose registration ended.
    m_registrationTimer.stop();
    taroLog(kTag, TaroLogInfo, QStringLiteral("unregister with PIN service"));
    Q_EMIT serverPinUpdated();
}

// serverPinUpdated follows every outcome, so it does not mean that the PIN changed: after a
// failure serverPin() still returns the previous one.
void TaroStreamServer::parsePinReply(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("register with PIN service failed (err = %1)").arg(int(reply->error())));
        Q_EMIT serverPinUpdated();
        return;
    }

    const QVariantMap answer = TaroJson::fromJson(reply->readAll()).toMap();
    const QString error = answer.value(QStringLiteral("error")).toString();
    const QString magic = answer.value(QStringLiteral("magic")).toString();
    if (!error.isEmpty()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("register with PIN service failed (%1)").arg(error));
    } else if (!magic.isEmpty()
        && pinServiceKey().checkMagicToken(magic, QString::fromLatin1(kRegisterAction))) {
        const QHostAddress known = externalAddress();
        const QString pin = answer.value(QStringLiteral("pin")).toString();
        setServerPin(pin);
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("register with PIN service succeed (PIN = %1)").arg(pin));
        // The service's "remote" only fills a gap: a usable external address already known here is
        // kept.
        const QString remote = answer.value(QStringLiteral("remote")).toString();
        if (!remote.isEmpty() && !isUsableAddress(known))
            setExternalAddress(QHostAddress(remote));
    } else {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("register with PIN service failed (%1)")
                .arg(QStringLiteral("invalid magic token")));
    }
    Q_EMIT serverPinUpdated();
}

void TaroStreamServer::onNetworkChanged()
{
    TaroNetServer::onNetworkChanged();
    // With port mapping on, the constructor's portMappingUpdated connection brings the new
    // registration; doing it here as well could post twice.
    if (m_registrationActive && !isPortMappingOn() && isListening())
        registerPin();
}
