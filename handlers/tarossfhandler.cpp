/*
 * Answers a session's Smooth Streaming requests, told apart by the end of the URL path: a manifest
 * request starts the session's media and returns its manifest, a fragment request returns one
 * piece of video or audio from it. Both get the media through kindMedia, and a fragment request
 * does not call startMedia itself. Paths of neither form end in 412.
 */
#include "handlers/tarossfhandler.h"

#include "core/tarologger.h"
#include "media/tarossfmedia.h"

#include <QDateTime>

const char kMediaSsfProperty[] = "media-ssf";

namespace {

const QByteArray kTag("media-ssf");
const char kManifestTarget[] = "ism/Manifest";
const char kManifestTail[] = "/Manifest";
const char kManifestType[] = "text/xml";
const char kFragmentType[] = "video/mp4";
const char kVideoKind[] = "video";

// Compiled once, shared by every worker thread.
const QRegularExpression &fragmentPattern()
{
    // Captures bit rate, kind and start time: "/QualityLevels(500000)/Fragments(video=20000000)"
    // gives 500000, "video" and 20000000.
    static const QRegularExpression pattern(
        QStringLiteral("/QualityLevels\\((\\d+)\\)/Fragments\\(([^=]+)=(\\d+)\\)$"));
    return pattern;
}

void setFreshness(const QSharedPointer<TaroNetSession> &session, TaroNetResponse *response)
{
    // One clock reading serves both headers, so Expires lies exactly one session timeout, in
    // seconds, after Date.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    response->setHeader("Cache-Control", QStringLiteral("no-cache"));
    response->setHeader("Date", now);
    response->setHeader("Expires", now.addSecs(session->timeout()));
}

} // namespace

TaroSsfHandler::TaroSsfHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroPieceHandler(TaroHandlerKind::Ssf, kMediaSsfProperty, QLatin1String(kManifestTarget),
        match, files, sessionId)
{
}

TaroSsfHandler::~TaroSsfHandler() = default;

QSharedPointer<TaroSsfHandler> TaroSsfHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::Ssf.handlerFor<TaroSsfHandler>(session, files);
}

QString TaroSsfHandler::mediaPath(const QString &uriPath)
{
    static const QRegularExpression tail(
        QStringLiteral("/QualityLevels\\(\\d+\\)/Fragments\\([^=]+=\\d+\\)$"));
    // Only "/Manifest" is cut, so "/a.ism/Manifest" goes to the base method as "/a.ism"; the "ism"
    // part of the target stays. Fragment URLs have their two last segments as the tail instead.
    QString path = uriPath;
    if (path.endsWith(QLatin1String(kManifestTail)))
        path.chop(int(qstrlen(kManifestTail)));
    else
        path = withoutTail(path, tail);
    return TaroCoreMediaHandler::mediaPath(path);
}

void TaroSsfHandler::handleSessionRequest(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    const QString path = request->url().path();
    if (path.endsWith(QLatin1String(kManifestTail))) {
        sendManifest(session, request, response);
        return;
    }
    const QRegularExpressionMatch match = fragmentPattern().match(path);
    if (match.hasMatch()) {
        // The pattern admits only digits, so a conversion fails only on overflow: a bit rate of
        // 2147483648 does not fit an int and ends in the 412 below.
        bool rateOk = false;
        bool timeOk = false;
        const int bitRate = match.captured(1).toInt(&rateOk);
        const qint64 time = match.captured(3).toLongLong(&timeOk);
        // Numbers beyond range name no fragment.
        if (rateOk && timeOk) {
            sendFragment(session, request, response, match.captured(2), bitRate, time);
            return;
        }
    }
    response->setStatus(412, "Precondition Failed");
}

bool TaroSsfHandler::sendManifest(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    // The manifest is read only once startMedia has succeeded. On failure no status is set here;
    // both calls were handed the response.
    const QSharedPointer<TaroSsfMedia> ssf = kindMedia(session, request, response, true);
    if (!ssf || !startMedia(ssf, session, request, response))
        return false;
    const QByteArray manifest = ssf->manifest();
    setFreshness(session, response);
    sendContent(request, response, manifest, QString::fromLatin1(kManifestType), true);
    taroLog(
        kTag, TaroLogVerbose, QStringLiteral("start streaming file '%1'").arg(ssf->mediaPath()));
    return true;
}

bool TaroSsfHandler::sendFragment(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, const QString &kind, int bitRate,
    qint64 time)
{
    const QSharedPointer<TaroSsfMedia> ssf = kindMedia(session, request, response, false);
    if (!ssf)
        return false;
    // Any kind other than exactly "video" selects the audio stream; the comparison is
    // case-sensitive.
    const int stream
        = kind == QLatin1String(kVideoKind) ? TaroSsfMedia::VideoStream : TaroSsfMedia::AudioStream;
    QByteArray bytes;
    if (!ssf->fragment(stream, bitRate, time, bytes, fetches(request))) {
        // A stream put aside for want of a reader, and no room to take it up again now.
        if (ssf->wasReadRefused())
            answerBusy(response);
        else
            response->setStatus(412, "Precondition Failed");
        return false;
    }
    // Set only once the fragment is there, so the error answers above do not get these caching
    // headers.
    setFreshness(session, response);
    sendPiece(request, response, kFragmentType, bytes);
    return true;
}
