#include "subtitle/tarosubtitletrack.h"

#include "av/taroavcodec.h"
#include "av/taroavlanguages.h"
#include "av/tarosubtitlecodec.h"
#include "core/tarologger.h"
#include "subtitle/tarocharsetdetection.h"
#include "subtitle/tarossaoverride.h"
#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitlesidecar.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

const QByteArray kTag("subtitle");
// How the log names subtitles that come with the media file itself.
const QString kEmbeddedSource = QStringLiteral("embedded subtitle stream");
const QString kAny = QStringLiteral("*");
// Files named ".utf", ".utf8" or ".utf-8" are UTF-8 whatever the configured encoding.
const QString kUtf8Encoding = QStringLiteral("UTF-8");
// The VobSub index beside a ".sub" file of the same name.
const QString kIndexExtension = QStringLiteral(".idx");
const QString kDefaultFontFamily = QStringLiteral("Arial");
// What 8-bit subtitle files most likely hold when the detector cannot tell.
const QByteArray kWesternCodePage = QByteArrayLiteral("windows-1252");
const int kUtf8Mib = 106;
// Items that start this far apart are different pictures, not parts of one.
const double kNewPictureGap = 0.5;
// An older item that outlasts a newer picture by no more than this is its tail: hidden.
const double kTailOverlap = 0.4;

// Subtitle files of these code pages are told apart by the detector, not by the name alone.
bool isCjkCodec(const QString &name)
{
    const QString lower = name.toLower();
    return lower.contains(QLatin1String("gb2312")) || lower.contains(QLatin1String("gbk"))
        || lower.contains(QLatin1String("gb18030")) || lower.contains(QLatin1String("big5"));
}

bool isCjkLanguage(QLocale::Language language)
{
    return language == QLocale::Chinese || language == QLocale::Japanese
        || language == QLocale::Korean;
}

// False at the first sequence that no UTF-8 text holds, a cut-off one at the end included, so
// that an 8-bit file is told apart without decoding all of it.
bool mayBeUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const uchar lead = *p++;
        if (lead < 0x80)
            continue;
        int more;
        uint min;
        uint code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            min = 0x80;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            min = 0x800;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            min = 0x10000;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            const uchar next = *p++;
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

// A decoded subtitle without an end (DVB gives 0) stays up this long, and no longer.
const double kMaxDecodedDuration = 5.0;
// DVB subtitles are authored for a 720 x 576 display unless the stream says otherwise.
const int kDvbCanvasWidth = 720;
const int kDvbCanvasHeight = 576;
// The widest colour table a palette bitmap has.
const int kMaxPaletteColours = 256;

qint64 toMilliseconds(double seconds)
{
    return qint64(std::floor(seconds * 1000.0 + 0.5));
}

// Default text sizes: pictures at least this large get their height over the first divisor,
// smaller ones the larger fraction over the second, capped here, so text stays readable.
const double kReadableTextPixels = 18.0;
// Screen heights from which the text divisors grow, and the divisors of each class.
const int kSmallScreenRows = 480;
const int kMediumScreenRows = 719;
struct TextDivisors
{
    double large;
    double small;
};
const TextDivisors kSmallScreenDivisors { 16.0, 11.0 };
const TextDivisors kMediumScreenDivisors { 17.0, 13.0 };
const TextDivisors kLargeScreenDivisors { 18.0, 14.0 };

// Characters of room a kept item's text may have beyond its length.
constexpr int kSpareTextRoom = 64;

// Enough of a file for the detector to be sure; reading all of a large file costs far more.
const int kDetectionSample = 64 * 1024;

// Subtitle files are read whole: a larger one is refused before it is opened.
bool fitsFileLimit(const QFileInfo &file, qint64 limit = kSubtitleFileLimit)
{
    if (file.size() <= limit)
        return true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1 is too large for a subtitle file (%2 bytes), not read")
            .arg(file.absoluteFilePath())
            .arg(file.size()));
    return false;
}

// The whole file, unless it holds more than limit bytes: it may have grown since its size
// was checked.
bool readAtMost(QFile &file, qint64 limit, QByteArray &bytes)
{
    const qint64 chunk = 1024 * 1024;
    bytes.reserve(int(qBound<qint64>(0, file.size(), limit)));
    while (bytes.size() <= limit) {
        const QByteArray more = file.read(qMin(chunk, limit + 1 - bytes.size()));
        if (more.isEmpty())
            return true;
        bytes += more;
    }
    bytes.clear();
    return false;
}

QString withoutTags(const QString &text)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    QString plain = text;
    return plain.remove(tags);
}

} // namespace

TaroSubtitleTrack::TaroSubtitleTrack()
    : m_language(kAny)
    , m_encoding(kAny)
    , m_font(kDefaultFontFamily)
    , m_lineReader(new TaroSubtitleLineReader)
{
}

TaroSubtitleTrack::~TaroSubtitleTrack() = default;

void TaroSubtitleTrack::setFont(const QString &family, double scale, bool uniform)
{
    m_font = QFont(family);
    m_scale = scale;
    m_uniform = uniform;
}

void TaroSubtitleTrack::setEncoding(const QString &encoding)
{
    m_encoding = encoding;
}

void TaroSubtitleTrack::setScreenSize(int width, int height)
{
    m_screenWidth = width;
    m_screenHeight = height;
    m_screenAspect = height == 0 ? 0.0 : double(width) / height;
}

void TaroSubtitleTrack::setVideoGeometry(
    int width, int height, double frameRate, double pixelAspect)
{
    m_videoWidth = width;
    m_videoHeight = height;
    m_frameRate = frameRate;
    m_videoAspect = pixelAspect;
}

void TaroSubtitleTrack::setCanvasGeometry(int width, int height, double pixelAspect)
{
    m_canvasWidth = width;
    m_canvasHeight = height;
    m_canvasAspect = pixelAspect;
}

void TaroSubtitleTrack::setLanguage(const QString &language)
{
    m_language = language;
    if (m_format)
        m_format->selectLanguage(language);
}

void TaroSubtitleTrack::clear()
{
    m_items.clear();
    m_format.reset();
    m_atEnd = false;
    m_nextIndex = 0;
    m_itemsFromFile = false;
    m_cutCues = 0;
    m_itemsCapped = false;
    m_fedCutTold = false;
    m_momentCutTold = false;
}

void TaroSubtitleTrack::flush()
{
    // A preview seeks and then shows what is active at its time; a whole file read at load
    // time cannot come back, so only what a stream fed (and will feed again) goes.
    if (m_itemsFromFile)
        return;
    m_items.clear();
    if (m_format)
        m_format->flush();
}

bool TaroSubtitleTrack::loadSidecar(const QString &mediaFile, const QStringList &languages)
{
    if (!languages.isEmpty() && languages.first() == QLatin1String("!"))
        return false;
    const QFileInfo media(mediaFile);
    QFileInfo chosen;
    QString language;
    if (subtitleFileFilters().contains(QStringLiteral("*.") + media.suffix().toLower())) {
        chosen = media;
        language = kAny;
    } else {
        const QList<QFileInfo> files = findSidecarFiles(media);
        if (files.isEmpty())
            return false;
        const int baseLength = media.completeBaseName().size();
        QList<QStringList> offers;
        for (const QFileInfo &file : files)
            offers << offeredSidecarLanguages(baseLength, file);
        const TaroSidecarChoice choice = chooseSidecar(offers, languages);
        if (choice.file < 0)
            return false;
        chosen = files.at(choice.file);
        language = choice.language;
    }
    if (!chosen.isFile() || !chosen.isReadable())
        return false;
    setEncoding(codePageForLanguage(language, m_encoding));
    setLanguage(language);
    return loadFile(chosen.absoluteFilePath(), QString());
}

bool TaroSubtitleTrack::loadFile(const QString &path, const QString &formatName)
{
    const QFileInfo info(path);
    // Folder listings keep links to a FIFO or a device, whose opening would wait for good.
    if (!info.isFile())
        return false;
    const QString extension = info.suffix().toLower();
    if (extension == QLatin1String("sub")) {
        const QFileInfo index(
            info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + kIndexExtension);
        if (index.isFile() && index.isReadable() && fitsFileLimit(index)) {
            if (std::unique_ptr<TaroSubtitleFormat> vobsub
                = loadVobSubFormat(index.absoluteFilePath(), this)) {
                clear();
                m_source = path;
                m_lineReader->setData(QByteArray());
                m_format = std::move(vobsub);
                return parse();
            }
        }
    }

    const bool script = extension == QLatin1String("ass") || extension == QLatin1String("ssa");
    const qint64 limit = script ? kSubtitleFileLimit : kSubtitleTextFileLimit;
    if (!fitsFileLimit(info, limit))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (extension == QLatin1String("utf") || extension == QLatin1String("utf8")
        || extension == QLatin1String("utf-8"))
        m_encoding = kUtf8Encoding;
    QByteArray bytes;
    const bool read = readAtMost(file, limit, bytes);
    file.close();
    if (!read) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("%1 grew too large to read").arg(path));
        return false;
    }
    // A file near its size cap takes several times its size while it is read: each form of it
    // goes as soon as the next one is made.
    QString text = decodeText(bytes, true);
    bytes = QByteArray();
    clear();
    m_source = path;
    m_lineReader->setText(text);
    text = QString();

    std::unique_ptr<TaroSubtitleFormat> format = createSubtitleFormat(formatName, this);
    if (!format)
        format = createSubtitleFormat(probeSubtitleFileFormatName(extension, *m_lineReader), this);
    m_format = std::move(format);
    if (parse())
        return true;
    // Nothing of it will be read.
    m_lineReader->dropData();
    return false;
}

QStringList TaroSubtitleTrack::availableLanguages(const QString &mediaFile)
{
    return collectSidecarLanguages(mediaFile);
}

QString TaroSubtitleTrack::decodeText(const QByteArray &bytes, bool autoDetect) const
{
    if (QTextCodec *marked = QTextCodec::codecForUtfText(bytes, nullptr))
        return marked->toUnicode(bytes);

    // A sequence cut off at the end counts as invalid too: it is far more often the last
    // letter of an 8-bit text ("Caf\xE9") than a truncated UTF-8 file.
    if (mayBeUtf8(bytes)) {
        QTextCodec::ConverterState state;
        const QString utf8
            = QTextCodec::codecForMib(kUtf8Mib)->toUnicode(bytes.constData(), bytes.size(), &state);
        if (state.invalidChars == 0 && state.remainingChars == 0)
            return utf8;
    }

    const TaroLocaleFacts facts = localeFacts();
    QTextCodec *localeCodec = QTextCodec::codecForName(facts.codecName);
    if (!localeCodec)
        localeCodec = QTextCodec::codecForLocale();

    QString encoding = m_encoding;
    if (autoDetect && (encoding.isEmpty() || encoding == kAny)) {
        if (localeCodec->mibEnum() == kUtf8Mib) {
            // A UTF-8 locale says nothing about legacy files, which would all decode to
            // replacement characters: ask the detector whatever the language.
            encoding = detectCharset(
                bytes.left(kDetectionSample), QString::fromLatin1(kWesternCodePage));
            if (!QTextCodec::codecForName(encoding.toUtf8()))
                encoding = QString::fromLatin1(kWesternCodePage);
        } else {
            encoding = QString::fromLatin1(localeCodec->name());
            if (isCjkLanguage(facts.locale.language()) || isCjkCodec(encoding))
                encoding = detectCharset(bytes.left(kDetectionSample), encoding);
        }
    }
    QTextCodec *codec = encoding.isEmpty() ? nullptr : QTextCodec::codecForName(encoding.toUtf8());
    return (codec ? codec : localeCodec)->toUnicode(bytes);
}

void TaroSubtitleTrack::adoptFormat(std::unique_ptr<TaroSubtitleFormat> format)
{
    clear();
    m_format = std::move(format);
}

TaroSubtitleItem TaroSubtitleTrack::nextItem()
{
    if (!m_format || m_atEnd)
        return TaroSubtitleItem();
    TaroSubtitleItem item;
    const bool more = m_format->readItem(*m_lineReader, m_nextIndex, item);
    ++m_nextIndex;
    m_atEnd = !more;
    return capped(item);
}

TaroSubtitleItem TaroSubtitleTrack::capped(const TaroSubtitleItem &item)
{
    if (item.isNull())
        return item;
    if (item.text().size() <= kSubtitleCueLimit) {
        // A text a format built piece by piece may hold room for twice its length, and a file's
        // items are kept for the whole film: 50,000 of them took 80 MB more than their text.
        if (item.text().capacity() - item.text().size() <= kSpareTextRoom)
            return item;
        QString text = item.text();
        text.squeeze();
        return TaroSubtitleItem::fromText(
            item.start(), item.duration(), item.index(), text, item.properties());
    }
    QString text = item.text().left(kSubtitleCueLimit);
    // Never half a tag or half a character: the drawing would show the rest as text.
    const int open = text.lastIndexOf(QLatin1Char('<'));
    if (open > text.lastIndexOf(QLatin1Char('>')))
        text.truncate(open);
    if (!text.isEmpty() && text.at(text.size() - 1).isHighSurrogate())
        text.chop(1);
    ++m_cutCues;
    return TaroSubtitleItem::fromText(
        item.start(), item.duration(), item.index(), text, item.properties());
}

QString TaroSubtitleTrack::sourceName() const
{
    return m_source.isEmpty() ? kEmbeddedSource : m_source;
}

void TaroSubtitleTrack::reportCuts()
{
    const QString source = sourceName();
    if (m_lineReader->cutLines() > 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 lines longer than %3 characters were cut")
                .arg(source)
                .arg(m_lineReader->cutLines())
                .arg(kSubtitleLineLimit));
    if (m_cutCues > 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 subtitles longer than %3 characters were cut")
                .arg(source)
                .arg(m_cutCues)
                .arg(kSubtitleCueLimit));
    if (m_itemsCapped)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: more than %2 subtitles, the rest were not read")
                .arg(source)
                .arg(kSubtitleItemLimit));
}

void TaroSubtitleTrack::reportFedCut()
{
    if (m_fedCutTold || (m_lineReader->cutLines() == 0 && m_cutCues == 0 && !m_itemsCapped))
        return;
    m_fedCutTold = true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1: subtitles past the caps (lines of %2 characters, subtitles of %3 "
                       "characters, %4 subtitles) are cut")
            .arg(sourceName())
            .arg(kSubtitleLineLimit)
            .arg(kSubtitleCueLimit)
            .arg(kSubtitleItemLimit));
}

void TaroSubtitleTrack::applyCanvasRule()
{
    if (!m_format->usesVideoCanvas())
        return;
    m_canvasWidth = m_videoWidth;
    m_canvasHeight = m_videoHeight;
    m_canvasAspect = m_videoAspect;
}

bool TaroSubtitleTrack::parse()
{
    if (!m_format)
        return false;
    applyCanvasRule();
    m_nextIndex = 0;
    m_lineReader->rewind();
    m_atEnd = !m_format->readHeader(*m_lineReader);
    if (m_atEnd)
        return false;
    // Formats that take the whole text in at once (SAMI, RealText, ASS) leave nothing to read.
    if (m_lineReader->atEnd())
        m_lineReader->dropData();
    m_format->selectLanguage(m_language);
    if (m_format->rendersImages()) {
        while (!m_atEnd)
            nextItem();
    } else {
        while (!m_atEnd) {
            const TaroSubtitleItem item = nextItem();
            if (item.isNull())
                continue;
            if (m_items.size() >= kSubtitleItemLimit) {
                m_itemsCapped = true;
                break;
            }
            m_items.append(item);
        }
        // Stable: an item with a NaN time orders with nothing, and a sort that relies on a
        // strict order may then run past the list's ends.
        std::stable_sort(m_items.begin(), m_items.end());
    }
    reportCuts();
    m_itemsFromFile = true;
    // Every item is read: the file's text would only take memory for as long as the track lives.
    m_lineReader->dropData();
    return true;
}

QList<TaroSubtitleItem> TaroSubtitleTrack::activeItems(double time) const
{
    if (m_format && m_format->rendersImages())
        return m_format->render(time);
    QList<TaroSubtitleItem> active;
    if (m_items.isEmpty())
        return active;

    const TaroSubtitleItem probe
        = TaroSubtitleItem::fromText(time, 0.0, INT_MAX, QString(), QVariantMap());
    auto it = std::upper_bound(m_items.cbegin(), m_items.cend(), probe);
    QStringList plainTexts; // the tag-free texts of active, same order
    int looked = 0;
    int characters = 0;
    int left = 0;
    while (it != m_items.cbegin()) {
        --it;
        const TaroSubtitleItem &item = *it;
        const double start = item.start();
        const double end = start + item.duration();
        if (time > end)
            break; // everything earlier is taken as over, even a longer item
        if (!(start <= time && time < end))
            continue; // also every item with a NaN time
        if (++looked > kSubtitleMomentLooks || active.size() >= kSubtitleMomentItems) {
            ++left;
            break;
        }
        if (characters + item.text().size() > kSubtitleMomentText) {
            ++left;
            continue;
        }
        const QString plain = item.text().isEmpty() ? QString() : withoutTags(item.text());
        if (!active.isEmpty()) {
            const double newest = active.first().start();
            if (std::abs(start - newest) >= kNewPictureGap) {
                const double overlap = end - newest;
                if ((overlap >= 0.0 && overlap <= kTailOverlap)
                    || item.properties().value(TaroSubtitleProperty::isolate).toBool())
                    continue;
            }
            if (!item.text().isEmpty()) {
                const uint vertical = item.alignment() & TaroSubtitleItem::kVerticalAlignmentMask;
                bool duplicate = false;
                for (int i = 0; i < active.size() && !duplicate; ++i) {
                    duplicate
                        = (active.at(i).alignment() & TaroSubtitleItem::kVerticalAlignmentMask)
                            == vertical
                        && plainTexts.at(i) == plain;
                }
                if (duplicate)
                    continue;
            }
        }
        active.prepend(item);
        plainTexts.prepend(plain);
        characters += item.text().size();
    }
    if (left > 0 && !m_momentCutTold) {
        m_momentCutTold = true;
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: subtitles shown at once past %2 of them or %3 characters are "
                           "left out, the latest started kept (at %4 s)")
                .arg(sourceName())
                .arg(kSubtitleMomentItems)
                .arg(kSubtitleMomentText)
                .arg(time));
    }
    return active;
}

double TaroSubtitleTrack::pixelAspect(int width, int height) const
{
    if (m_videoWidth <= 0 || m_videoHeight <= 0 || width <= 0 || height <= 0)
        return 1.0;
    return (m_videoWidth * m_videoAspect / m_videoHeight) * height / width;
}

double TaroSubtitleTrack::fontPixelSize(int width, int height) const
{
    double rows = height;
    if (m_uniform && m_screenAspect != 0.0 && height > 0) {
        // The client shows the whole picture inside its screen: the text follows the height of
        // a screen-shaped frame as wide as the picture.
        const double screenShape = m_screenAspect / pixelAspect(width, height);
        if (double(width) / height > screenShape)
            rows = width / screenShape;
    }
    const TextDivisors divisors = m_screenHeight <= kSmallScreenRows ? kSmallScreenDivisors
        : m_screenHeight <= kMediumScreenRows                        ? kMediumScreenDivisors
                                                                     : kLargeScreenDivisors;
    rows *= m_scale;
    const double large = rows / divisors.large;
    if (large >= kReadableTextPixels)
        return large;
    return std::min(rows / divisors.small, kReadableTextPixels);
}

bool TaroSubtitleTrack::setFormat(const QString &name)
{
    clear();
    m_source.clear();
    m_format = createSubtitleFormat(name, this);
    return bool(m_format);
}

bool TaroSubtitleTrack::addAttachment(
    const QByteArray &data, const QString &mimeType, const QString &fileName)
{
    if (!m_format)
        return false;
    m_format->addAttachment(data, mimeType, fileName);
    return true;
}

bool TaroSubtitleTrack::loadHeader(const QByteArray &header)
{
    if (!m_format)
        return false;
    applyCanvasRule();
    m_lineReader->setText(decodeText(header, false));
    const bool accepted = m_format->readHeader(*m_lineReader);
    m_atEnd = !accepted;
    if (accepted)
        m_format->selectLanguage(m_language);
    return accepted;
}

TaroSubtitleItem TaroSubtitleTrack::readFedText(const QString &text, double start, double duration)
{
    m_lineReader->setText(text);
    TaroSubtitleItem item;
    auto *script = dynamic_cast<TaroSubtitleASS *>(m_format.get());
    if (script && std::isfinite(start) && std::isfinite(duration) && duration >= 0.0)
        script->readEvent(*m_lineReader, toMilliseconds(start), toMilliseconds(duration));
    else
        m_format->readItem(*m_lineReader, m_nextIndex, item);
    ++m_nextIndex;
    return capped(item);
}

void TaroSubtitleTrack::addText(double start, double duration, const QByteArray &text)
{
    addTextPacket(start, duration, text);
}

bool TaroSubtitleTrack::addTextPacket(double start, double duration, const QByteArray &text)
{
    if (m_atEnd)
        return false;
    const QString decoded = decodeText(text, false);
    if (m_format) {
        insertFedItem(readFedText(decoded, start, duration));
        return true;
    }
    QVariantMap properties;
    const QString html = ssaTextToHtml(decoded, properties, false);
    insertFedItem(TaroSubtitleItem::fromText(start, duration, m_nextIndex++, html, properties));
    return true;
}

void TaroSubtitleTrack::addDecoded(const AVSubtitle *subtitle, const TaroAvCodec *codec)
{
    addDecodedSubtitle(subtitle, codec);
}

void TaroSubtitleTrack::applyBitmapCanvas(const TaroAvCodec *codec)
{
    const AVCodecContext *context = codec ? codec->context() : nullptr;
    const bool dvb = context && context->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    if (context && context->width > 0 && context->height > 0) {
        m_canvasWidth = context->width;
        m_canvasHeight = context->height;
    } else if (dvb) {
        m_canvasWidth = kDvbCanvasWidth;
        m_canvasHeight = kDvbCanvasHeight;
    } else {
        m_canvasWidth = m_videoWidth;
        m_canvasHeight = m_videoHeight;
    }
    m_canvasAspect = dvb ? 1.0 : m_videoAspect;
}

bool TaroSubtitleTrack::addDecodedSubtitle(const AVSubtitle *subtitle, const TaroAvCodec *codec)
{
    if (m_atEnd || !subtitle || subtitle->num_rects == 0 || !subtitle->rects)
        return false;
    for (unsigned i = 0; i < subtitle->num_rects; ++i) {
        if (subtitle->rects[i] && subtitle->rects[i]->type == SUBTITLE_BITMAP) {
            applyBitmapCanvas(codec);
            break;
        }
    }
    const double start = subtitle->pts / 1000000.0 + subtitle->start_display_time * 0.001;
    const quint32 shown = subtitle->end_display_time - subtitle->start_display_time;
    const double duration = std::min(shown * 0.001, kMaxDecodedDuration);
    // Script events keep their full length: only an open end falls back to the cap.
    const double eventDuration
        = subtitle->end_display_time > subtitle->start_display_time ? shown * 0.001 : duration;
    for (unsigned i = 0; i < subtitle->num_rects; ++i) {
        const AVSubtitleRect *rect = subtitle->rects[i];
        if (!rect)
            continue;
        QVariantMap properties { { TaroSubtitleProperty::isolate, true } };
        switch (rect->type) {
        case SUBTITLE_TEXT: {
            if (!rect->text)
                break;
            const QString text = decodeText(QByteArray(rect->text), false);
            const QString html = ssaTextToHtml(text, properties, false);
            insertFedItem(
                TaroSubtitleItem::fromText(start, duration, m_nextIndex++, html, properties));
            break;
        }
        case SUBTITLE_ASS: {
            if (!rect->ass)
                break;
            if (!m_format || m_format->name() != QLatin1String(TaroSubtitleASS::kName)) {
                setFormat(QLatin1String(TaroSubtitleASS::kName));
                if (!loadHeader(subtitleHeader(codec)))
                    return true;
            }
            const QString line = decodeText(QByteArray(rect->ass), false);
            insertFedItem(TaroSubtitleItem::withProperties(
                readFedText(line, start, eventDuration), properties));
            break;
        }
        case SUBTITLE_BITMAP: {
            QImage image = subtitleBitmapToImage(rect);
            if (image.isNull())
                break;
            image.setOffset(QPoint(rect->x, rect->y));
            insertFedItem(
                TaroSubtitleItem::fromImage(start, duration, m_nextIndex++, image, properties));
            break;
        }
        default:
            break;
        }
    }
    return true;
}

void TaroSubtitleTrack::insertFedItem(const TaroSubtitleItem &item)
{
    if (item.isNull())
        return;
    if (m_items.size() >= kSubtitleItemLimit)
        m_itemsCapped = true;
    else
        insertSubtitleItem(m_items, capped(item));
    reportFedCut();
}

QImage subtitleBitmapToImage(const AVSubtitleRect *rect)
{
    if (!rect || rect->type != SUBTITLE_BITMAP || rect->w <= 0 || rect->h <= 0 || !rect->data[0]
        || !rect->data[1] || rect->linesize[0] < rect->w || rect->nb_colors <= 0
        || rect->nb_colors > kMaxPaletteColours)
        return QImage();
    QImage image(rect->w, rect->h, QImage::Format_Indexed8);
    if (image.isNull())
        return QImage();
    const auto *palette = reinterpret_cast<const quint32 *>(rect->data[1]);
    // Indexes past the decoder's colours are transparent, never read from beyond its table.
    QVector<QRgb> colours(kMaxPaletteColours, 0);
    for (int i = 0; i < rect->nb_colors; ++i)
        colours[i] = palette[i];
    image.setColorTable(colours);
    for (int y = 0; y < rect->h; ++y)
        std::memcpy(
            image.scanLine(y), rect->data[0] + qptrdiff(y) * rect->linesize[0], size_t(rect->w));
    return image;
}
