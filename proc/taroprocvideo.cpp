/*
 * Handles a client's video actions on one media kept in its session. Play picks a delivery,
 * replaces the session's media through createMedia, configures it, asks for admission, starts it
 * and answers the stream URL; a failure after the replacement clears the session again, so no
 * half-made media remains. Seek and stop find that media through sessionMedia, to take a preview
 * picture or to save progress and end it. These three hold the session's video mutex for their
 * whole run, while the helpers take no lock and rely on their caller. The map is request and reply
 * at once, so request values are read before the reply overwrites them.
 */
#include "proc/taroprocvideo.h"

#include "core/tarologger.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttplivehandler.h"
#include "handlers/tarortsphandler.h"
#include "handlers/tarossfhandler.h"
#include "handlers/taronetmediahandler.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouser.h"
#include "media/tarohttplivemedia.h"
#include "media/tarortpmedia.h"
#include "media/tarossfmedia.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"
#include "proc/taroprocstopplay.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QMutexLocker>

#include <cmath>

namespace {

const QByteArray kTag("proc-video");

using namespace TaroProc;

// The media options a "play" hands to the media, with their defaults.
const struct
{
    QLatin1String key;
    // Applies when the request lacks the key; an explicit false still wins over a default of true.
    bool fallback;
} kMediaOptions[] = {
    { kKeyFastPlayable, false },
    { kKeySquareAspect, false },
    { kKeyVideoCrf, false },
    { kKeyAudioBoostAc3, true },
    { kKeyAudioVbr, true },
    { kKeyUniformSubtitle, false },
};

const char kAnonymous[] = "anonymous";
// QString: the path of the video the session last made a media for. Unlike "media-path" it
// outlives the stream (an RTSP player's TEARDOWN drops that), so a stop that comes after the
// player let go still stores how far the user got.
const char kPropertyMediaPlayed[] = "media-played";
const char kPreviewFormat[] = "JPEG";

// Android 2.3 .. 3.x players name HTTP Live Streaming by a scheme of their own.
const int kFirstHttpLiveAndroid = 9;
const int kLastHttpLiveSchemeAndroid = 11;

const double kMaxProgress = 100.0;

// int: with the media error of a "play" the server is too busy for, the seconds after which
// the client may ask again. Clients that know only the error show it as they always did.
const char kKeyRetryAfter[] = "retry-after";

// Latest time a client may start or preview at: beyond any real media, and small enough that
// the media's microsecond stamps stay far from overflowing.
const double kMaxSeekSeconds = 1e7;
// Bit rates a client may ask for (bit/s): far above any stream this server makes.
const int kMaxBandwidth = 1000 * 1000 * 1000;

// Names the session property that holds the media of a delivery. The same three properties are
// listed in clearSessionMedia and sessionMedia, so a new delivery has to be added in all three
// places.
const char *mediaProperty(TaroProcVideo::Delivery delivery)
{
    switch (delivery) {
    case TaroProcVideo::HttpLive:
        return kMediaHttpLiveProperty;
    case TaroProcVideo::Ssf:
        return kPropertyMediaSsf;
    case TaroProcVideo::Rtp:
        break;
    }
    return kPropertyMediaRtp;
}

QString userNameOf(const QSharedPointer<TaroNetSession> &session)
{
    return session->user().name();
}

// For log lines only; lookups and stored progress use the unchanged name, even when it is empty.
QString loggedName(const QString &userName)
{
    return userName.isEmpty() ? QString::fromLatin1(kAnonymous) : userName;
}

QString stringValue(const QVariantMap &map, QLatin1String key)
{
    return map.value(key).toString();
}

// Tells a missing key from a false one. Text values follow QVariant's rule: empty, "0" and "false"
// are false, other text is true.
bool boolValue(const QVariantMap &map, QLatin1String key, bool fallback)
{
    const QVariant value = map.value(key);
    return value.isValid() ? value.toBool() : fallback;
}

// A time the client asks for; any negative one stands for "the resume point".
double seekValue(const QVariantMap &map)
{
    return requestDouble(map, kKeySeek, 0.0, -1.0, kMaxSeekSeconds);
}

void setError(QVariantMap &map, QLatin1String code)
{
    map.insert(kKeyError, code);
}

// A stored progress is a share of the duration; anything else would resume nonsense later.
bool isStorableProgress(double progress)
{
    return std::isfinite(progress) && progress > 0.0 && progress <= kMaxProgress;
}

// Lists the videos in the file's own folder whose episode key starts with this file's key,
// ignoring case, in name order. The names become shared paths again by putting the request path's
// folder in front.
QStringList episodesOf(const QFileInfo &file, const QString &path)
{
    const QString key = episodeKey(file.fileName());
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // Keeps the slash: for "/tv/a.mkv" the last slash is at 3, so the prefix is the first 4
    // characters, "/tv/".
    const QString prefix = slash < 0 ? QString() : path.left(slash + 1);
    const QStringList names = QDir(file.absolutePath())
                                  .entryList(mediaNameFilters(kKindVideo), QDir::Files, QDir::Name);
    QStringList episodes;
    for (const QString &name : names) {
        if (episodeKey(name).startsWith(key, Qt::CaseInsensitive))
            episodes << prefix + name;
    }
    return episodes;
}

// Encodes the picture in memory and returns it as Base64 text, which fits into the reply map. An
// empty result means the encoding failed.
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

// Drops the media of whichever delivery is set, together with both remembered paths. The language,
// bandwidth, option and seek properties stay; the next play that gets as far as a media overwrites
// them. Another holder of the shared pointer, such as a queued stop job, keeps the media alive
// beyond this.
void clearSessionMedia(const QSharedPointer<TaroNetSession> &session)
{
    if (!session)
        return;
    session->removeProperty(kMediaPathProperty);
    session->removeProperty(kPropertyMediaPlayed);
    session->removeProperty(kPropertyMediaRtp);
    session->removeProperty(kPropertyMediaSsf);
    session->removeProperty(kMediaHttpLiveProperty);
}

QString languageKey(const QString &text)
{
    const int equals = text.indexOf(QLatin1Char('='));
    // "en=English" gives "en". Text without "=" (index -1) and text starting with it (index 0)
    // come back whole, so a non-empty choice never turns into an empty key.
    return equals <= 0 ? text : text.left(equals);
}

TaroProcVideo::TaroProcVideo(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
    // Makes the pointer type known to Qt by name, as queued signal arguments need; registering it
    // again just returns the same id.
    qRegisterMetaType<TaroNetMediaPtr>("TaroNetMediaPtr");
}

TaroProcVideo::~TaroProcVideo() = default;

bool TaroProcVideo::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    // Prepare takes the same path as play, the start of the media included.
    if (action == kActionPlay || action == kActionPrepare)
        return play(url, map);
    if (action == kActionSeek)
        return seek(url, map);
    if (action == kActionStop)
        return stop(url, map, false);
    if (action == kActionClose)
        return stop(url, map, true);
    if (action == kActionClearProgress)
        return clearProgress(url, map);
    return false;
}

bool TaroProcVideo::play(const QUrl &url, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    // Held to the end, so a seek or stop of the same session can't see the media between its
    // replacement and its start.
    QMutexLocker locker(session->mutex(kMutexVideo));

    const QString userName = userNameOf(session);
    const QString path = stringValue(map, kKeyPath);
    const double seek = seekValue(map);
    QVariantMap options;
    for (const auto &option : kMediaOptions)
        options.insert(option.key, boolValue(map, option.key, option.fallback));

    const int android = session->property(kPlatformAndroidProperty, 0).toInt();
    // An explicit protocol wins. Otherwise the Android level decides: 8 gives RTSP, 9 and above
    // HTTP Live. A session without the property counts as 0 and gets RTSP.
    const QString protocol = map.contains(kKeyProtocol)
        ? stringValue(map, kKeyProtocol)
        : QString(android < kFirstHttpLiveAndroid ? kProtocolRtsp : kProtocolHttpLive);
    QString scheme = protocol;
    if (protocol == kProtocolHttpLive) {
        const bool ownScheme
            = android >= kFirstHttpLiveAndroid && android <= kLastHttpLiveSchemeAndroid;
        // Level 10 gets the players' own scheme, level 14 plain HTTP; both are served by the same
        // delivery.
        scheme = ownScheme ? kProtocolHttpLive : kSchemeHttp;
    } else if (protocol == kProtocolSsf) {
        scheme = kSchemeHttp;
    }
    // Replaces the scheme in the answered URL and nothing else: the delivery below is still chosen
    // by the protocol.
    if (map.contains(kKeyProtocolScheme))
        scheme = stringValue(map, kKeyProtocolScheme);

    // A folder is no video: only a readable file gets past here, and nothing has changed yet.
    const QFileInfo file = m_files ? m_files->resolveFile(userName, path) : QFileInfo();
    // A default QFileInfo is no file, so a handler without a registry ends here too.
    if (!file.isFile() || !file.isReadable()) {
        setError(map, kErrPath);
        return false;
    }

    const QString audioKey = languageKey(stringValue(map, kKeyAudioLang));
    const QString subtitleKey = languageKey(stringValue(map, kKeySubtitleLang));
    // The upper bound of 1000000000 fits a 32-bit int, which the cast for configureMedia depends
    // on.
    const double bandwidth = requestDouble(map, kKeyBandwidth, 0.0, 0.0, kMaxBandwidth);

    QUrl stream;
    stream.setScheme(scheme);
    // Host and port are taken from the URL passed in. Without an explicit port, port() is -1, and
    // setting that leaves the stream URL without one.
    stream.setHost(url.host());
    stream.setPort(url.port());

    // A protocol that is neither of the two named here is delivered as Rtp.
    const Delivery delivery = protocol == kProtocolHttpLive ? HttpLive
        : protocol == kProtocolSsf                          ? Ssf
                                                            : Rtp;
    // The handler of the delivery just chosen configures the media: a session that switched
    // protocol may still hold an older handler of another kind.
    QSharedPointer<TaroNetMediaHandler> handler;
    const QString uriPath = createMedia(delivery, session, path, file, &handler);
    stream.setPath(uriPath);

    // No path check is needed, as createMedia has just stored this very path. Null means that no
    // media could be made, and the error is set by then.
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
    // Turns the stored percentage into a time: a progress of 25 in a video with a duration of 3600
    // starts at 900. Without a usable record playback starts at 0.
    if (seek < 0) {
        TaroRecentEntry record;
        const double progress
            = m_metadata && m_metadata->recent(userName, path, record) ? record.progress : 0.0;
        start = isStorableProgress(progress) ? media->lockedDuration() * progress / kMaxProgress
                                             : 0.0;
    }
    session->setProperty(kPropertyMediaSeek, start);

    if (!handler) {
        // No half-made media stays behind for a later "seek" or "stop" to find.
        clearSessionMedia(session);
        setError(map, kErrMedia);
        return false;
    }

    const QSize screen = session->property(kScreenSizeProperty).toSize();
    TaroMediaSettings settings;
    // Fills the settings that the reply is built from below. A session without a screen size
    // passes an invalid QSize.
    if (!handler->configureMedia(media, screen, audioKey, subtitleKey,
            static_cast<int>(std::trunc(bandwidth)), &settings)) {
        clearSessionMedia(session);
        setError(map, kErrMedia);
        return false;
    }

    // The streams running may leave no room for this one: the client hears it now, not from
    // the player it hands the URL to.
    if (!admitted(media->lockedAdmission(true), session, path, map))
        return false;
    // The answer to the start itself is checked right after this call, so the admission above
    // isn't final. The reply gets its stream values once both have passed.
    const double precache = media->lockedPlay(start);
    if (!admitted(media->startAnswer(), session, path, map))
        return false;
    map.insert(kKeyPrecache, precache);
    map.insert(kKeyUrl, QString::fromLatin1(stream.toEncoded(QUrl::FullyEncoded)));
    map.insert(kKeyWidth, settings.width);
    map.insert(kKeyHeight, settings.height);
    map.insert(kKeyDuration, media->lockedDuration());
    const TaroRational sar = settings.sampleAspectRatio;
    // A ratio with a zero part counts as square pixels. The casts keep the fraction: 16:15 gives
    // about 1.067, where integer division would give 1.
    map.insert(kKeyAspect, sar.num == 0 || sar.den == 0 ? 1.0 : double(sar.num) / double(sar.den));
    // Overwrites the request's option of the same key with what the configuration settled on.
    map.insert(kKeyFastPlayable, settings.copyVideo);
    map.insert(kKeyAudioBoost, settings.volume);
    // The resolved start, so a client that sent a negative time learns where playback resumes.
    map.insert(kKeySeek, start);

    const QStringList episodes = episodesOf(file, path);
    if (!episodes.isEmpty())
        map.insert(kKeyEpisodes, episodes);

    taroLog(kTag, TaroLogInfo,
        QStringLiteral("user '%1' play video '%2'").arg(loggedName(userName), path));
    return true;
}

bool TaroProcVideo::admitted(int answer, const QSharedPointer<TaroNetSession> &session,
    const QString &path, QVariantMap &map)
{
    // Any value other than Admitted is a refusal; of these, Busy alone adds a retry time and a log
    // line. Callers just return false, as the cleanup and the error are done here.
    if (answer == TaroMediaBudget::Admitted)
        return true;
    clearSessionMedia(session);
    setError(map, kErrMedia);
    if (answer == TaroMediaBudget::Busy) {
        map.insert(QLatin1String(kKeyRetryAfter), TaroMediaBudget::kRetrySeconds);
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("user '%1' play video '%2': busy, told to ask again in %3 s")
                .arg(loggedName(userNameOf(session)), path)
                .arg(TaroMediaBudget::kRetrySeconds));
    }
    return false;
}

// Answers a still picture of the session's current media at the requested time; the start time
// stored by play is not changed.
bool TaroProcVideo::seek(const QUrl &url, QVariantMap &map)
{
    Q_UNUSED(url)
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kMutexVideo));

    const TaroNetMediaPtr media = sessionMedia(session, map, true);
    if (!media)
        return false;
    if (!media->hasVideo()) {
        setError(map, kErrMediaNoVideo);
        return false;
    }
    // The lower bound is 0 here, not -1 as in play, because a preview has no resume point.
    const double time = requestDouble(map, kKeySeek, 0.0, 0.0, kMaxSeekSeconds);
    const bool keyFrameOnly = boolValue(map, kKeyKeyFrameOnly, false);
    const QImage picture = media->lockedThumbnail(time, keyFrameOnly);
    const QString image = picture.isNull() ? QString() : previewText(picture);
    // A missing picture and a failed encoding end in the same error.
    if (image.isEmpty()) {
        setError(map, kErrMediaNoPreview);
        return false;
    }
    map.insert(kKeyImage, image);
    // Time and duration are read from the media after the picture was taken, not echoed from the
    // request.
    map.insert(kKeyTime, media->lockedPosition());
    map.insert(kKeyDuration, media->lockedDuration());
    return true;
}

// Saves the progress first and then ends the media, on the pool or on this thread. The session
// keeps its media properties, so the media can still be found there afterwards.
bool TaroProcVideo::stop(const QUrl &url, QVariantMap &map, bool close)
{
    Q_UNUSED(url)
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kMutexVideo));

    const TaroNetMediaPtr media = sessionMedia(session, map, true);
    const QString played = session->property(kPropertyMediaPlayed).toString();
    if (!media) {
        // The stream is gone already (an RTSP player tears it down before its app stops):
        // nothing is left to end, but the progress of what the session last played is kept.
        if (played.isEmpty() || stringValue(map, kKeyPath) != played)
            return false;
        // sessionMedia has already put an error into the map for the missing media. This case goes
        // on to succeed, so the error must not reach the client.
        map.remove(kKeyError);
    }
    const QString userName = userNameOf(session);
    const QString mediaPath = media ? media->mediaPath() : played;
    // Only a share in (0, 100] is stored; anything beyond stays beyond.
    const double progress = requestDouble(map, kKeyProgress, -1.0, -1.0, kMaxProgress + 1.0);
    const bool async = boolValue(map, kKeyAsync, true);

    taroLog(kTag, TaroLogInfo,
        QStringLiteral("user '%1' %2 video '%3'")
            .arg(loggedName(userName), close ? kActionClose : kActionStop, mediaPath));
    // A request without progress yields -1 and stores nothing, so an earlier resume point
    // survives. The same holds for a progress of 0.
    if (isStorableProgress(progress) && m_metadata)
        m_metadata->putRecent(userName, mediaPath, progress);

    TaroNetServer *server = this->server();
    if (!media) {
        return true;
    } else if (async && server) {
        // The job holds its own reference to the media and may run after this reply is sent and
        // the mutex is released. Without a server there is no pool, and the calls below end the
        // media before the reply.
        server->startRunnable(new TaroProcStopPlay(media, close));
    } else if (close) {
        media->close();
    } else {
        media->shutdown();
    }
    return true;
}

// Works on stored progress alone and doesn't touch the session's media, so it takes no video
// mutex.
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
    // The null pointer means the handler isn't wanted. play calls createMedia directly because it
    // has to configure the media through that handler.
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
    // Clearing comes first, so even when no new media can be made, the previous one is not left to
    // be taken for it.
    clearSessionMedia(session);
    const TaroNetMediaPtr media = newMedia(delivery, path, file);
    if (!media)
        return QString();
    session->setProperty(kMediaPathProperty, path);
    session->setProperty(kPropertyMediaPlayed, path);
    session->setProperty(mediaProperty(delivery), QVariant::fromValue(media));
    // Created after the media and its path are stored, so the handler's create call gets a session
    // that already holds both.
    const QSharedPointer<TaroNetMediaHandler> handler = newHandler(delivery, session);
    if (handlerOut)
        *handlerOut = handler;
    // With no handler the path is empty but the media stays in the session; play clears it then.
    // When the media itself is missing, handlerOut is left untouched, so the caller has to pass it
    // in as null.
    return handler ? handler->uriPath(path) : QString();
}

// Picks the media class by delivery. The raw object goes straight into a shared pointer, so no
// caller has to delete it.
TaroNetMediaPtr TaroProcVideo::newMedia(
    Delivery delivery, const QString &path, const QFileInfo &file)
{
    if (delivery == HttpLive)
        return TaroNetMedia::share<TaroNetMedia>(new TaroHttpLiveMedia(path, file));
    if (delivery == Rtp)
        return TaroNetMedia::share<TaroNetMedia>(new TaroRtpMedia(path, file));
    if (delivery == Ssf)
        return TaroNetMedia::share<TaroNetMedia>(new TaroSsfMedia(path, file));
    return TaroNetMediaPtr();
}

QSharedPointer<TaroNetMediaHandler> TaroProcVideo::newHandler(
    Delivery delivery, const QSharedPointer<TaroNetSession> &session)
{
    if (delivery == HttpLive)
        return TaroHttpLiveHandler::create(session, m_files);
    if (delivery == Rtp)
        return TaroRtspHandler::create(session, m_files);
    if (delivery == Ssf)
        return TaroSsfHandler::create(session, m_files);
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
        // The first property present decides. If the server then finds no handler for its pattern,
        // the answer is null and the remaining kinds are not tried.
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
    // A session without a stored path compares as empty text, so a request without a path passes
    // this test and gets the missing media error below instead of the path error.
    if (checkPath
        && stringValue(map, kKeyPath) != session->property(kMediaPathProperty).toString()) {
        setError(map, kErrMediaPath);
        return TaroNetMediaPtr();
    }
    TaroNetMediaPtr media;
    for (const char *key : { kMediaHttpLiveProperty, kPropertyMediaSsf, kPropertyMediaRtp }) {
        if (session->hasProperty(key)) {
            // The search ends at the first property present, even if its value holds no media.
            // createMedia clears the other deliveries before it stores one, so the order here
            // rarely has to decide.
            media = session->property(key).value<TaroNetMediaPtr>();
            break;
        }
    }
    if (!media)
        setError(map, kErrMedia);
    return media;
}
