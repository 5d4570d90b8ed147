/*
 * Carries a request from its URL to a file: the path pattern yields a URI path, mediaPath()
 * decodes it, and resolveFile() looks it up with the rights of the session's user. Only the
 * session's id is kept, so the helpers look the session up again and cope with one that ended
 * meanwhile. The small steps are virtual and call each other, so a subclass that overrides
 * uriPath() also changes what mediaUrl() returns. Session properties carry the screen size and the
 * current media path from one request to the next.
 */
#include "handlers/tarocoremediahandler.h"

#include "library/tarofileregistry.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"

#include <QRegularExpression>

const char kScreenSizeProperty[] = "screen-size";
const char kPlatformAndroidProperty[] = "platform-android";
const char kMediaPathProperty[] = "media-path";
const char kMediaAudioProperty[] = "media-audio";
const char kMediaSubtitleProperty[] = "media-subtitle";
const char kMediaBandwidthProperty[] = "media-bandwidth";
const char kMediaSeekProperty[] = "media-seek";
const char kMediaOptionsProperty[] = "media-options";

namespace {

const char kDefaultProtocol[] = "HTTP";
const QSize kDefaultScreen(800, 480);
const QSize kPhoneScreen(480, 320);
const QSize kTabletScreen(1024, 768);

} // namespace

TaroCoreMediaHandler::TaroCoreMediaHandler(
    const QRegularExpression &pattern, const QByteArray &sessionId)
    : TaroCoreMediaHandler(QLatin1String(kDefaultProtocol), pattern, sessionId)
{
}

TaroCoreMediaHandler::TaroCoreMediaHandler(
    const QString &protocol, const QRegularExpression &pattern, const QByteArray &sessionId)
    : TaroNetHandler(protocol, pattern)
    , m_sessionId(sessionId)
{
}

TaroCoreMediaHandler::~TaroCoreMediaHandler() = default;

void TaroCoreMediaHandler::requestAnswered()
{
    touchSession();
}

QSharedPointer<TaroNetSession> TaroCoreMediaHandler::session()
{
    TaroNetServer *owner = server();
    // An empty id and a handler that belongs to no server both give null, which callers treat like
    // an ended session.
    if (m_sessionId.isEmpty() || !owner)
        return QSharedPointer<TaroNetSession>();
    return owner->session(m_sessionId);
}

void TaroCoreMediaHandler::touchSession()
{
    if (const QSharedPointer<TaroNetSession> owner = session())
        owner->touch();
}

QUrl TaroCoreMediaHandler::mediaUrl(const QUrl &requestUrl, const QString &mediaPath)
{
    QUrl url;
    url.setScheme(requestUrl.scheme());
    url.setHost(requestUrl.host());
    // QUrl reports -1 for a URL without a port; the scheme's default then stays implied.
    if (requestUrl.port() != -1)
        url.setPort(requestUrl.port());
    // The path is plain text, so a percent sign in it is a character and not an escape:
    // DecodedMode turns "/50%25" into "/50%2525", which decodes to the same name again.
    url.setPath(uriPath(mediaPath), QUrl::DecodedMode);
    return url;
}

QString TaroCoreMediaHandler::uriPath(const QString &mediaPath)
{
    return mediaPath;
}

QString TaroCoreMediaHandler::mediaPath(const QString &uriPath)
{
    return decodeUriPath(uriPath);
}

QSize TaroCoreMediaHandler::clientScreenSize(TaroNetRequest *request)
{
    QSize size = kDefaultScreen;
    const QSharedPointer<TaroNetSession> owner = session();
    if (owner && owner->hasProperty(kScreenSizeProperty))
        return owner->property(kScreenSizeProperty).toSize();

    QByteArray agent = request->header("User-Agent");
    const int zero = agent.indexOf('\0');
    if (zero >= 0)
        agent.truncate(zero);
    // The size must stand between delimiters: "(1280x720;" gives 1280 by 720, while "v1280x720"
    // gives nothing.
    static const QRegularExpression screen(QStringLiteral("[ \\(;](\\d+)x(\\d+)[\\) ;]"));
    const QRegularExpressionMatch match = screen.match(QString::fromLatin1(agent));
    if (match.hasMatch()) {
        const int width = match.capturedRef(1).toInt();
        const int height = match.capturedRef(2).toInt();
        // A zero, or a number too large for int, which toInt() reads as 0, leaves the default of
        // 800 by 480; the device names below are not tried then.
        if (width > 0 && height > 0)
            size = QSize(width, height);
    } else if (agent.contains("(iPhone") || agent.contains("(iPod")) {
        size = kPhoneScreen;
    } else if (agent.contains("(iPad")) {
        size = kTabletScreen;
    }
    // Stored even when it is only the default, so later requests of the session get the same size
    // whatever agent they send.
    if (owner)
        owner->setProperty(kScreenSizeProperty, size);
    return size;
}

QString TaroCoreMediaHandler::mediaPathForUrl(TaroNetRequest *request)
{
    const QRegularExpressionMatch match = matchPath(request->url().path());
    if (!match.hasMatch())
        return QString();
    // With the pattern "/1234/5678/9012(/.+)", a request for "/1234/5678/9012/music/" yields
    // "/music": the prefix lies outside the group and one trailing slash is dropped.
    QString path = match.captured(1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return mediaPath(path);
}

QString TaroCoreMediaHandler::resolveMediaPath(TaroNetRequest *request, TaroNetResponse *response)
{
    QString path = mediaPathForUrl(request);
    if (path.isEmpty()) {
        if (const QSharedPointer<TaroNetSession> owner = session())
            path = owner->property(kMediaPathProperty).toString();
    }
    if (path.isEmpty())
        response->setStatus(404, "Not Found");
    return path;
}

bool TaroCoreMediaHandler::isAndroidClient(TaroNetRequest *request)
{
    if (request->header("User-Agent").contains("Android"))
        return true;
    const QSharedPointer<TaroNetSession> owner = session();
    return owner && owner->property(kPlatformAndroidProperty).toInt() > 0;
}

bool TaroCoreMediaHandler::acceptsReadMethod(TaroNetRequest *request, TaroNetResponse *response)
{
    const QByteArray method = request->method();
    if (method == "GET" || method == "HEAD")
        return true;
    response->setStatus(406, "Not Acceptable");
    return false;
}

QSharedPointer<TaroNetSession> TaroCoreMediaHandler::requestSession(TaroNetResponse *response)
{
    QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        response->setStatus(454, "Session Not Found");
    return owner;
}

QFileInfo TaroCoreMediaHandler::resolveFile(TaroFileRegistry *files, const QString &mediaPath)
{
    const QSharedPointer<TaroNetSession> owner = session();
    // Callers tell a refusal by the empty filePath() of the result, so a null registry, an ended
    // session and an empty path look alike to them.
    if (!files || !owner || mediaPath.isEmpty())
        return QFileInfo();
    return files->resolveFile(owner->user().name(), mediaPath);
}
