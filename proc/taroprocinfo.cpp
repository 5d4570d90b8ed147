#include "proc/taroprocinfo.h"

#include "av/taroavinput.h"
#include "av/taroavlanguages.h"
#include "subtitle/tarosubtitletrack.h"
#include "library/taroaudiotags.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "media/taronetmedia.h"
#include "net/taronetsession.h"
#include "proc/taroencodeimage.h"
#include "proc/tarofolderlisting.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSize>

#include <algorithm>
#include <cmath>

namespace {

const QString kActionInfo = QStringLiteral("info");
const QString kActionInfoItems = QStringLiteral("info-items");
const QString kPathList = QStringLiteral("path-list");
const QString kIncludeErrors = QStringLiteral("include-errors");
const QString kItems = QStringLiteral("items");
const QString kError = QStringLiteral("error");
const QString kErrorItem = QStringLiteral("error"); // title and type of a failed list entry
const QString kErrorPath = QStringLiteral("err.path");
const QString kErrorMedia = QStringLiteral("err.media");
const QString kPath = QStringLiteral("path");
const QString kTitle = QStringLiteral("title");
const QString kType = QStringLiteral("type");
const QString kSize = QStringLiteral("size");
const QString kDuration = QStringLiteral("duration");
const QString kBps = QStringLiteral("bps");
const QString kArtist = QStringLiteral("artist");
const QString kAlbum = QStringLiteral("album");
const QString kMetadata = QStringLiteral("metadata");
const QString kImage = QStringLiteral("image");
const QString kVideo = QStringLiteral("video");
const QString kAudio = QStringLiteral("audio");
const QString kFolderSuffix = QStringLiteral("-folder");
const QString kWidth = QStringLiteral("width");
const QString kHeight = QStringLiteral("height");
const QString kFps = QStringLiteral("fps");
const QString kAspect = QStringLiteral("aspect");
const QString kFastPlayable = QStringLiteral("fast-playable");
const QString kProgress = QStringLiteral("progress");
const QString kWatched = QStringLiteral("watched");
const QString kTime = QStringLiteral("time");
const QString kAudioBoostAc3 = QStringLiteral("audio-boost-ac3");
const QString kAudioLangs = QStringLiteral("audio-langs");
const QString kSubtitleLangs = QStringLiteral("subtitle-langs");
const QString kSeek = QStringLiteral("seek");
const QString kImageType = QStringLiteral("image-type");
const QString kImageWidth = QStringLiteral("image-width");
const QString kImageHeight = QStringLiteral("image-height");
const QString kAcceptLangTitle = QStringLiteral("accept-lang-title");
const QString kListKind = QStringLiteral("list");
const QString kPreviewKind = QStringLiteral("preview");
const QByteArray kScreenSize("screen-size");
const QByteArray kPlatformAndroid("platform-android");
const QString kMetaTitle = QStringLiteral("title");
const QString kMetaArtist = QStringLiteral("artist");
const QString kMetaAlbum = QStringLiteral("album");

const int kMaxDecodeSteps = 250;
const int kEnoughPictures = 15;

// Copy-test flags by Android SDK level: older players get the stricter rate limits.
int androidClientFlags(int sdkLevel)
{
    if (sdkLevel < 1)
        return 0;
    return sdkLevel <= 13 ? 11 : 9;
}

// JSON has no NaN or infinity: an unknown rate or a broken ratio is reported as 0.
double finiteOrZero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

// Where in the video its picture is taken: the asked time, else the resume point; never the
// first or last 3 seconds, which are mostly black or credits.
double frameTime(double seek, double duration, double progress)
{
    double s = seek;
    if (s < 0)
        s = duration * progress / 100;
    if (s <= 3 || s >= duration - 3)
        s = std::min(duration * 0.25, 123.0);
    if (s >= duration)
        s = std::max(duration * 2 / 3, duration - 60);
    return s;
}

QString firstComponent(const QString &path)
{
    return path.section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty)
        .section(QLatin1Char('/'), 0, 0);
}

void writeFolder(
    TaroFileRegistry *files, const QString &path, const QFileInfo &folder, QVariantMap &info)
{
    const TaroFolderBinding binding = files->findBinding(firstComponent(path));
    info[kPath] = path;
    info[kTitle] = QDir(folder.absoluteFilePath()).dirName();
    info[kDuration] = 0;
    info[kSize] = countMediaFiles(folder.absoluteFilePath(), files->mediaTypeOf(path));
    info[kType] = (binding.isNull() ? QString() : binding.type()) + kFolderSuffix;
}

void writeCached(
    const QString &path, const QFileInfo &file, const TaroMediaInfo &row, QVariantMap &info)
{
    info[kPath] = path;
    info[kTitle] = row.title;
    info[kDuration] = row.duration;
    info[kSize] = file.size();
    if (!row.artist.isEmpty())
        info[kArtist] = row.artist;
    if (!row.album.isEmpty())
        info[kAlbum] = row.album;
    if (!row.image.isEmpty())
        info[kImage] = QString::fromLatin1(row.image);
    if (row.width != 0 && row.height != 0) {
        QVariantMap video { { kWidth, row.width }, { kHeight, row.height } };
        if (row.progress != 0)
            video[kProgress] = row.progress;
        info[kVideo] = video;
        info[kType] = kVideo;
    } else {
        info[kType] = kAudio;
    }
}

// The picture of a video: the frame at the chosen time, or, when that one is flat grey (a
// fade, a blank leader), a later frame once enough real pictures went by.
TaroAvPicture takePicture(TaroAvInput &input, double seconds, bool preview)
{
    input.seek(
        seconds, (preview || seconds < 10) ? TaroAvInput::SeekFrameToo : TaroAvInput::SeekFrame);
    TaroAvPicture picture = input.currentPicture();
    int step = 0;
    // A seek to where the input already stands decodes nothing: the first picture from there
    // is the one at the frame time.
    while (picture.isNull() && step < kMaxDecodeSteps) {
        ++step;
        const int kind = input.decodeNext();
        if (kind == 0)
            return picture;
        if (kind == TaroAvMediaVideo)
            picture = input.currentPicture();
    }
    if (!picture.isNull() && !picture.isGrey())
        return picture;
    int counted = 0;
    for (; step < kMaxDecodeSteps; ++step) {
        const int kind = input.decodeNext();
        if (kind == 0)
            break;
        if (kind != TaroAvMediaVideo)
            continue;
        picture = input.currentPicture();
        if (!picture.isGrey() && ++counted >= kEnoughPictures)
            break;
    }
    return picture;
}

} // namespace

QString formatLanguageList(const QList<TaroTrackLanguage> &list, bool withTitles)
{
    QHash<QString, int> counts;
    for (const TaroTrackLanguage &entry : list)
        ++counts[entry.language];
    QString text;
    for (const TaroTrackLanguage &entry : list) {
        if (!text.isEmpty())
            text += QLatin1Char('|');
        if (counts.value(entry.language) < 2)
            text += entry.language;
        else if (withTitles && !entry.title.isEmpty())
            text
                += QStringLiteral("%1#%2=%3").arg(entry.language).arg(entry.index).arg(entry.title);
        else
            text += QStringLiteral("%1#%2").arg(entry.language).arg(entry.index);
    }
    return text;
}

TaroProcInfo::TaroProcInfo(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *meta)
    : TaroProcHandler(path)
    , m_files(files)
    , m_meta(meta)
{
}

TaroProcInfo::~TaroProcInfo() = default;

bool TaroProcInfo::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    Q_UNUSED(url);
    if (action == kActionInfo)
        return info(map);
    if (action == kActionInfoItems)
        return infoItems(map);
    return false;
}

bool TaroProcInfo::info(QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    return makeInfo(session, map.value(kPath).toString(), map);
}

bool TaroProcInfo::infoItems(QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    const bool includeErrors = map.value(kIncludeErrors).toBool();
    const QVariant pathList = map.value(kPathList);
    QVariantList items;
    if (pathList.type() == QVariant::List || pathList.type() == QVariant::StringList) {
        for (const QVariant &entry : pathList.toList()) {
            const QString path = entry.toString();
            QVariantMap item;
            if (makeInfo(session, path, item)) {
                items << item;
            } else if (includeErrors) {
                item[kPath] = path;
                item[kTitle] = kErrorItem;
                item[kSize] = 0;
                item[kDuration] = 0;
                item[kType] = kErrorItem;
                items << item;
            }
        }
    }
    map[kItems] = items;
    return true;
}

bool TaroProcInfo::makeInfo(
    const QSharedPointer<TaroNetSession> &session, const QString &path, QVariantMap &info)
{
    const QString userName = session ? session->user().name() : QString();
    const QFileInfo file = m_files ? m_files->resolveFile(userName, path) : QFileInfo();
    if (!file.isReadable()) {
        info[kError] = kErrorPath;
        return false;
    }
    if (file.isDir()) {
        writeFolder(m_files, path, file, info);
        return true;
    }

    const double seek = info.value(kSeek, -1).toDouble();
    const QString imageType = info.value(kImageType, kListKind).toString();
    const int imageWidth = info.value(kImageWidth, 0).toInt();
    const int imageHeight = info.value(kImageHeight, 0).toInt();
    const bool withTitles = info.value(kAcceptLangTitle, false).toBool();
    const QSize screen = session ? session->property(kScreenSize).toSize() : QSize();
    const int clientFlags
        = androidClientFlags(session ? session->property(kPlatformAndroid, 0).toInt() : 0);
    const bool preview = imageType == kPreviewKind;
    // Only the picture every client of the list view shares goes into the shared cache; a
    // size one client chose would otherwise be handed to everybody.
    const bool useCache = imageType == kListKind
        && isAutomaticImageSize(screen, imageType, imageWidth, imageHeight);

    TaroMediaInfo row;
    if (useCache && m_meta && m_meta->infoForUser(userName, path, file, row)) {
        writeCached(path, file, row, info);
        return true;
    }

    TaroAvInput input(QUrl::fromLocalFile(file.absoluteFilePath()), QString());
    if (!input.open()) {
        info[kError] = kErrorMedia;
        return false;
    }

    TaroVideoCodec *video = nullptr;
    QVariantMap videoRecord;
    QList<TaroTrackLanguage> audioLanguages;
    QList<TaroTrackLanguage> subtitleLanguages;
    bool ac3 = false;
    const QList<TaroAvCodec *> tracks = input.tracks();
    for (int i = 0; i < tracks.size(); ++i) {
        TaroAvCodec *track = tracks.at(i);
        if (track->mediaType() == TaroAvMediaVideo && !video) {
            video = static_cast<TaroVideoCodec *>(track);
            const TaroRational aspect = video->sampleAspectRatio();
            videoRecord[kWidth] = video->width();
            videoRecord[kHeight] = video->height();
            videoRecord[kFps] = finiteOrZero(video->frameRate());
            videoRecord[kAspect]
                = aspect.num == 0 ? 1.0 : finiteOrZero(double(aspect.num) / aspect.den);
            videoRecord[kFastPlayable] = TaroNetMedia::canCopyVideo(&input, video, clientFlags);
        } else if (track->mediaType() == TaroAvMediaAudio) {
            audioLanguages << TaroTrackLanguage { track->language(), i,
                track->metadata(kMetaTitle) };
            const QString name = track->name();
            if (name == QLatin1String("ac3") || name == QLatin1String("eac3"))
                ac3 = true;
        }
    }
    double duration = input.duration();
    if (preview || !(duration > 0))
        duration = input.measureDuration();
    duration = finiteOrZero(duration);

    double progress = 0;
    if (video && m_meta) {
        TaroRecentEntry recent;
        if (m_meta->recent(userName, path, recent)) {
            videoRecord[kProgress] = recent.progress;
            videoRecord[kWatched] = recent.updated;
            progress = recent.progress;
        }
    }

    QString title = input.metadata(kMetaTitle);
    QString artist = input.metadata(kMetaArtist);
    QString album = input.metadata(kMetaAlbum);
    QImage image;

    if (video) {
        for (const QString &label : TaroSubtitleTrack::availableLanguages(file.absoluteFilePath()))
            subtitleLanguages << TaroTrackLanguage { label, -1, QString() };
        if (subtitleLanguages.isEmpty()) {
            for (int i = 0; i < tracks.size(); ++i) {
                if (tracks.at(i)->mediaType() == TaroAvMediaSubtitle)
                    subtitleLanguages << TaroTrackLanguage { tracks.at(i)->language(), i,
                        tracks.at(i)->metadata(kMetaTitle) };
            }
        }
        if (input.selectVideoStream(video) && input.selectAudioStream(nullptr)
            && input.selectSubtitleStream(nullptr) && input.openDecoders()) {
            const TaroAvPicture picture
                = takePicture(input, frameTime(seek, duration, progress), preview);
            if (!picture.isNull()) {
                image = picture.toImage();
                videoRecord[kTime] = picture.time();
            }
        }
        if (ac3)
            videoRecord[kAudioBoostAc3] = true;
        if (!audioLanguages.isEmpty())
            videoRecord[kAudioLangs] = formatLanguageList(audioLanguages, withTitles);
        if (!subtitleLanguages.isEmpty())
            videoRecord[kSubtitleLangs] = formatLanguageList(subtitleLanguages, withTitles);
    } else {
        TaroAudioTags tags(file.absoluteFilePath(), systemCodePage());
        image = tags.coverImage();
        if (tags.found) {
            title = tags.title;
            artist = tags.artist;
            album = tags.album;
        }
    }

    QVariantMap metadata;
    for (const QString &key : input.metadataKeys()) {
        if (key != kMetaTitle && key != kMetaArtist && key != kMetaAlbum)
            metadata[key] = input.metadata(key);
    }
    if (title.isEmpty())
        title = file.baseName();

    info[kPath] = path;
    info[kTitle] = title;
    info[kSize] = file.size();
    info[kDuration] = duration;
    info[kBps] = input.bitRate();
    if (!artist.isEmpty())
        info[kArtist] = artist;
    if (!album.isEmpty())
        info[kAlbum] = album;
    if (!metadata.isEmpty())
        info[kMetadata] = metadata;
    if (video) {
        info[kVideo] = videoRecord;
        info[kType] = kVideo;
    } else {
        info[kType] = kAudio;
    }

    QByteArray encoded;
    if (!image.isNull()) {
        encoded = encodeImage(image, screen, imageType, imageWidth, imageHeight);
        if (!encoded.isEmpty())
            info[kImage] = QString::fromLatin1(encoded);
    }

    if (useCache && m_meta) {
        TaroMediaInfo stored;
        stored.path = path;
        stored.title = title;
        stored.artist = artist;
        stored.album = album;
        stored.image = encoded;
        stored.duration = duration;
        stored.width = video ? video->width() : 0;
        stored.height = video ? video->height() : 0;
        stored.size = file.size();
        stored.modified = file.lastModified().toMSecsSinceEpoch();
        m_meta->putInfo(stored);
    }
    return true;
}
