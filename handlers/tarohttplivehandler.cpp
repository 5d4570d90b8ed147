/*
 * Serves a video to one client session as HTTP Live Streaming, picking the answer from the shape
 * of the URL path alone. A path ending in ".m3u8" is the master playlist, the same ending one
 * level below such a path is a media playlist, and ".ts" is a segment. The master request comes
 * first, since it starts the media; the other two look up the same media and are answered 400
 * unless it is streaming. The stream's state lives in that media, not in the handler.
 */
#include "handlers/tarohttplivehandler.h"

#include "core/tarologger.h"
#include "media/tarohttplivemedia.h"

const char kMediaHttpLiveProperty[] = "media-http-live";

namespace {

const QByteArray kTag("media-hls");
const char kPlaylistType[] = "application/vnd.apple.mpegurl";
const char kSegmentType[] = "video/MP2T";

// The request's URL without query, fragment and trailing slash, as the playlists' base.
QUrl playlistBase(TaroNetRequest *request)
{
    // Dropping the query keeps a "reset" given on the master's request out of the base address
    // handed to the playlists.
    const QUrl url = request->url().adjusted(
        QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    return QUrl::fromEncoded(url.toEncoded());
}

// True means the 400 is already set, so the caller must return without answering again.
bool isNotStreaming(TaroHttpLiveMedia *media, TaroNetResponse *response)
{
    if (media->isStreaming())
        return false;
    taroLog(kTag, TaroLogVerbose,
        QStringLiteral("media '%1' is not in streaming mode").arg(media->mediaPath()));
    response->setStatus(400, "Bad Request");
    return true;
}

} // namespace

TaroHttpLiveHandler::TaroHttpLiveHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroPieceHandler(TaroHandlerKind::HttpLive, kMediaHttpLiveProperty, QStringLiteral("m3u8"),
        match, files, sessionId)
{
}

TaroHttpLiveHandler::~TaroHttpLiveHandler() = default;

QSharedPointer<TaroHttpLiveHandler> TaroHttpLiveHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::HttpLive.handlerFor<TaroHttpLiveHandler>(session, files);
}

QString TaroHttpLiveHandler::mediaPath(const QString &uriPath)
{
    // For "/p/film.m3u8/1500/7.ts" this matches "/1500/7.ts", and for "/p/film.m3u8/1500.m3u8" it
    // matches "/1500.m3u8", so both lead to the same media as the master's own path.
    static const QRegularExpression tail(QStringLiteral("(/\\d+\\.m3u8|/\\d+/\\d+\\.ts)\\z"));
    return TaroCoreMediaHandler::mediaPath(withoutTail(uriPath, tail));
}

void TaroHttpLiveHandler::handleSessionRequest(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    const QString path = request->url().path();
    if (path.endsWith(QLatin1String(".m3u8"))) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // Without qMax, a path with no slash would give left(-1), which is the whole string, and
        // pass for a media playlist.
        const QString head = path.left(qMax(0, slash));
        if (head.endsWith(QLatin1String(".m3u8"))) {
            // The 5 is the length of ".m3u8": in "/p/film.m3u8/1500.m3u8" the slash is at 12 and
            // the size 22, leaving 4 characters, "1500". Text that is no number gives 0.
            const int bandwidth = path.mid(slash + 1, path.size() - slash - 1 - 5).toInt();
            const QString decoded = request->url().path(QUrl::FullyDecoded);
            const QString master = decoded.left(qMax(0, decoded.lastIndexOf(QLatin1Char('/'))));
            sendMediaPlaylist(session, request, response, master, bandwidth);
        } else {
            sendMasterPlaylist(session, request, response);
        }
        return;
    }
    if (path.endsWith(QLatin1String(".ts"))) {
        const int last = path.lastIndexOf(QLatin1Char('/'));
        // In "/p/film.m3u8/1500/7.ts" the slashes found are at 17 and 12, giving segment 7 of
        // bandwidth 1500. The test on last matters because a start of -1 would search from the end
        // again.
        const int before = last > 0 ? path.lastIndexOf(QLatin1Char('/'), last - 1) : -1;
        const int number = path.mid(last + 1, path.size() - last - 1 - 3).toInt();
        const int bandwidth = before >= 0 ? path.mid(before + 1, last - before - 1).toInt() : 0;
        sendSegment(session, request, response, bandwidth, number);
        return;
    }
    // Nothing else lives under this prefix.
    response->setStatus(404, "Not Found");
}

bool TaroHttpLiveHandler::sendMasterPlaylist(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    const QSharedPointer<TaroHttpLiveMedia> live = kindMedia(session, request, response, true);
    if (!live)
        return false;
    // Asking for the master again leaves a running stream alone unless the query has reset=1 or
    // more.
    const bool started = request->queryInt(QStringLiteral("reset"), 0) >= 1 || !live->isStreaming();
    if (started && !startMedia(live, session, request, response))
        return false;
    sendContent(request, response, live->masterPlaylist(playlistBase(request)),
        QString::fromLatin1(kPlaylistType), true);
    if (started) {
        taroLog(kTag, TaroLogVerbose,
            QStringLiteral("start streaming file '%1'").arg(live->mediaPath()));
    }
    return true;
}

bool TaroHttpLiveHandler::sendMediaPlaylist(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, const QString &masterPath, int bandwidth)
{
    const QSharedPointer<TaroHttpLiveMedia> live = kindMedia(session, request, response, false);
    if (!live || isNotStreaming(live.data(), response))
        return false;
    QUrl url = playlistBase(request);
    // The base becomes the master's path, under which segments are routed. setPath encodes its
    // argument, so the path must arrive decoded.
    url.setPath(masterPath);
    sendContent(request, response, live->mediaPlaylist(bandwidth, url),
        QString::fromLatin1(kPlaylistType), true);
    return true;
}

bool TaroHttpLiveHandler::sendSegment(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, int bandwidth, int number)
{
    const QSharedPointer<TaroHttpLiveMedia> live = kindMedia(session, request, response, false);
    if (!live || isNotStreaming(live.data(), response))
        return false;
    QByteArray bytes;
    if (!live->segment(bandwidth, number, bytes, fetches(request))) {
        // A stream put aside for want of a reader, and no room to take it up again now.
        if (live->wasReadRefused()) {
            answerBusy(response);
            return false;
        }
        // A stream that ended without one segment found its media undecodable: the client
        // learns it here, as the playlist was answered before the decoding began.
        if (live->isFinished() && live->queuedSegmentCount() == 0
            && live->droppedSegmentCount() == 0) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("media '%1' gave no segment to stream").arg(live->mediaPath()));
            response->setStatus(415, "Unsupported Media Type");
        } else {
            // Also reached by a finished stream that has queued or dropped segments: only the
            // requested one is lacking.
            response->setStatus(404, "Not Found");
        }
        return false;
    }
    sendPiece(request, response, kSegmentType, bytes);
    return true;
}
