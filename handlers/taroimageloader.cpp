#include "handlers/taroimageloader.h"

#include "core/tarologger.h"
#include "handlers/taroimagestream.h"

#include <QImageReader>

#include <libraw/libraw.h>

#include <cmath>

namespace {

const QByteArray kTag("image");
const int kOutputBits = 8;
const int kRgbColours = 3;

int stepFor(int thumbSize, int wanted)
{
    if (wanted < 1)
        return 1;
    return qMax(1, int(std::lround(double(thumbSize) / wanted)));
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
        // A reader that can't tell the size before decoding decodes now.
        m_image = reader.read();
        if (!m_image.isNull()) {
            m_width = m_image.width();
            m_height = m_image.height();
            return;
        }
        m_image = QImage();
    }
    openRaw(path);
}

bool TaroImageLoader::openRaw(const QString &path)
{
    m_raw = new LibRaw(0);
    m_stream = new TaroImageStream(path);
    m_raw->imgdata.params.output_bps = kOutputBits;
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
    QSize stored = reader.size();
    const bool turned = reader.autoTransform()
        && (reader.transformation() & QImageIOHandler::TransformationRotate90);
    if (turned)
        stored.transpose();
    // The smallest size, in the picture's proportions, that still covers the wish; the reader
    // takes it before its own rotation.
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && stored.isValid()
        && !stored.isEmpty() && cover.width() > 0 && cover.height() > 0) {
        const double factor = qMax(double(cover.width()) / stored.width(),
            double(cover.height()) / stored.height());
        if (factor < 1.0) {
            QSize reduced(qMax(1, int(std::ceil(stored.width() * factor))),
                qMax(1, int(std::ceil(stored.height() * factor))));
            if (turned)
                reduced.transpose();
            reader.setScaledSize(reduced);
        }
    }
    return reader.read();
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
        const bool half = m_width >= 2 * qint64(width) || m_height >= 2 * qint64(height);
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

    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG)
        return QImage::fromData(
            reinterpret_cast<const uchar *>(thumb.thumb), int(thumb.tlength), "JPEG");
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
