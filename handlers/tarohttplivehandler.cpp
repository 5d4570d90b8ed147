#include "handlers/tarohttplivehandler.h"

#include "core/tarologger.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarouripath.h"
#include "library/tarofileregistry.h"
#include "media/tarohttplivemedia.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"

const char kMediaHttpLiveProperty[] = "media-http-live";

namespace {

const QByteArray kTag("media-hls");
const char kPlaylistType[] = "application/vnd.apple.mpegurl";
const char kSegmentType[] = "video/MP2T";
const char kMediaSeekProperty[] = "media-seek";
const int kDefaultBandwidth = 512000;

TaroHttpLiveMedia *liveMedia(const TaroNetMediaPtr &media)
{
    return dynamic_cast<TaroHttpLiveMedia *>(media.data());
}

// The request's URL without query, fragment and trailing slash, as the playlists' base.
QUrl playlistBase(TaroNetRequest *request)
{
    const QUrl url = request->url().adjusted(
        QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    return QUrl::fromEncoded(url.toEncoded());
}

bool isNotStreaming(TaroHttpLiveMedia *media, TaroNetResponse *response)
{
    if (media->isStreaming())
        return false;
    taroLog(kTag, TaroLogVerbose, QStringLiteral("media '%1' is not in streaming mode").arg(media->mediaPath()));
    response->setStatus(400, "Bad Request");
    return true;
}

} // namespace

TaroHttpLiveHandler::TaroHttpLiveHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroNetMediaHandler(match, sessionId)
    , m_files(files)
{
}

TaroHttpLiveHandler::~TaroHttpLiveHandler() = default;

QSharedPointer<TaroHttpLiveHandler> TaroHttpLiveHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::HttpLive.handlerFor<TaroHttpLiveHandler>(session, files);
}

QString TaroHttpLiveHandler::uriPath(const QString &mediaPath)
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return mediaPath;
    return owner->property(TaroHandlerKind::HttpLive.uriProperty).toString()
        + encodeUriPath(mediaPath, QStringLiteral("m3u8"));
}

QString TaroHttpLiveHandler::mediaPath(const QString &uriPath)
{
    static const QRegularExpression tail(QStringLiteral("(/\\d+\\.m3u8|/\\d+/\\d+\\.ts)\\z"));
    QString path = uriPath;
    const QRegularExpressionMatch match = tail.match(path);
    if (match.hasMatch())
        path.truncate(match.capturedStart(0));
    return TaroCoreMediaHandler::mediaPath(path);
}

void TaroHttpLiveHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    if (!acceptsReadMethod(request, response))
        return;
    const QSharedPointer<TaroNetSession> owner = requestSession(response);
    if (!owner)
        return;
    const QString path = request->url().path();
    if (path.endsWith(QLatin1String(".m3u8"))) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString head = path.left(qMax(0, slash));
        if (head.endsWith(QLatin1String(".m3u8"))) {
            const int bandwidth = path.mid(slash + 1, path.size() - slash - 1 - 5).toInt();
            const QString decoded = request->url().path(QUrl::FullyDecoded);
            const QString master = decoded.left(qMax(0, decoded.lastIndexOf(QLatin1Char('/'))));
            sendMediaPlaylist(owner, request, response, master, bandwidth);
        } else {
            sendMasterPlaylist(owner, request, response);
        }
        return;
    }
    if (path.endsWith(QLatin1String(".ts"))) {
        const int last = path.lastIndexOf(QLatin1Char('/'));
        const int before = last > 0 ? path.lastIndexOf(QLatin1Char('/'), last - 1) : -1;
        const int number = path.mid(last + 1, path.size() - last - 1 - 3).toInt();
        const int bandwidth = before >= 0 ? path.mid(before + 1, last - before - 1).toInt() : 0;
        sendSegment(owner, request, response, bandwidth, number);
        return;
    }
    // Nothing else lives under this prefix.
    response->setStatus(404, "Not Found");
}

TaroNetMediaPtr TaroHttpLiveHandler::media(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, bool create)
{
    return sessionMedia(session, request, response, create, kMediaHttpLiveProperty, m_files,
        [](const TaroNetMediaPtr &media) { return liveMedia(media) != nullptr; },
        [](const QString &path, const QFileInfo &file) { return new TaroHttpLiveMedia(path, file); });
}

bool TaroHttpLiveHandler::sendMasterPlaylist(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    const TaroNetMediaPtr media = this->media(session, request, response, true);
    TaroHttpLiveMedia *live = liveMedia(media);
    if (!live)
        return false;
    const int reset = request->queryInt(QStringLiteral("reset"), 0);
    const int bandwidth = session->property(kMediaBandwidthProperty, kDefaultBandwidth).toInt();
    double seek = request->queryDouble(QStringLiteral("seek"), -1);
    if (!(seek >= 0))
        seek = session->property(kMediaSeekProperty, 0.0).toDouble();
    if (!(seek >= 0))
        seek = 0;

    bool started = false;
    if (reset >= 1 || !live->isStreaming()) {
        if (!prepareMedia(media, request, bandwidth) || !live->start(seek)) {
            response->setStatus(415, "Unsupported Media Type");
            return false;
        }
        started = true;
    }
    sendContent(request, response, live->masterPlaylist(playlistBase(request)),
        QString::fromLatin1(kPlaylistType), true);
    if (started) {
        taroLog(kTag, TaroLogVerbose, QStringLiteral("start streaming file '%1'").arg(media->mediaPath()));
    }
    return true;
}

bool TaroHttpLiveHandler::sendMediaPlaylist(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, const QString &masterPath, int bandwidth)
{
    const TaroNetMediaPtr media = this->media(session, request, response, false);
    TaroHttpLiveMedia *live = liveMedia(media);
    if (!live || isNotStreaming(live, response))
        return false;
    QUrl url = playlistBase(request);
    url.setPath(masterPath);
    sendContent(request, response, live->mediaPlaylist(bandwidth, url),
        QString::fromLatin1(kPlaylistType), true);
    return true;
}

bool TaroHttpLiveHandler::sendSegment(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, int bandwidth, int number)
{
    const TaroNetMediaPtr media = this->media(session, request, response, false);
    TaroHttpLiveMedia *live = liveMedia(media);
    if (!live || isNotStreaming(live, response))
        return false;
    const bool fetch = request->method() != "HEAD";
    QByteArray bytes;
    if (!live->segment(bandwidth, number, bytes, fetch)) {
        response->setStatus(404, "Not Found");
        return false;
    }
    response->setHeader("Content-Type", kSegmentType);
    response->setHeader("Content-Length", bytes.size());
    if (fetch)
        response->write(bytes);
    return true;
}
