#include "proc/taroprocvideo.h"

#include "core/tarologger.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttplivehandler.h"
#include "handlers/taronetmediahandler.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouser.h"
#include "media/tarohttplivemedia.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprocstopplay.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QMutexLocker>

#include <cmath>

namespace {

const QByteArray kTag("proc-video");

const char kActionPlay[] = "play";
const char kActionPrepare[] = "prepare";
const char kActionSeek[] = "seek";
const char kActionStop[] = "stop";
const char kActionClose[] = "close";
const char kActionClearProgress[] = "clear-progress";

const char kKeyPath[] = "path";
const char kKeySeek[] = "seek";
const char kKeyKeyFrameOnly[] = "key-frame-only";
const char kKeyProgress[] = "progress";
const char kKeyAsync[] = "async";
const char kKeyProtocol[] = "protocol";
const char kKeyProtocolScheme[] = "protocol-scheme";
const char kKeyAudioLang[] = "audio-lang";
const char kKeySubtitleLang[] = "subtitle-lang";
const char kKeyBandwidth[] = "bandwidth";
const char kKeyPrecache[] = "precache";
const char kKeyUrl[] = "url";
const char kKeyWidth[] = "width";
const char kKeyHeight[] = "height";
const char kKeyDuration[] = "duration";
const char kKeyAspect[] = "aspect";
const char kKeyFastPlayable[] = "fast-playable";
const char kKeyAudioBoost[] = "audio-boost";
const char kKeyEpisodes[] = "episodes";
const char kKeyImage[] = "image";
const char kKeyTime[] = "time";

// The media options a "play" hands to the media, with their defaults.
const struct
{
    const char *key;
    bool fallback;
} kMediaOptions[] = {
    { "fast-playable", false },
    { "square-aspect", false },
    { "video-crf", false },
    { "audio-boost-ac3", true },
    { "audio-vbr", true },
    { "uniform-subtitle", false },
};

const char kProtocolHttpLive[] = "httplive";
const char kProtocolSsf[] = "ssf";
const char kProtocolRtsp[] = "rtsp";
const char kSchemeHttp[] = "http";

const char kMediaSsfProperty[] = "media-ssf";
const char kMediaRtpProperty[] = "media-rtp";
const char kMediaSeekProperty[] = "media-seek";

const char kVideoMutex[] = "video";
const char kAnonymous[] = "anonymous";
const char kPreviewFormat[] = "JPEG";

// Android 2.3 .. 3.x players name HTTP Live Streaming by a scheme of their own.
const int kFirstHttpLiveAndroid = 9;
const int kLastHttpLiveSchemeAndroid = 11;

const double kMaxProgress = 100.0;

const char *mediaProperty(TaroProcVideo::Delivery delivery)
{
    switch (delivery) {
    case TaroProcVideo::HttpLive:
        return kMediaHttpLiveProperty;
    case TaroProcVideo::Ssf:
        return kMediaSsfProperty;
    case TaroProcVideo::Rtp:
        break;
    }
    return kMediaRtpProperty;
}

QString userNameOf(const QSharedPointer<TaroNetSession> &session)
{
    return session->user().name();
}

QString loggedName(const QString &userName)
{
    return userName.isEmpty() ? QString::fromLatin1(kAnonymous) : userName;
}

QString stringValue(const QVariantMap &map, const char *key)
{
    return map.value(QLatin1String(key)).toString();
}

double numberValue(const QVariantMap &map, const char *key, double fallback)
{
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number : fallback;
}

bool boolValue(const QVariantMap &map, const char *key, bool fallback)
{
    const QVariant value = map.value(QLatin1String(key));
    return value.isValid() ? value.toBool() : fallback;
}

void setError(QVariantMap &map, const char *code)
{
    map.insert(QLatin1String(TaroProcHandler::kKeyError), QLatin1String(code));
}

// A stored progress is a share of the duration; anything else would resume nonsense later.
bool isStorableProgress(double progress)
{
    return std::isfinite(progress) && progress > 0.0 && progress <= kMaxProgress;
}

QStringList episodesOf(const QFileInfo &file, const QString &path)
{
    const QString key = episodeKey(file.fileName());
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString prefix = slash < 0 ? QString() : path.left(slash + 1);
    const QStringList names
        = QDir(file.absolutePath())
              .entryList(mediaNameFilters(QStringLiteral("video")), QDir::Files, QDir::Name);
    QStringList episodes;
    for (const QString &name : names) {
        if (episodeKey(name).startsWith(key, Qt::CaseInsensitive))
            episodes << prefix + name;
    }
    return episodes;
}

QString previewText(const QImage &picture)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, kPreviewFormat);
    if (!writer.write(picture))
        return QString();
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

void clearSessionMedia(const QSharedPointer<TaroNetSession> &session)
{
    if (!session)
        return;
    session->removeProperty(kMediaPathProperty);
    session->removeProperty(kMediaRtpProperty);
    session->removeProperty(kMediaSsfProperty);
    session->removeProperty(kMediaHttpLiveProperty);
}

QString languageKey(const QString &text)
{
    const int equals = text.indexOf(QLatin1Char('='));
    return equals <= 0 ? text : text.left(equals);
}

TaroProcVideo::TaroProcVideo(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
    qRegisterMetaType<TaroNetMediaPtr>("TaroNetMediaPtr");
}

TaroProcVideo::~TaroProcVideo() = default;

bool TaroProcVideo::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    if (action == QLatin1String(kActionPlay) || action == QLatin1String(kActionPrepare))
        return play(url, map);
    if (action == QLatin1String(kActionSeek))
        return seek(url, map);
    if (action == QLatin1String(kActionStop))
        return stop(url, map, false);
    if (action == QLatin1String(kActionClose))
        return stop(url, map, true);
    if (action == QLatin1String(kActionClearProgress))
        return clearProgress(url, map);
    return false;
}

bool TaroProcVideo::play(const QUrl &url, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kVideoMutex));

    const QString userName = userNameOf(session);
    const QString path = stringValue(map, kKeyPath);
    const double seek = numberValue(map, kKeySeek, 0.0);
    QVariantMap options;
    for (const auto &option : kMediaOptions)
        options.insert(QLatin1String(option.key), boolValue(map, option.key, option.fallback));

    const int android = session->property(kPlatformAndroidProperty, 0).toInt();
    const QString protocol = map.contains(QLatin1String(kKeyProtocol))
        ? stringValue(map, kKeyProtocol)
        : QString::fromLatin1(android < kFirstHttpLiveAndroid ? kProtocolRtsp : kProtocolHttpLive);
    QString scheme = protocol;
    if (protocol == QLatin1String(kProtocolHttpLive)) {
        const bool ownScheme
            = android >= kFirstHttpLiveAndroid && android <= kLastHttpLiveSchemeAndroid;
        scheme = QString::fromLatin1(ownScheme ? kProtocolHttpLive : kSchemeHttp);
    } else if (protocol == QLatin1String(kProtocolSsf)) {
        scheme = QString::fromLatin1(kSchemeHttp);
    }
    if (map.contains(QLatin1String(kKeyProtocolScheme)))
        scheme = stringValue(map, kKeyProtocolScheme);

    // A folder is no video: only a readable file gets past here, and nothing has changed yet.
    const QFileInfo file = m_files ? m_files->resolveFile(userName, path) : QFileInfo();
    if (!file.isFile() || !file.isReadable()) {
        setError(map, kErrPath);
        return false;
    }

    const QString audioKey = languageKey(stringValue(map, kKeyAudioLang));
    const QString subtitleKey = languageKey(stringValue(map, kKeySubtitleLang));
    const double bandwidth = numberValue(map, kKeyBandwidth, 0.0);

    QUrl stream;
    stream.setScheme(scheme);
    stream.setHost(url.host());
    stream.setPort(url.port());

    const Delivery delivery = protocol == QLatin1String(kProtocolHttpLive) ? HttpLive
        : protocol == QLatin1String(kProtocolSsf)                          ? Ssf
                                                                           : Rtp;
    // The handler of the delivery just chosen configures the media: a session that switched
    // protocol may still hold an older handler of another kind.
    QSharedPointer<TaroNetMediaHandler> handler;
    const QString uriPath = createMedia(delivery, session, path, file, &handler);
    stream.setPath(uriPath);

    const TaroNetMediaPtr media = sessionMedia(session, map, false);
    if (!media) {
        clearSessionMedia(session);
        return false;
    }

    session->setProperty(kMediaAudioProperty, audioKey);
    session->setProperty(kMediaSubtitleProperty, subtitleKey);
    session->setProperty(kMediaBandwidthProperty, bandwidth);
    session->setProperty(kMediaOptionsProperty, options);

    double start = seek;
    if (seek < 0) {
        TaroRecentEntry record;
        const double progress
            = m_metadata && m_metadata->recent(userName, path, record) ? record.progress : 0.0;
        start = isStorableProgress(progress) ? media->lockedDuration() * progress / kMaxProgress
                                             : 0.0;
    }
    session->setProperty(kMediaSeekProperty, start);

    if (!handler) {
        // No half-made media stays behind for a later "seek" or "stop" to find.
        clearSessionMedia(session);
        setError(map, kErrMedia);
        return false;
    }

    const QSize screen = session->property(kScreenSizeProperty).toSize();
    TaroMediaSettings settings;
    if (!handler->configureMedia(media, screen, audioKey, subtitleKey,
            static_cast<int>(std::trunc(bandwidth)), &settings)) {
        clearSessionMedia(session);
        setError(map, kErrMedia);
        return false;
    }

    map.insert(QLatin1String(kKeyPrecache), media->lockedPlay(start));
    map.insert(QLatin1String(kKeyUrl), QString::fromLatin1(stream.toEncoded(QUrl::FullyEncoded)));
    map.insert(QLatin1String(kKeyWidth), settings.width);
    map.insert(QLatin1String(kKeyHeight), settings.height);
    map.insert(QLatin1String(kKeyDuration), media->lockedDuration());
    const TaroRational sar = settings.sampleAspectRatio;
    map.insert(QLatin1String(kKeyAspect),
        sar.num == 0 || sar.den == 0 ? 1.0 : double(sar.num) / double(sar.den));
    map.insert(QLatin1String(kKeyFastPlayable), settings.copyVideo);
    map.insert(QLatin1String(kKeyAudioBoost), settings.volume);
    map.insert(QLatin1String(kKeySeek), start);

    const QStringList episodes = episodesOf(file, path);
    if (!episodes.isEmpty())
        map.insert(QLatin1String(kKeyEpisodes), episodes);

    taroLog(kTag, TaroLogInfo,
        QStringLiteral("user '%1' play video '%2'").arg(loggedName(userName), path));
    return true;
}

bool TaroProcVideo::seek(const QUrl &url, QVariantMap &map)
{
    Q_UNUSED(url)
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kVideoMutex));

    const TaroNetMediaPtr media = sessionMedia(session, map, true);
    if (!media)
        return false;
    if (!media->hasVideo()) {
        setError(map, kErrMediaNoVideo);
        return false;
    }
    const double time = numberValue(map, kKeySeek, 0.0);
    const bool keyFrameOnly = boolValue(map, kKeyKeyFrameOnly, false);
    const QImage picture = media->lockedThumbnail(time, keyFrameOnly);
    const QString image = picture.isNull() ? QString() : previewText(picture);
    if (image.isEmpty()) {
        setError(map, kErrMediaNoPreview);
        return false;
    }
    map.insert(QLatin1String(kKeyImage), image);
    map.insert(QLatin1String(kKeyTime), media->lockedPosition());
    map.insert(QLatin1String(kKeyDuration), media->lockedDuration());
    return true;
}

bool TaroProcVideo::stop(const QUrl &url, QVariantMap &map, bool close)
{
    Q_UNUSED(url)
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kVideoMutex));

    const TaroNetMediaPtr media = sessionMedia(session, map, true);
    if (!media)
        return false;
    const QString userName = userNameOf(session);
    const QString mediaPath = media->mediaPath();
    const double progress = numberValue(map, kKeyProgress, -1.0);
    const bool async = boolValue(map, kKeyAsync, true);

    taroLog(kTag, TaroLogInfo,
        QStringLiteral("user '%1' %2 video '%3'")
            .arg(loggedName(userName), QLatin1String(close ? kActionClose : kActionStop),
                mediaPath));
    if (isStorableProgress(progress) && m_metadata)
        m_metadata->putRecent(userName, mediaPath, progress);

    TaroNetServer *server = this->server();
    if (async && server) {
        server->startRunnable(new TaroProcStopPlay(media, close));
    } else if (close) {
        media->close();
    } else {
        media->shutdown();
    }
    return true;
}

bool TaroProcVideo::clearProgress(const QUrl &url, QVariantMap &map)
{
    Q_UNUSED(url)
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    // Only the session's own user: the path is a bound value, never part of the statement.
    const QString userName = userNameOf(session);
    const QString path = stringValue(map, kKeyPath);
    if (!m_metadata || !m_metadata->removeRecent(userName, path)) {
        setError(map, kErrMedia);
        return false;
    }
    return true;
}

QString TaroProcVideo::createHttpLiveMedia(
    const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file)
{
    return createMedia(HttpLive, session, path, file, nullptr);
}

QString TaroProcVideo::createSsfMedia(
    const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file)
{
    return createMedia(Ssf, session, path, file, nullptr);
}

QString TaroProcVideo::createRtpMedia(
    const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file)
{
    return createMedia(Rtp, session, path, file, nullptr);
}

QString TaroProcVideo::createMedia(Delivery delivery, const QSharedPointer<TaroNetSession> &session,
    const QString &path, const QFileInfo &file, QSharedPointer<TaroNetMediaHandler> *handlerOut)
{
    clearSessionMedia(session);
    const TaroNetMediaPtr media = newMedia(delivery, path, file);
    if (!media)
        return QString();
    session->setProperty(kMediaPathProperty, path);
    session->setProperty(mediaProperty(delivery), QVariant::fromValue(media));
    const QSharedPointer<TaroNetMediaHandler> handler = newHandler(delivery, session);
    if (handlerOut)
        *handlerOut = handler;
    return handler ? handler->uriPath(path) : QString();
}

TaroNetMediaPtr TaroProcVideo::newMedia(
    Delivery delivery, const QString &path, const QFileInfo &file)
{
    // Smooth Streaming and RTP media are not part of this build.
    if (delivery == HttpLive)
        return TaroNetMediaPtr(new TaroHttpLiveMedia(path, file));
    return TaroNetMediaPtr();
}

QSharedPointer<TaroNetMediaHandler> TaroProcVideo::newHandler(
    Delivery delivery, const QSharedPointer<TaroNetSession> &session)
{
    if (delivery == HttpLive)
        return TaroHttpLiveHandler::create(session, m_files);
    return QSharedPointer<TaroNetMediaHandler>();
}

QSharedPointer<TaroNetMediaHandler> TaroProcVideo::findMediaHandler(
    const QSharedPointer<TaroNetSession> &session)
{
    TaroNetServer *server = this->server();
    if (!session || !server)
        return QSharedPointer<TaroNetMediaHandler>();
    for (const TaroHandlerKind *kind :
        { &TaroHandlerKind::HttpLive, &TaroHandlerKind::Ssf, &TaroHandlerKind::Rtsp }) {
        if (!session->hasProperty(kind->matchProperty))
            continue;
        const QRegularExpression pattern
            = session->property(kind->matchProperty).toRegularExpression();
        return server->findHandler(QLatin1String(kind->protocol), pattern)
            .objectCast<TaroNetMediaHandler>();
    }
    return QSharedPointer<TaroNetMediaHandler>();
}

TaroNetMediaPtr TaroProcVideo::sessionMedia(
    const QSharedPointer<TaroNetSession> &session, QVariantMap &map, bool checkPath)
{
    if (!session)
        return TaroNetMediaPtr();
    if (checkPath
        && stringValue(map, kKeyPath) != session->property(kMediaPathProperty).toString()) {
        setError(map, kErrMediaPath);
        return TaroNetMediaPtr();
    }
    TaroNetMediaPtr media;
    for (const char *key : { kMediaHttpLiveProperty, kMediaSsfProperty, kMediaRtpProperty }) {
        if (session->hasProperty(key)) {
            media = session->property(key).value<TaroNetMediaPtr>();
            break;
        }
    }
    if (!media)
        setError(map, kErrMedia);
    return media;
}
