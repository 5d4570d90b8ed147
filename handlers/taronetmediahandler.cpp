/*
 * Prepares a media for streaming to one client and finds or makes the media that a client session
 * keeps. prepareMedia sets flags by the request's platform and hands over to configureMedia, which
 * fills what the caller left open from the session's properties and the settings file, then sets
 * the media up. sessionMedia keeps one media under a session property, so repeated requests for
 * the same file go on with the same object. The client session may end at any time, so
 * configureMedia holds it by a shared pointer while it works.
 */
#include "handlers/taronetmediahandler.h"

#include "core/tarosettings.h"
#include "media/taromediaflags.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"

#include <QFileInfo>

namespace {

const char kVideoFilterSetting[] = "prefs/video.filter";
const char kMaxThreadsSetting[] = "prefs/max.threads";
const char kSubtitleFontSetting[] = "prefs/subtitle.font";
const char kSubtitleScaleSetting[] = "prefs/subtitle.scale";
const char kSubtitleEncodingSetting[] = "prefs/subtitle.encoding";
const char kDefaultSubtitleFont[] = "Arial";
const double kDefaultSubtitleScale = 1.0;
const char kAnyLanguage[] = "*";
const char kUniformSubtitleOption[] = "uniform-subtitle";

// Android 1.0 .. 3.2 (API 13) players also need copied video within strict rate limits.
const int kLastStrictAndroid = 13;
const int kAndroidFlags = FillSilence | Align16;
const int kStrictAndroidFlags = FillSilence | StrictCopy | Align16;

} // namespace

TaroNetMediaHandler::TaroNetMediaHandler(
    const QRegularExpression &pattern, const QByteArray &sessionId)
    : TaroCoreMediaHandler(pattern, sessionId)
{
}

TaroNetMediaHandler::TaroNetMediaHandler(
    const QString &protocol, const QRegularExpression &pattern, const QByteArray &sessionId)
    : TaroCoreMediaHandler(protocol, pattern, sessionId)
{
}

TaroNetMediaHandler::~TaroNetMediaHandler() = default;

bool TaroNetMediaHandler::configureMedia(const TaroNetMediaPtr &media, const QSize &screen,
    const QString &audioLanguage, const QString &subtitleLanguage, int bandwidth,
    TaroMediaSettings *out)
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner || !media)
        return false;

    // A session without the property reads as 0, takes neither branch and keeps the flags that
    // prepareMedia set from the request. Version 13 still gets the strict flags, 14 the others.
    const int android = owner->property(kPlatformAndroidProperty).toInt();
    if (android > kLastStrictAndroid)
        media->lockedSetFlags(kAndroidFlags);
    else if (android > 0)
        media->lockedSetFlags(kStrictAndroidFlags);

    // The argument wins, then the session's property, and "*" stands in when the session has none.
    const QString audio = !audioLanguage.isEmpty()
        ? audioLanguage
        : owner->property(kMediaAudioProperty, QLatin1String(kAnyLanguage)).toString();
    const QString subtitle = !subtitleLanguage.isEmpty()
        ? subtitleLanguage
        : owner->property(kMediaSubtitleProperty, QLatin1String(kAnyLanguage)).toString();
    if (bandwidth == 0)
        bandwidth = owner->property(kMediaBandwidthProperty).toInt();

    TaroSettings settings;
    // A copy of the session's options: the defaults added below reach the media but are not
    // written back, and an option the session holds wins over the settings file.
    QVariantMap options = owner->property(kMediaOptionsProperty).toMap();
    if (!options.contains(kOptionVideoFilter))
        options.insert(kOptionVideoFilter, settings.value(kVideoFilterSetting).toInt());
    if (!options.contains(kOptionMaxThreads))
        options.insert(kOptionMaxThreads, settings.value(kMaxThreadsSetting).toInt());

    // The session may hold an empty subtitle language; the media then gets an empty list, not a
    // list with one empty name.
    QStringList subtitles;
    if (!subtitle.isEmpty())
        subtitles << subtitle;
    const QString font
        = settings.value(kSubtitleFontSetting, QLatin1String(kDefaultSubtitleFont)).toString();
    const double scale = settings.value(kSubtitleScaleSetting, kDefaultSubtitleScale).toDouble();
    const QString encoding
        = settings.value(kSubtitleEncodingSetting, QLatin1String(kAnyLanguage)).toString();
    const bool uniform = options.value(kUniformSubtitleOption).toBool();

    // The style is applied whether or not the setup succeeded, so the result is kept and returned
    // last. `out` is passed on as it came; prepareMedia gives null.
    const bool ready = media->lockedSetup(
        screen.width(), screen.height(), audio, subtitles, bandwidth, options, out);
    media->lockedSetSubtitleStyle(font, scale, encoding, uniform);
    return ready;
}

bool TaroNetMediaHandler::prepareMedia(
    const TaroNetMediaPtr &media, TaroNetRequest *request, int bandwidth)
{
    if (!media)
        return false;
    const QSize screen = clientScreenSize(request);
    // Has to come before configureMedia, which sets the flags again when the session knows the
    // Android version.
    media->lockedSetFlags(isAndroidClient(request) ? kStrictAndroidFlags : 0);
    return configureMedia(media, screen, QString(), QString(), bandwidth, nullptr);
}

void TaroNetMediaHandler::answerBusy(TaroNetResponse *response)
{
    response->setStatus(503, "Service Unavailable");
    response->setHeader("Retry-After", TaroMediaBudget::kRetrySeconds);
}

TaroNetMediaPtr TaroNetMediaHandler::sessionMedia(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, bool create, const char *property,
    TaroFileRegistry *files, const MediaKindTest &isKind, const MediaMaker &make)
{
    // An unset property gives a null pointer, so `isKind` must accept null and answer false for
    // it.
    TaroNetMediaPtr current = session->property(property).value<TaroNetMediaPtr>();
    if (!isKind(current))
        current.reset();
    if (!create) {
        if (!current)
            response->setStatus(404, "Not Found");
        return current;
    }
    // Without a path the media already held is returned, null if there is none, and no status is
    // set here.
    const QString path = resolveMediaPath(request, response);
    if (path.isEmpty())
        return current;
    const QFileInfo file = resolveFile(files, path);
    if (!file.filePath().isEmpty()) {
        // Compared by absolute file path, so two request paths that lead to the same file share
        // one media.
        if (current && current->filePath() == file.absoluteFilePath())
            return current;
        if (file.isFile() && file.isReadable()) {
            const TaroNetMediaPtr made(TaroNetMedia::share(make(path, file)));
            // Takes the place of the media stored before; requests still holding that one keep it
            // alive until they are done.
            session->setProperty(property, QVariant::fromValue(made));
            return made;
        }
    }
    // A refused or unreadable file leaves the stored media in its property, though the caller gets
    // null.
    response->setStatus(404, "Not Found");
    return TaroNetMediaPtr();
}
