#include "proc/taroprocinfo.h"

#include "av/taroavinput.h"
#include "av/taroavlanguages.h"
#include "core/tarojson.h"
#include "core/tarologger.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/taroimageloader.h"
#include "library/taroaudiotags.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "media/taronetmedia.h"
#include "net/taronetsession.h"
#include "proc/taroencodeimage.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"
#include "subtitle/tarosubtitletrack.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSize>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

using namespace TaroProc;

// Container and track metadata names of the media input.
const QByteArray kInfoTag("proc-info");
const QString kMetaTitle = QStringLiteral("title");
const QString kMetaArtist = QStringLiteral("artist");
const QString kMetaAlbum = QStringLiteral("album");

// Paths one "info-items" request is answered for; the rest of a longer list is ignored. A
// screenful of items and then some: a client pages through more, and one request can't make
// the daemon probe thousands of files and build a reply of hundreds of megabytes.
const int kMaxInfoItems = 200;
// Bytes of items one "info-items" reply holds at most (their JSON); the paths after the item
// that reaches it are ignored as those past kMaxInfoItems are. Items are a few kilobytes
// (mostly the list picture), so only files with huge pictures or tags get near it.
const int kMaxInfoItemsBytes = 8 * 1024 * 1024;
// Latest time a picture is asked from: beyond any real media, and small enough that the media
// input's microsecond stamps stay far from overflowing.
const double kMaxSeekSeconds = 1e7;
// Largest picture side a client may ask for; the encoder scales down to its own limit anyway.
const int kMaxImageSide = 65536;

// Container metadata one answer carries: real files hold a few dozen short entries. A file with
// thousands, or with values of megabytes, would otherwise fill the reply, the cache and the
// client; the first entries are kept, each value cut to its first characters.
const int kMaxMetadataEntries = 128;
const int kMaxMetadataValueChars = 4096;
const int kMaxMetadataChars = 64 * 1024;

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

// "image-width" or "image-height": -1 derives the side from the screen, anything below 1 else
// asks for the automatic size.
int imageSide(const QVariantMap &map, QLatin1String key)
{
    const int side = requestInt(map, key, 0, INT_MIN, kMaxImageSide);
    return side < -1 ? 0 : side;
}

QString firstComponent(const QString &path)
{
    return path.section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty)
        .section(QLatin1Char('/'), 0, 0);
}

void writeFolder(TaroFileRegistry *files, const QString &userName, const QString &path,
    const QFileInfo &folder, QVariantMap &info)
{
    const TaroFolderBinding binding = files->findBinding(firstComponent(path));
    // Counted as browsing lists it: links that lead out of the share are left out.
    const TaroFolderPath listed = files->resolveFolder(userName, path);
    info[kKeyPath] = path;
    info[kKeyTitle] = QDir(folder.absoluteFilePath()).dirName();
    info[kKeyDuration] = 0;
    info[kKeySize] = countFolderEntries(listed, mediaNameFilters(files->mediaTypeOf(path)));
    info[kKeyType] = (binding.isNull() ? QString() : binding.type()) + kFolderTypeSuffix;
}

void writeCached(
    const QString &path, const QFileInfo &file, const TaroMediaInfo &row, QVariantMap &info)
{
    info[kKeyPath] = path;
    info[kKeyTitle] = row.title;
    info[kKeyDuration] = row.duration;
    info[kKeySize] = file.size();
    if (!row.artist.isEmpty())
        info[kKeyArtist] = row.artist;
    if (!row.album.isEmpty())
        info[kKeyAlbum] = row.album;
    if (!row.image.isEmpty())
        info[kKeyImage] = QString::fromLatin1(row.image);
    if (row.width != 0 && row.height != 0) {
        QVariantMap video { { kKeyWidth, row.width }, { kKeyHeight, row.height } };
        if (row.progress != 0)
            video[kKeyProgress] = row.progress;
        info[kKeyVideo] = video;
        info[kKeyType] = kKindVideo;
    } else {
        info[kKeyType] = kKindAudio;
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
    return makeInfo(session, map.value(kKeyPath).toString(), map);
}

bool TaroProcInfo::infoItems(QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    const bool includeErrors = map.value(kKeyIncludeErrors).toBool();
    const QVariant pathList = map.value(kKeyPathList);
    QVariantList items;
    if (pathList.type() == QVariant::List || pathList.type() == QVariant::StringList) {
        const QVariantList paths = pathList.toList();
        qint64 bytes = 0;
        for (int i = 0; i < paths.size() && i < kMaxInfoItems && bytes < kMaxInfoItemsBytes; ++i) {
            const QString path = paths.at(i).toString();
            QVariantMap item;
            if (!makeInfo(session, path, item)) {
                if (!includeErrors)
                    continue;
                item[kKeyPath] = path;
                item[kKeyTitle] = kTypeError;
                item[kKeySize] = 0;
                item[kKeyDuration] = 0;
                item[kKeyType] = kTypeError;
            }
            bytes += TaroJson::toJson(item).size();
            items << item;
        }
    }
    map[kKeyItems] = items;
    return true;
}

bool TaroProcInfo::makeInfo(
    const QSharedPointer<TaroNetSession> &session, const QString &path, QVariantMap &info)
{
    const QString userName = session ? session->user().name() : QString();
    const QFileInfo file = m_files ? m_files->resolveFile(userName, path) : QFileInfo();
    if (!file.isReadable()) {
        info[kKeyError] = kErrPath;
        return false;
    }
    if (file.isDir()) {
        writeFolder(m_files, userName, path, file, info);
        return true;
    }

    // Any negative time asks for the resume point.
    const double seek = requestDouble(info, kKeySeek, -1, -1, kMaxSeekSeconds);
    const QString imageType = info.value(kKeyImageType, kImageList).toString();
    const int imageWidth = imageSide(info, kKeyImageWidth);
    const int imageHeight = imageSide(info, kKeyImageHeight);
    const bool withTitles = info.value(kKeyAcceptLangTitle, false).toBool();
    const QSize screen = session ? session->property(kScreenSizeProperty).toSize() : QSize();
    const int clientFlags
        = androidClientFlags(session ? session->property(kPlatformAndroidProperty, 0).toInt() : 0);
    const bool preview = imageType == kImagePreview;
    // Only the picture every client of the list view shares goes into the shared cache; a
    // size one client chose would otherwise be handed to everybody.
    const bool useCache = imageType == kImageList
        && isAutomaticImageSize(screen, imageType, imageWidth, imageHeight);

    TaroMediaInfo row;
    if (useCache && m_meta && m_meta->infoForUser(userName, path, file, row)) {
        writeCached(path, file, row, info);
        return true;
    }

    TaroAvInput input(QUrl::fromLocalFile(file.absoluteFilePath()), QString());
    if (!input.open()) {
        info[kKeyError] = kErrMedia;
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
            videoRecord[kKeyWidth] = video->width();
            videoRecord[kKeyHeight] = video->height();
            videoRecord[kKeyFps] = finiteOrZero(video->frameRate());
            videoRecord[kKeyAspect]
                = aspect.num == 0 ? 1.0 : finiteOrZero(double(aspect.num) / aspect.den);
            videoRecord[kKeyFastPlayable] = TaroNetMedia::canCopyVideo(&input, video, clientFlags);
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
            videoRecord[kKeyProgress] = recent.progress;
            videoRecord[kKeyWatched] = recent.updated;
            progress = recent.progress;
        }
    }

    QString title = input.metadata(kMetaTitle).left(kMaxMetadataValueChars);
    QString artist = input.metadata(kMetaArtist).left(kMaxMetadataValueChars);
    QString album = input.metadata(kMetaAlbum).left(kMaxMetadataValueChars);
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
        // A preview is a whole decoded frame: a video of absurd size gets none.
        const bool previewFits = qint64(video->width()) * video->height() <= kPicturePixelBudget;
        if (!previewFits)
            taroLog(kInfoTag, TaroLogWarning,
                QStringLiteral("%1: a video picture of %2 x %3 pixels is larger than %4 "
                               "megapixels, no preview")
                    .arg(file.absoluteFilePath())
                    .arg(video->width())
                    .arg(video->height())
                    .arg(kPicturePixelBudget / 1000000));
        if (previewFits && input.selectVideoStream(video) && input.selectAudioStream(nullptr)
            && input.selectSubtitleStream(nullptr) && input.openDecoders()) {
            const TaroAvPicture picture
                = takePicture(input, frameTime(seek, duration, progress), preview);
            if (!picture.isNull()) {
                image = picture.toImage();
                videoRecord[kKeyTime] = picture.time();
            }
        }
        if (ac3)
            videoRecord[kKeyAudioBoostAc3] = true;
        if (!audioLanguages.isEmpty())
            videoRecord[kKeyAudioLangs] = formatLanguageList(audioLanguages, withTitles);
        if (!subtitleLanguages.isEmpty())
            videoRecord[kKeySubtitleLangs] = formatLanguageList(subtitleLanguages, withTitles);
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
    const QStringList keys = input.metadataKeys();
    int metadataChars = 0;
    int left = 0;
    for (const QString &key : keys) {
        // A key FFmpeg holds twice answers its first value once.
        if (key == kMetaTitle || key == kMetaArtist || key == kMetaAlbum || metadata.contains(key))
            continue;
        const QString value = input.metadata(key);
        const int chars = key.size() + qMin(value.size(), kMaxMetadataValueChars);
        if (metadata.size() >= kMaxMetadataEntries || metadataChars + chars > kMaxMetadataChars) {
            ++left;
            continue;
        }
        if (value.size() > kMaxMetadataValueChars)
            ++left;
        metadataChars += chars;
        metadata[key] = value.left(kMaxMetadataValueChars);
    }
    if (left > 0)
        taroLog(kInfoTag, TaroLogWarning,
            QStringLiteral("%1: %2 of its %3 metadata entries left out or cut, past %4 entries, "
                           "%5 characters a value or %6 characters in all")
                .arg(file.absoluteFilePath())
                .arg(left)
                .arg(keys.size())
                .arg(kMaxMetadataEntries)
                .arg(kMaxMetadataValueChars)
                .arg(kMaxMetadataChars));
    if (title.isEmpty())
        title = file.baseName();

    info[kKeyPath] = path;
    info[kKeyTitle] = title;
    info[kKeySize] = file.size();
    info[kKeyDuration] = duration;
    info[kKeyBps] = input.bitRate();
    if (!artist.isEmpty())
        info[kKeyArtist] = artist;
    if (!album.isEmpty())
        info[kKeyAlbum] = album;
    if (!metadata.isEmpty())
        info[kKeyMetadata] = metadata;
    if (video) {
        info[kKeyVideo] = videoRecord;
        info[kKeyType] = kKindVideo;
    } else {
        info[kKeyType] = kKindAudio;
    }

    QByteArray encoded;
    if (!image.isNull()) {
        encoded = encodeImage(image, screen, imageType, imageWidth, imageHeight);
        if (!encoded.isEmpty())
            info[kKeyImage] = QString::fromLatin1(encoded);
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
