#include "handlers/taroimageloader.h"

#include "core/tarologger.h"
#include "handlers/taroimagestream.h"

#include <QBuffer>
#include <QImageReader>

#include <libraw/libraw.h>

#include <cmath>

namespace {

const QByteArray kTag("image");
const int kOutputBits = 8;
const int kRgbColours = 3;
// LibRaw's own ceiling on what one decode allocates, below its default of 2 GB: a RAW file's
// header names any sensor size.
const unsigned kRawMemoryMegabytes = 768;
// JPEG pictures are reduced while decoding by up to this factor per side; other readers decode
// the whole picture before they scale it.
const int kMostDecodeReduction = 8;

int stepFor(int thumbSize, int wanted)
{
    if (wanted < 1)
        return 1;
    return qMax(1, int(std::lround(double(thumbSize) / wanted)));
}

qint64 pixelsOf(const QSize &size)
{
    return qint64(size.width()) * size.height();
}

// Readers that decode straight to a smaller size instead of scaling a whole decode.
bool reducesWhileDecoding(const QByteArray &format)
{
    return format == "jpeg" || format == "jpg";
}

void logOverBudget(const QString &name, const QSize &size)
{
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1: a picture of %2 x %3 pixels is larger than %4 megapixels, not decoded")
            .arg(name)
            .arg(size.width())
            .arg(size.height())
            .arg(kPicturePixelBudget / 1000000));
}

// The reader's picture at least covering `cover` (when valid), never decoded to more than the
// pixel budget: a larger picture is reduced while decoding where the reader can, else not
// read. Null when it is not read.
QImage readWithinBudget(QImageReader &reader, const QSize &cover, const QString &name)
{
    QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) {
        // Without a size first nothing bounds the decode.
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: the picture's size is not known before decoding, not decoded")
                .arg(name));
        return QImage();
    }
    const bool turned = reader.autoTransform()
        && (reader.transformation() & QImageIOHandler::TransformationRotate90);
    if (turned)
        stored.transpose();
    const bool scalable = reader.supportsOption(QImageIOHandler::ScaledSize);
    QSize target = stored;
    // The smallest size, in the picture's proportions, that still covers the wish.
    if (scalable && cover.width() > 0 && cover.height() > 0) {
        const double factor = qMax(
            double(cover.width()) / stored.width(), double(cover.height()) / stored.height());
        if (factor < 1.0)
            target = QSize(qMax(1, int(std::ceil(stored.width() * factor))),
                qMax(1, int(std::ceil(stored.height() * factor))));
    }
    const bool reduces = scalable && reducesWhileDecoding(reader.format().toLower());
    if (reduces && pixelsOf(target) > kPicturePixelBudget) {
        const double factor = std::sqrt(double(kPicturePixelBudget) / pixelsOf(target));
        target
            = QSize(qMax(1, int(target.width() * factor)), qMax(1, int(target.height() * factor)));
    }
    const qint64 decoded = reduces
        ? qMax(pixelsOf(target), pixelsOf(stored) / (kMostDecodeReduction * kMostDecodeReduction))
        : pixelsOf(stored);
    if (decoded > kPicturePixelBudget) {
        logOverBudget(name, stored);
        return QImage();
    }
    if (target != stored) {
        // The reader takes the size before its own rotation.
        if (turned)
            target.transpose();
        reader.setScaledSize(target);
    }
    return reader.read();
}

} // namespace

TaroImageLoader::TaroImageLoader(const QString &path)
{
    load(path);
}

TaroImageLoader::~TaroImageLoader()
{
    clear();
}

void TaroImageLoader::load(const QString &path)
{
    clear();
    QImageReader reader(path);
    if (reader.canRead()) {
        QSize size = reader.size();
        if (size.isValid() && !size.isEmpty()) {
            if (reader.autoTransform()
                && (reader.transformation() & QImageIOHandler::TransformationRotate90))
                size.transpose();
            m_plainPath = path;
            m_width = size.width();
            m_height = size.height();
            return;
        }
        // A reader that can't tell the size before decoding: nothing would bound its decode.
        if (!openRaw(path))
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1: the picture's size is not known before decoding, not decoded")
                    .arg(path));
        return;
    }
    openRaw(path);
}

bool TaroImageLoader::openRaw(const QString &path)
{
    m_raw = new LibRaw(0);
    m_stream = new TaroImageStream(path);
    m_rawPath = path;
    m_raw->imgdata.params.output_bps = kOutputBits;
    m_raw->imgdata.params.max_raw_memory_mb = kRawMemoryMegabytes;
    if (m_raw->open_datastream(m_stream) != LIBRAW_SUCCESS) {
        clear();
        return false;
    }
    int colours = 0;
    int bits = 0;
    m_raw->get_mem_image_format(&m_width, &m_height, &colours, &bits);
    return true;
}

QImage TaroImageLoader::readPlain(const QSize &cover)
{
    QImageReader reader(m_plainPath);
    return readWithinBudget(reader, cover, m_plainPath);
}

QImage TaroImageLoader::image(int width, int height, const QSize &cover)
{
    if (!m_image.isNull())
        return m_image;
    if (!m_plainPath.isEmpty()) {
        const QImage picture = readPlain(cover.isValid() ? cover : QSize(width, height));
        if (!picture.isNull())
            return picture;
        // What the header promised did not decode: perhaps a RAW file Qt half knows.
        const QString path = m_plainPath;
        clear();
        if (!openRaw(path))
            return QImage();
    }
    if (!m_raw)
        return QImage();
    const libraw_thumbnail_t &thumb = m_raw->imgdata.thumbnail;
    if (thumb.twidth < width && thumb.theight < height) {
        const QImage decoded = decode(width, height);
        if (!decoded.isNull())
            return decoded;
    }
    return thumbnail(width, height);
}

QImage TaroImageLoader::decode(int width, int height)
{
    if (!m_raw)
        return QImage();
    if (!m_processed) {
        bool half = m_width >= 2 * qint64(width) || m_height >= 2 * qint64(height);
        // The sensor's mosaic is read whole whatever the output size, and a half-size decode
        // has a quarter of the pixels: past the budget the picture comes from the thumbnail.
        const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
        const qint64 sensor = qint64(sizes.raw_width) * sizes.raw_height;
        const qint64 output = qint64(m_width) * m_height;
        if (output > kPicturePixelBudget)
            half = true;
        if (sensor > kPicturePixelBudget || (half ? output / 4 : output) > kPicturePixelBudget) {
            logOverBudget(m_rawPath,
                QSize(qMax<int>(sizes.raw_width, m_width), qMax<int>(sizes.raw_height, m_height)));
            return QImage();
        }
        m_raw->imgdata.params.half_size = half ? 1 : 0;
        int code = m_raw->unpack();
        if (code == LIBRAW_SUCCESS)
            code = m_raw->dcraw_process();
        if (code != LIBRAW_SUCCESS) {
            taroLog(kTag, TaroLogInfo,
                QStringLiteral("unable to unpack image, err = %1")
                    .arg(QString::fromUtf8(libraw_strerror(code))));
            clear();
            return QImage();
        }
        m_processed = true;
    }
    int outWidth = 0;
    int outHeight = 0;
    int colours = 0;
    int bits = 0;
    m_raw->get_mem_image_format(&outWidth, &outHeight, &colours, &bits);
    if (colours != kRgbColours || bits != kOutputBits || outWidth <= 0 || outHeight <= 0)
        return QImage();
    QImage picture(outWidth, outHeight, QImage::Format_RGB888);
    if (picture.isNull())
        return QImage();
    if (m_raw->copy_mem_image(picture.bits(), picture.bytesPerLine(), 0) != LIBRAW_SUCCESS)
        return QImage();
    return picture;
}

QImage TaroImageLoader::thumbnail(int width, int height)
{
    if (!m_raw)
        return QImage();
    libraw_thumbnail_t &thumb = m_raw->imgdata.thumbnail;
    if (!thumb.thumb && m_raw->unpack_thumb() != LIBRAW_SUCCESS)
        return QImage();
    if (!thumb.thumb)
        return QImage();

    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG) {
        QByteArray bytes = QByteArray::fromRawData(thumb.thumb, int(thumb.tlength));
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::ReadOnly))
            return QImage();
        QImageReader reader(&buffer, "JPEG");
        return readWithinBudget(reader, QSize(), m_rawPath);
    }
    if (thumb.tformat != LIBRAW_THUMBNAIL_BITMAP)
        return QImage();

    const int thumbWidth = thumb.twidth;
    const int thumbHeight = thumb.theight;
    const qint64 rowBytes = qint64(thumbWidth) * kRgbColours;
    // A thumbnail that claims more pixels than it holds is no picture.
    if (thumbWidth <= 0 || thumbHeight <= 0 || thumb.tcolors != kRgbColours
        || qint64(thumb.tlength) < rowBytes * thumbHeight)
        return QImage();
    const int step = thumbnailStep(thumbWidth, thumbHeight, width, height);
    QImage picture(thumbWidth / step, thumbHeight / step, QImage::Format_RGB888);
    if (picture.isNull())
        return QImage();
    const auto *source = reinterpret_cast<const uchar *>(thumb.thumb);
    for (int y = 0; y < picture.height(); ++y) {
        const uchar *row = source + qint64(y) * step * rowBytes;
        uchar *out = picture.scanLine(y);
        for (int x = 0; x < picture.width(); ++x) {
            const uchar *pixel = row + qint64(x) * step * kRgbColours;
            out[x * 3] = pixel[0];
            out[x * 3 + 1] = pixel[1];
            out[x * 3 + 2] = pixel[2];
        }
    }
    return picture;
}

int TaroImageLoader::thumbnailStep(int thumbWidth, int thumbHeight, int width, int height)
{
    return qMin(stepFor(thumbWidth, width), stepFor(thumbHeight, height));
}

void TaroImageLoader::clear()
{
    m_plainPath.clear();
    m_rawPath.clear();
    m_image = QImage();
    if (m_raw) {
        m_raw->recycle();
        delete m_raw;
        m_raw = nullptr;
    }
    delete m_stream;
    m_stream = nullptr;
    m_processed = false;
    m_width = 0;
    m_height = 0;
}
