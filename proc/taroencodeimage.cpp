#include "proc/taroencodeimage.h"

#include "proc/taroprockeys.h"

#include <QBuffer>

#include <algorithm>

namespace {

const QSize kDefaultScreen(800, 480);
// Largest side of a reply picture: a client's screen or wanted size beyond it is scaled down.
const int kMaxSide = 4096;
// Cropping scales the picture to cover the target before it cuts: a picture of extreme
// proportions (1 x 20000) would grow to millions of rows, so past this it is cut first.
const qint64 kMostScaledPixels = qint64(kMaxSide) * kMaxSide;

QSize usableScreen(const QSize &screen)
{
    // A client that sent no screen (or a senseless one) is treated like a small phone.
    if (screen.width() < 1 || screen.height() < 1)
        return kDefaultScreen;
    return screen;
}

// The target before the automatic rule: width and height as given, -1 taken from the screen.
void deriveTarget(const QSize &screen, const QString &kind, int width, int height, qint64 &target,
    qint64 &targetHeight)
{
    const qint64 sw = screen.width();
    const qint64 sh = screen.height();
    if (kind == TaroProc::kImageScreen) {
        target = width == -1 ? sw : width;
        targetHeight = height == -1 ? sh : height;
    } else {
        target = width == -1 ? sh : width;
        targetHeight = height == -1 ? sh * target / sw : height;
    }
}

// Scales the box down, keeping its proportions, until it fits maxWidth x maxHeight.
void shrinkToFit(qint64 &width, qint64 &height, qint64 maxWidth, qint64 maxHeight)
{
    if (width <= maxWidth && height <= maxHeight)
        return;
    if (width * maxHeight >= height * maxWidth) {
        height = std::max<qint64>(1, height * maxWidth / width);
        width = maxWidth;
    } else {
        width = std::max<qint64>(1, width * maxHeight / height);
        height = maxHeight;
    }
}

QImage fitted(const QImage &image, qint64 width, qint64 height)
{
    if (width >= image.width())
        return image;
    if (width < 1 || height < 1)
        return QImage();
    return image.scaled(int(width), int(height), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QImage cropped(const QImage &image, qint64 width, qint64 height, Qt::TransformationMode mode)
{
    const qint64 iw = image.width();
    const qint64 ih = image.height();
    if (width * ih > height * iw) {
        const qint64 scaledHeight = width * ih / iw;
        if (width * scaledHeight > kMostScaledPixels) {
            // A picture far taller than the target: its middle is cut out first.
            const qint64 sourceHeight = std::max<qint64>(1, height * iw / width);
            return image.copy(0, int((ih - sourceHeight) / 2), int(iw), int(sourceHeight))
                .scaled(int(width), int(height), Qt::IgnoreAspectRatio, mode);
        }
        return image.scaled(int(width), int(scaledHeight), Qt::IgnoreAspectRatio, mode)
            .copy(0, int((scaledHeight - height) / 2), int(width), int(height));
    }
    if (width * ih < height * iw) {
        const qint64 scaledWidth = height * iw / ih;
        if (scaledWidth * height > kMostScaledPixels) {
            const qint64 sourceWidth = std::max<qint64>(1, width * ih / height);
            return image.copy(int((iw - sourceWidth) / 2), 0, int(sourceWidth), int(ih))
                .scaled(int(width), int(height), Qt::IgnoreAspectRatio, mode);
        }
        return image.scaled(int(scaledWidth), int(height), Qt::IgnoreAspectRatio, mode)
            .copy(int((scaledWidth - width) / 2), 0, int(width), int(height));
    }
    return image.scaled(int(width), int(height), Qt::IgnoreAspectRatio, mode);
}

} // namespace

bool isAutomaticImageSize(const QSize &screen, const QString &kind, int width, int height)
{
    qint64 target = 0;
    qint64 targetHeight = 0;
    deriveTarget(usableScreen(screen), kind, width, height, target, targetHeight);
    return target < 1 || targetHeight < 1;
}

QByteArray encodeImage(
    const QImage &image, const QSize &givenScreen, const QString &kind, int width, int height)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return QByteArray();
    const QSize screen = usableScreen(givenScreen);
    const qint64 sh = screen.height();
    const qint64 iw = image.width();
    const qint64 ih = image.height();

    qint64 target = 0;
    qint64 targetHeight = 0;
    deriveTarget(screen, kind, width, height, target, targetHeight);

    QImage result;
    if (target < 1 || targetHeight < 1) {
        if (kind == TaroProc::kImagePreview) {
            target = std::min(sh, iw);
            result = fitted(image, target, target * ih / iw);
        } else if (kind == TaroProc::kImageThumbnail) {
            target = std::min({ sh / 4, iw, qint64(kAutomaticImageMaxSide) });
            result
                = target < 1 ? QImage() : cropped(image, target, target, Qt::SmoothTransformation);
        } else {
            target = std::min({ sh / 4, iw, qint64(kAutomaticImageMaxSide) });
            result = fitted(image, target, target * ih / iw);
        }
    } else {
        // A size the client chose never enlarges the source; no side ever exceeds the limit,
        // whatever the client claims its screen to be.
        if (width >= 1 || height >= 1)
            shrinkToFit(target, targetHeight, iw, ih);
        shrinkToFit(target, targetHeight, kMaxSide, kMaxSide);
        if (width < 1)
            result = fitted(image, target, targetHeight);
        else
            result = cropped(image, target, targetHeight, Qt::FastTransformation);
    }
    if (result.isNull())
        return QByteArray();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !result.save(&buffer, "JPEG"))
        return QByteArray();
    return bytes.toBase64();
}
