#include "subtitle/tarosubtitleoverlay.h"

#include "core/tarologger.h"
#include "subtitle/tarosubtitletextdocument.h"
#include "subtitle/tarosubtitletrack.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPointF>
#include <QTextOption>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

namespace {

const QByteArray kTag("subtitle-overlay");

// Margins in video pixels of items that name none.
const double kDefaultSideMargin = 2.0;
const double kDefaultVerticalMargin = 4.0;
// Least margins, in picture pixels, when the client crops the picture to its screen.
const double kLeastSideMargin = 2.0;
const double kLeastVerticalMargin = 4.0;
// A stacked item's distance from the one before it, whatever its own margin says.
const int kLeastStackGap = 2;
const int kMostStackGap = 4;

// A style's size differs from the default size by at most these factors, so a script written
// for another frame size stays readable.
const double kLeastSizeFactor = 0.7;
const double kMostSizeFactor = 1.5;
const double kPercent = 100.0;
// Glyphs are laid out at twice the size and halved at the end, for smooth edges.
const double kLayoutFactor = 2.0;
// The line width left free at double size, and the border the outline grows into.
const int kLayoutSlack = 10;
const int kImageBorder = 6;
// The widest stretch Qt's fonts take, in percent.
const int kMostStretch = 4000;
const int kBoldWeight = 75;
const int kNormalWeight = 50;
// The document is drawn four times, a pixel apart, to thicken the glyphs by one pixel.
const QPoint kThickenOffsets[] = { { 2, 2 }, { 3, 2 }, { 2, 3 }, { 3, 3 } };
const int kOutlinePasses = 4;
// Outline weights in tenths; the centre's 10 keeps every pixel at least what it was.
const int kOutlineKernel[5][5] = {
    { 0, 2, 4, 2, 0 },
    { 2, 7, 9, 7, 2 },
    { 4, 9, 10, 9, 4 },
    { 2, 7, 9, 7, 2 },
    { 0, 2, 4, 2, 0 },
};
// Subtitle pictures scaled past this many times the frame are left out.
const double kMostImageShare = 2.0;
const uint kDefaultPrimaryColour = 0xFFFFFFFFu;
const uint kDefaultBackColour = 0xFF000000u;

int nearest(double value)
{
    return int(std::floor(value + 0.5));
}

// A colour property as 0xAARRGGBB; a value that is no number is black.
uint colourProperty(const QVariantMap &properties, const QString &key, uint fallback)
{
    const auto found = properties.constFind(key);
    if (found == properties.constEnd())
        return fallback;
    if (found->userType() == QMetaType::UInt)
        return found->toUInt();
    bool ok = false;
    const uint value = found->toUInt(&ok);
    return ok ? value : 0u;
}

// A glyph scale factor; zero, negative or unreadable scales count as unscaled.
double glyphScale(const QVariantMap &properties, const QString &key)
{
    const auto found = properties.constFind(key);
    if (found == properties.constEnd())
        return 1.0;
    bool ok = false;
    const double percent = found->toDouble(&ok);
    if (!ok || !(percent > 0.0) || !std::isfinite(percent))
        return 1.0;
    return percent / kPercent;
}

// Drawing text needs the Gui application's font database; without it Qt aborts.
bool canDrawText()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return true;
    static std::atomic_bool told { false };
    if (!told.exchange(true))
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't draw subtitle text: the process has no Gui application"));
    return false;
}

// The trimmed text with its line ends as breaks and no breaks at its end.
QString subtitleHtml(const QString &text)
{
    static const QString kBreak = QStringLiteral("<br>");
    static const QString kClosedBreak = QStringLiteral("<br/>");
    QString html = text.trimmed();
    html.replace(QLatin1Char('\n'), kBreak);
    html.replace(QChar(QChar::LineSeparator), kBreak);
    for (;;) {
        if (html.endsWith(kBreak))
            html.chop(kBreak.size());
        else if (html.endsWith(kClosedBreak))
            html.chop(kClosedBreak.size());
        else
            break;
    }
    return html;
}

// The coverage grown by the outline kernel, in place in `first`; `second` is scratch of the
// same size. Each pass widens the cover by up to two pixels with a soft edge.
void growOutline(uchar *first, uchar *second, int width, int height)
{
    uchar *source = first;
    uchar *target = second;
    const size_t size = size_t(width) * size_t(height);
    for (int pass = 0; pass < kOutlinePasses; ++pass) {
        std::memcpy(target, source, size);
        for (int j = -2; j <= 2; ++j) {
            for (int i = -2; i <= 2; ++i) {
                const int weight = kOutlineKernel[j + 2][i + 2];
                if (weight == 0 || (i == 0 && j == 0))
                    continue;
                const int top = std::max(0, -j);
                const int bottom = std::min(height, height - j);
                const int left = std::max(0, -i);
                const int right = std::min(width, width - i);
                for (int y = top; y < bottom; ++y) {
                    const uchar *from = source + size_t(y + j) * width + i;
                    uchar *to = target + size_t(y) * width;
                    for (int x = left; x < right; ++x) {
                        const int value = from[x] * weight / 10;
                        if (value > to[x])
                            to[x] = uchar(value);
                    }
                }
            }
        }
        std::swap(source, target);
    }
    // An even number of passes leaves the result where it started.
    static_assert(kOutlinePasses % 2 == 0, "the grown coverage must end in the first plane");
}

// A picture of its own to draw on: the one handed in may be shared with its decoder.
TaroAvPicture ownCopy(const TaroAvPicture &picture)
{
    if (picture.pixelFormat() != AV_PIX_FMT_YUV420P)
        return picture; // the overlay converts it into a new picture anyway
    TaroAvPicture copy = TaroAvPicture::allocate(
        picture.time(), picture.width(), picture.height(), picture.pixelFormat());
    if (copy.isNull())
        return picture;
    const TaroAvPlanes *from = picture.planes();
    const TaroAvPlanes *to = copy.planes();
    const uint8_t *source[4];
    uint8_t *target[4];
    int targetLinesize[4];
    for (int plane = 0; plane < 4; ++plane) {
        source[plane] = from->data[plane];
        target[plane] = to->data[plane];
        targetLinesize[plane] = to->linesize[plane];
    }
    av_image_copy(target, targetLinesize, source, from->linesize, AV_PIX_FMT_YUV420P,
        picture.width(), picture.height());
    return copy;
}

} // namespace

TaroSubtitleOverlay::TaroSubtitleOverlay(TaroSubtitleTrack *track, bool ownsTrack)
    : m_track(track)
    , m_ownsTrack(ownsTrack)
    , m_scaler(0)
{
}

TaroSubtitleOverlay::~TaroSubtitleOverlay()
{
    if (m_ownsTrack)
        delete m_track;
}

TaroAvPicture TaroSubtitleOverlay::render(const TaroAvPicture &picture)
{
    if (!m_track || picture.isNull())
        return picture;
    const QList<TaroSubtitleItem> active = m_track->activeItems(picture.time());
    if (active.isEmpty())
        return picture;

    const double fontSize = m_track->fontPixelSize(picture.width(), picture.height());
    QList<TaroSubtitleItem> items;
    QList<QImage> images;
    QList<QImage> sources;
    QList<QImage> placed;
    QList<QImage> top;
    QList<QImage> middle;
    QList<QImage> bottom;
    for (const TaroSubtitleItem &item : active) {
        QImage image;
        QImage source;
        bool ownPlace = true;
        if (item.hasImage()) {
            image = scaleImage(picture, item, &source);
        } else {
            image = renderText(picture, item, fontSize);
            ownPlace = item.properties().contains(TaroSubtitleProperty::position);
        }
        if (image.isNull())
            continue;
        items << item;
        images << image;
        sources << source;
        const uint alignment = item.alignment();
        if (ownPlace)
            placed << image;
        else if (alignment & Qt::AlignTop)
            top << image;
        else if (alignment & Qt::AlignVCenter)
            middle << image;
        else
            bottom << image;
    }

    TaroAvPicture current = picture;
    bool copied = false;
    const auto draw = [&](int x, int y, const QImage &image) {
        if (!copied) {
            current = ownCopy(picture);
            copied = true;
        }
        current = TaroAvPicture::overlay(m_scaler, current, x, y, image);
    };
    // Later items stack on earlier ones: 2 to 4 pixels apart, the first at its own margin.
    const auto gapOf = [](int index, const QImage &image) {
        const int margin = image.offset().y();
        return index == 0 ? margin : std::min(std::max(margin, kLeastStackGap), kMostStackGap);
    };

    for (const QImage &image : qAsConst(placed))
        draw(image.offset().x(), image.offset().y(), image);

    int run = 0;
    for (int i = 0; i < top.size(); ++i) {
        const int gap = gapOf(i, top.at(i));
        draw(top.at(i).offset().x(), run + gap, top.at(i));
        run += gap + top.at(i).height();
    }

    int block = 0;
    for (int i = 0; i < middle.size(); ++i)
        block += middle.at(i).height() + gapOf(i, middle.at(i));
    int row = (current.height() - block) / 2;
    for (int i = 0; i < middle.size(); ++i) {
        draw(middle.at(i).offset().x(), row, middle.at(i));
        row += middle.at(i).height() + gapOf(i, middle.at(i));
    }

    int floor = current.height();
    for (int i = 0; i < bottom.size(); ++i) {
        floor -= bottom.at(i).height() + gapOf(i, bottom.at(i));
        draw(bottom.at(i).offset().x(), floor, bottom.at(i));
    }

    m_cachedItems = items;
    m_cachedImages = images;
    m_cachedSources = sources;
    m_cachedFontSize = fontSize;
    return current;
}

QImage TaroSubtitleOverlay::renderText(
    const TaroAvPicture &picture, const TaroSubtitleItem &item, double fontSize)
{
    const int width = picture.width();
    const int height = picture.height();
    // Text lengths are in video pixels: without the video's size there is no scale for them.
    if (!m_track || item.isNull() || width <= 0 || height <= 0 || m_track->videoWidth() <= 0
        || m_track->videoHeight() <= 0)
        return QImage();
    const double sx = double(width) / m_track->videoWidth();
    const double sy = double(height) / m_track->videoHeight();
    const double p = m_track->pixelAspect(width, height);
    const QVariantMap properties = item.properties();

    QImage image;
    if (qFuzzyCompare(m_cachedFontSize, fontSize)) {
        const QVariant name = properties.value(TaroSubtitleProperty::name);
        for (int i = 0; i < m_cachedItems.size(); ++i) {
            const TaroSubtitleItem &cached = m_cachedItems.at(i);
            if (!cached.hasImage() && cached.alignment() == item.alignment()
                && cached.text() == item.text()
                && cached.properties().value(TaroSubtitleProperty::name) == name) {
                image = m_cachedImages.at(i);
                break;
            }
        }
    }

    const bool positioned = properties.contains(TaroSubtitleProperty::position);
    double left = 0.0;
    double right = 0.0;
    double vertical = 0.0;
    if (!positioned) {
        left = properties.value(TaroSubtitleProperty::marginL, kDefaultSideMargin).toDouble();
        right = properties.value(TaroSubtitleProperty::marginR, kDefaultSideMargin).toDouble();
        vertical
            = properties.value(TaroSubtitleProperty::marginV, kDefaultVerticalMargin).toDouble();
        const double screenAspect = m_track->screenAspect();
        if (!m_track->isUniform() && screenAspect != 0.0) {
            // The client fills its screen with the picture: keep the text inside what it shows.
            double leastSide = kLeastSideMargin;
            double leastVertical = kLeastVerticalMargin;
            if (width > height * screenAspect / p)
                leastSide = std::max((width - height * screenAspect / p) / 2, kLeastSideMargin);
            else
                leastVertical
                    = std::max((height - width * p / screenAspect) / 2, kLeastVerticalMargin);
            left = std::max(left * sx, leastSide);
            right = std::max(right * sx, leastSide);
            vertical = std::max(vertical * sy, leastVertical);
        }
    }

    if (image.isNull()) {
        // Margins of any size never widen a line past the picture.
        const double lineWidth = std::min(double(width), width - (left + right));
        image = drawText(item, fontSize, int(lineWidth), sx, sy, p);
        if (image.isNull())
            return image;
    }

    QPoint offset;
    if (positioned) {
        const QPointF position = properties.value(TaroSubtitleProperty::position).toPointF();
        offset = QPoint(int(position.x() * sx), int(position.y() * sy));
    } else {
        const uint alignment = item.alignment();
        int x;
        if (alignment & Qt::AlignLeft)
            x = int(left);
        else if (alignment & Qt::AlignRight)
            x = int(width - image.width() - right);
        else
            x = int((width - image.width() + left - right) / 2);
        offset = QPoint(x, int(vertical));
    }
    // Setting an offset copies a shared image: a still subtitle keeps its one image.
    if (image.offset() != offset)
        image.setOffset(offset);
    return image;
}

QImage TaroSubtitleOverlay::scaleImage(
    const TaroAvPicture &picture, const TaroSubtitleItem &item, QImage *unscaled)
{
    // What the last picture drew of the same image: its own picture and how it was scaled.
    QImage source;
    QImage scaled;
    for (int i = 0; i < m_cachedItems.size(); ++i) {
        if (m_cachedItems.at(i).sameImage(item) && !m_cachedSources.at(i).isNull()) {
            source = m_cachedSources.at(i);
            scaled = m_cachedImages.at(i);
            break;
        }
    }
    if (source.isNull())
        source = item.image();
    if (unscaled)
        *unscaled = source;
    QImage image = source;
    if (image.isNull() || !m_track)
        return image;
    const int width = picture.width();
    const int height = picture.height();
    const int canvasWidth = m_track->canvasWidth();
    const int canvasHeight = m_track->canvasHeight();

    QSize size = image.size();
    QPoint offset = image.offset();
    if (canvasWidth != width || canvasHeight != height) {
        const double cx = canvasWidth == 0 ? 1.0 : double(width) / canvasWidth;
        const double cy = canvasHeight == 0 ? 1.0 : double(height) / canvasHeight;
        const double k = m_track->fontScale();
        // Grown around its horizontal centre and down from its top edge.
        offset = QPoint(
            int(offset.x() * cx - (k - 1.0) * size.width() * cx / 2), int(offset.y() * cy));
        const double width = size.width() * cx * k;
        const double height = size.height() * cy * k;
        // A canvas that makes a picture many times the frame (a stream's own geometry can say
        // anything) would cost the scaled image's memory for pixels no one sees.
        if (width > kMostImageShare * picture.width()
            || height > kMostImageShare * picture.height())
            return QImage();
        size = QSize(int(width), int(height));
    }

    if (!scaled.isNull())
        image = scaled;
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!image.isNull() && image.offset() != offset)
        image.setOffset(offset);
    return image;
}

QImage TaroSubtitleOverlay::drawText(
    const TaroSubtitleItem &item, double fontSize, int width, double sx, double sy, double p) const
{
    if (!m_track)
        return QImage();
    const QString html = subtitleHtml(item.text());
    if (html.isEmpty() || !canDrawText())
        return QImage();
    const QVariantMap properties = item.properties();

    QFont font = m_track->font();
    const QString family = properties.value(TaroSubtitleProperty::fontName).toString();
    if (!family.isEmpty()) {
        QFont named = font;
        named.setFamily(family);
        if (named.exactMatch())
            font = named;
    }

    double size = fontSize;
    const double styleSize = properties.value(TaroSubtitleProperty::fontSize).toDouble();
    if (styleSize > 0.0) {
        size
            = std::min(std::max(styleSize * sy * m_track->fontScale(), kLeastSizeFactor * fontSize),
                kMostSizeFactor * fontSize);
    }

    const double gx = glyphScale(properties, TaroSubtitleProperty::scaleX);
    const double gy = glyphScale(properties, TaroSubtitleProperty::scaleY);
    font.setPixelSize(std::max(1, nearest(kLayoutFactor * gy * size)));
    font.setWeight(
        properties.value(TaroSubtitleProperty::bold).toBool() ? kBoldWeight : kNormalWeight);
    font.setStyle(properties.value(TaroSubtitleProperty::italic).toBool() ? QFont::StyleItalic
                                                                          : QFont::StyleNormal);
    font.setUnderline(properties.value(TaroSubtitleProperty::underline).toBool());
    font.setStrikeOut(properties.value(TaroSubtitleProperty::strikeOut).toBool());
    const double spacing = properties.value(TaroSubtitleProperty::spacing).toDouble() * sx;
    if (spacing > 0.0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    if (gx / gy != 0.0)
        font.setStretch(std::min(std::max(nearest(gx / gy * kPercent), 1), kMostStretch));

    int layoutWidth = int(kLayoutFactor) * width - kLayoutSlack;
    if (p > 1.0)
        layoutWidth = nearest(layoutWidth * p);
    layoutWidth = std::max(1, layoutWidth);

    const uint horizontal = properties.contains(TaroSubtitleProperty::position)
        ? uint(Qt::AlignLeft)
        : item.alignment() & uint(Qt::AlignHorizontal_Mask);
    QTextOption option(Qt::Alignment(horizontal | Qt::AlignTop));
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    TaroSubtitleTextDocument document;
    document.setDefaultFont(font);
    document.setDefaultTextOption(option);
    document.setTextWidth(layoutWidth);
    document.setDocumentMargin(0);
    document.setIndentWidth(0);
    document.setSubtitleHtml(html);
    const QSizeF laidOut = document.size();

    // Never larger than the picture it is drawn on (at double size): what lies past it would
    // not show, and a text of many lines would cost an image of many pictures.
    const double pictureHeight = sy * m_track->videoHeight();
    const double mostHeight = std::max(1.0, kLayoutFactor * pictureHeight);
    const double drawnWidth = std::min(laidOut.width(), double(layoutWidth));
    const double drawnHeight = std::min(laidOut.height(), mostHeight);
    const int imageWidth = int(drawnWidth + kImageBorder);
    const int imageHeight = int(drawnHeight + kImageBorder);
    // Drawn premultiplied, the fast path of the raster engine; only the alpha is read back.
    QImage image(imageWidth, imageHeight, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QAbstractTextDocumentLayout::PaintContext context;
        for (int group = 0; group < QPalette::NColorGroups; ++group)
            context.palette.setColor(QPalette::ColorGroup(group), QPalette::Text, Qt::white);
        context.cursorPosition = -1;
        // Blocks below the image are not drawn at all.
        context.clip = QRectF(0, 0, imageWidth, imageHeight);
        for (const QPoint &shift : kThickenOffsets) {
            painter.save();
            painter.translate(shift);
            document.documentLayout()->draw(&painter, context);
            painter.restore();
        }
    }

    const size_t planeSize = size_t(imageWidth) * size_t(imageHeight);
    std::vector<uchar> planes(2 * planeSize, 0);
    uchar *coverage = planes.data();
    for (int y = 0; y < imageHeight; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *row = coverage + size_t(y) * imageWidth;
        for (int x = 0; x < imageWidth; ++x)
            row[x] = uchar(qAlpha(line[x]));
    }
    growOutline(coverage, coverage + planeSize, imageWidth, imageHeight);

    const uint primary
        = colourProperty(properties, TaroSubtitleProperty::primaryColour, kDefaultPrimaryColour);
    const uint back
        = colourProperty(properties, TaroSubtitleProperty::backColour, kDefaultBackColour);
    const uint outline = colourProperty(properties, TaroSubtitleProperty::outlineColour, back);
    const int pr = qRed(primary);
    const int pg = qGreen(primary);
    const int pb = qBlue(primary);
    const int orr = qRed(outline);
    const int og = qGreen(outline);
    const int ob = qBlue(outline);
    for (int y = 0; y < imageHeight; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uchar *row = coverage + size_t(y) * imageWidth;
        for (int x = 0; x < imageWidth; ++x) {
            const int c = row[x];
            const int t = qAlpha(line[x]);
            if (c == 0)
                line[x] = 0;
            else if (t == 0)
                line[x] = qRgba(orr, og, ob, c);
            else if (t == 255)
                line[x] = qRgba(pr, pg, pb, 255);
            else
                line[x] = qRgba((pr * t + orr * (255 - t)) / 255, (pg * t + og * (255 - t)) / 255,
                    (pb * t + ob * (255 - t)) / 255, 255);
        }
    }
    // The pixels are straight colour now.
    image.reinterpretAsFormat(QImage::Format_ARGB32);

    int finalWidth = imageWidth / 2;
    int finalHeight = imageHeight / 2;
    if (p < 1.0)
        finalHeight = nearest(finalHeight * p);
    else
        finalWidth = nearest(finalWidth / p);
    finalWidth = std::max(1, finalWidth);
    finalHeight = std::max(1, finalHeight);
    if (image.size() != QSize(finalWidth, finalHeight))
        image = image.scaled(
            finalWidth, finalHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}
