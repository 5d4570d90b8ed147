#include "handlers/tarossfhandler.h"

#include "core/tarologger.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarouripath.h"
#include "library/tarofileregistry.h"
#include "media/tarossfmedia.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"

#include <QDateTime>

const char kMediaSsfProperty[] = "media-ssf";

namespace {

const QByteArray kTag("media-ssf");
const char kManifestTarget[] = "ism/Manifest";
const char kManifestTail[] = "/Manifest";
const char kManifestType[] = "text/xml";
const char kFragmentType[] = "video/mp4";
const char kMediaSeekProperty[] = "media-seek";
const char kVideoKind[] = "video";
const int kDefaultBandwidth = 512000;

TaroSsfMedia *ssfMedia(const TaroNetMediaPtr &media)
{
    return dynamic_cast<TaroSsfMedia *>(media.data());
}

// Compiled once, shared by every worker thread.
const QRegularExpression &fragmentPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("/QualityLevels\\((\\d+)\\)/Fragments\\(([^=]+)=(\\d+)\\)$"));
    return pattern;
}

void setFreshness(const QSharedPointer<TaroNetSession> &session, TaroNetResponse *response)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    response->setHeader("Cache-Control", QStringLiteral("no-cache"));
    response->setHeader("Date", now);
    response->setHeader("Expires", now.addSecs(session->timeout()));
}

} // namespace

TaroSsfHandler::TaroSsfHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroNetMediaHandler(match, sessionId)
    , m_files(files)
{
}

TaroSsfHandler::~TaroSsfHandler() = default;

QSharedPointer<TaroSsfHandler> TaroSsfHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::Ssf.handlerFor<TaroSsfHandler>(session, files);
}

QString TaroSsfHandler::uriPath(const QString &mediaPath)
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return mediaPath;
    return owner->property(TaroHandlerKind::Ssf.uriProperty).toString()
        + encodeUriPath(mediaPath, QLatin1String(kManifestTarget));
}

QString TaroSsfHandler::mediaPath(const QString &uriPath)
{
    static const QRegularExpression tail(
        QStringLiteral("/QualityLevels\\(\\d+\\)/Fragments\\([^=]+=\\d+\\)$"));
    QString path = uriPath;
    if (path.endsWith(QLatin1String(kManifestTail))) {
        path.chop(int(qstrlen(kManifestTail)));
    } else {
        const QRegularExpressionMatch match = tail.match(path);
        if (match.hasMatch())
            path.truncate(match.capturedStart(0));
    }
    return TaroCoreMediaHandler::mediaPath(path);
}

void TaroSsfHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    if (!acceptsReadMethod(request, response))
        return;
    const QSharedPointer<TaroNetSession> owner = requestSession(response);
    if (!owner)
        return;
    const QString path = request->url().path();
    if (path.endsWith(QLatin1String(kManifestTail))) {
        sendManifest(owner, request, response);
        return;
    }
    const QRegularExpressionMatch match = fragmentPattern().match(path);
    if (match.hasMatch()) {
        bool rateOk = false;
        bool timeOk = false;
        const int bitRate = match.captured(1).toInt(&rateOk);
        const qint64 time = match.captured(3).toLongLong(&timeOk);
        // Numbers beyond range name no fragment.
        if (rateOk && timeOk) {
            sendFragment(owner, request, response, match.captured(2), bitRate, time);
            return;
        }
    }
    response->setStatus(412, "Precondition Failed");
}

TaroNetMediaPtr TaroSsfHandler::media(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, bool create)
{
    return sessionMedia(session, request, response, create, kMediaSsfProperty, m_files,
        [](const TaroNetMediaPtr &media) { return ssfMedia(media) != nullptr; },
        [](const QString &path, const QFileInfo &file) { return new TaroSsfMedia(path, file); });
}

bool TaroSsfHandler::sendManifest(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    const TaroNetMediaPtr media = this->media(session, request, response, true);
    TaroSsfMedia *ssf = ssfMedia(media);
    if (!ssf)
        return false;
    const int bandwidth = session->property(kMediaBandwidthProperty, kDefaultBandwidth).toInt();
    double seek = request->queryDouble(QStringLiteral("seek"), -1);
    if (!(seek >= 0))
        seek = session->property(kMediaSeekProperty, 0.0).toDouble();
    if (!(seek >= 0))
        seek = 0;
    if (!prepareMedia(media, request, bandwidth) || !ssf->start(seek)) {
        response->setStatus(415, "Unsupported Media Type");
        return false;
    }
    const QByteArray manifest = ssf->manifest();
    setFreshness(session, response);
    sendContent(request, response, manifest, QString::fromLatin1(kManifestType), true);
    taroLog(
        kTag, TaroLogVerbose, QStringLiteral("start streaming file '%1'").arg(media->mediaPath()));
    return true;
}

bool TaroSsfHandler::sendFragment(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, const QString &kind, int bitRate,
    qint64 time)
{
    const TaroNetMediaPtr media = this->media(session, request, response, false);
    TaroSsfMedia *ssf = ssfMedia(media);
    if (!ssf)
        return false;
    const int stream
        = kind == QLatin1String(kVideoKind) ? TaroSsfMedia::VideoStream : TaroSsfMedia::AudioStream;
    const bool get = request->method() != "HEAD";
    QByteArray bytes;
    if (!ssf->fragment(stream, bitRate, time, bytes, get)) {
        response->setStatus(412, "Precondition Failed");
        return false;
    }
    setFreshness(session, response);
    response->setHeader("Content-Type", QString::fromLatin1(kFragmentType));
    response->setHeader("Content-Length", bytes.size());
    if (get)
        response->write(bytes);
    return true;
}
