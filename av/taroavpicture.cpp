#include "av/taroavpicture.h"

#include "av/taroavscaler.h"
#include "av/tarovideocodec.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

struct TaroAvPicture::Record : public QSharedData
{
    TaroAvPlanes planes;
    double time = 0.0;
    int width = 0;
    int height = 0;
    int pixelFormat = AV_PIX_FMT_NONE;

    ~Record() { av_freep(&planes.data[0]); }
};

namespace {

uint8_t clip8(int value)
{
    return uint8_t(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Odd rows become (-r[-2] + 4 r[-1] + 2 r[0] + 4 r[+1] - r[+2] + 4) / 8, rows clamped at the edges.
void deinterlacePlane(
    uint8_t *dst, int dstWrap, const uint8_t *src, int srcWrap, int width, int height)
{
    auto row = [&](int y) { return src + qBound(0, y, height - 1) * srcWrap; };
    for (int y = 0; y < height; ++y) {
        uint8_t *out = dst + y * dstWrap;
        if (y % 2 == 0) {
            std::memcpy(out, row(y), size_t(width));
            continue;
        }
        const uint8_t *m2 = row(y - 2);
        const uint8_t *m1 = row(y - 1);
        const uint8_t *c = row(y);
        const uint8_t *p1 = row(y + 1);
        const uint8_t *p2 = row(y + 2);
        for (int x = 0; x < width; ++x) {
            const int sum = -m2[x] + (m1[x] << 2) + (c[x] << 1) + (p1[x] << 2) - p2[x];
            out[x] = clip8((sum + 4) >> 3);
        }
    }
}

} // namespace

bool deinterlacePicture(uint8_t *const dst[4], const int dstLinesize[4],
    const uint8_t *const src[4], const int srcLinesize[4], int pixelFormat, int width, int height)
{
    int planes = 3;
    int chromaShiftX = 0;
    int chromaShiftY = 0;
    switch (pixelFormat) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        chromaShiftX = chromaShiftY = 1;
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        chromaShiftX = 1;
        break;
    case AV_PIX_FMT_YUV444P:
        break;
    case AV_PIX_FMT_YUV411P:
        chromaShiftX = 2;
        break;
    case AV_PIX_FMT_GRAY8:
        planes = 1;
        break;
    default:
        return false;
    }
    if (width <= 0 || height <= 0 || (width & 3) || (height & 3))
        return false;
    for (int i = 0; i < planes; ++i) {
        const int w = i ? width >> chromaShiftX : width;
        const int h = i ? height >> chromaShiftY : height;
        deinterlacePlane(dst[i], dstLinesize[i], src[i], srcLinesize[i], w, h);
    }
    return true;
}

TaroAvPicture::TaroAvPicture() = default;
TaroAvPicture::TaroAvPicture(const TaroAvPicture &other) = default;
TaroAvPicture &TaroAvPicture::operator=(const TaroAvPicture &other) = default;
TaroAvPicture::~TaroAvPicture() = default;

TaroAvPicture TaroAvPicture::allocate(double time, int width, int height, int pixelFormat)
{
    TaroAvPicture picture;
    if (width <= 0 || height <= 0 || !av_pix_fmt_desc_get(AVPixelFormat(pixelFormat)))
        return picture;
    QExplicitlySharedDataPointer<Record> record(new Record);
    if (av_image_alloc(record->planes.data, record->planes.linesize, width, height,
            AVPixelFormat(pixelFormat), 16)
        < 0) {
        record->planes.data[0] = nullptr;
        return picture;
    }
    record->time = time;
    record->width = width;
    record->height = height;
    record->pixelFormat = pixelFormat;
    picture.d = record;
    return picture;
}

TaroAvPicture TaroAvPicture::fromFrame(double time, const AVFrame *frame)
{
    if (!frame)
        return TaroAvPicture();
    TaroAvPicture picture = allocate(time, frame->width, frame->height, frame->format);
    if (picture.isNull())
        return picture;
    TaroAvPlanes &planes = picture.d->planes;
    const uint8_t *src[4] = { frame->data[0], frame->data[1], frame->data[2], frame->data[3] };
    const int srcLinesize[4]
        = { frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3] };
    if (frame->interlaced_frame
        && deinterlacePicture(planes.data, planes.linesize, src, srcLinesize, frame->format,
            frame->width, frame->height))
        return picture;
    av_image_copy(planes.data, planes.linesize, src, srcLinesize, AVPixelFormat(frame->format),
        frame->width, frame->height);
    return picture;
}

double TaroAvPicture::time() const
{
    return d ? d->time : 0.0;
}

int TaroAvPicture::width() const
{
    return d ? d->width : 0;
}

int TaroAvPicture::height() const
{
    return d ? d->height : 0;
}

int TaroAvPicture::pixelFormat() const
{
    return d ? d->pixelFormat : AV_PIX_FMT_NONE;
}

const TaroAvPlanes *TaroAvPicture::planes() const
{
    return d ? &d->planes : nullptr;
}

bool TaroAvPicture::isGrey() const
{
    if (!d)
        return true;
    if (d->pixelFormat != AV_PIX_FMT_YUV420P)
        return false;
    auto inRange = [](const uint8_t *plane, int linesize, int width, int height) {
        for (int y = 0; y < height; ++y) {
            const uint8_t *row = plane + y * linesize;
            for (int x = 0; x < width; ++x) {
                if (row[x] < 120 || row[x] > 136)
                    return false;
            }
        }
        return true;
    };
    const TaroAvPlanes &p = d->planes;
    return inRange(p.data[0], p.linesize[0], d->width, d->height)
        && inRange(p.data[1], p.linesize[1], d->width / 2, d->height / 2)
        && inRange(p.data[2], p.linesize[2], d->width / 2, d->height / 2);
}

TaroAvPicture TaroAvPicture::scaled(
    TaroAvScaler &scaler, int width, int height, int pixelFormat) const
{
    if (!d)
        return TaroAvPicture();
    if (width == 0)
        width = d->width;
    if (height == 0)
        height = d->height;
    if (pixelFormat == -1)
        pixelFormat = d->pixelFormat;
    if (width == d->width && height == d->height && pixelFormat == d->pixelFormat)
        return *this;
    TaroAvPicture result = allocate(d->time, width, height, pixelFormat);
    if (result.isNull())
        return result;
    const int flags = scaler.flagsFor(d->width, d->height, width, height);
    SwsContext *context
        = scaler.context(d->width, d->height, d->pixelFormat, width, height, pixelFormat, flags);
    if (!context)
        return TaroAvPicture();
    const int rows = sws_scale(context, d->planes.data, d->planes.linesize, 0, d->height,
        result.d->planes.data, result.d->planes.linesize);
    if (rows <= 0)
        return TaroAvPicture();
    return result;
}

TaroAvPicture TaroAvPicture::converted(TaroAvScaler &scaler, int pixelFormat) const
{
    return scaled(scaler, 0, 0, pixelFormat);
}

TaroAvPicture TaroAvPicture::scaledFor(TaroAvScaler &scaler, const TaroVideoCodec *codec) const
{
    if (!codec)
        return TaroAvPicture();
    return scaled(scaler, codec->width(), codec->height(), codec->pixelFormat());
}

QImage TaroAvPicture::toImage(TaroAvScaler &scaler) const
{
    if (!d)
        return QImage();
    const TaroAvPicture bgr = converted(scaler, AV_PIX_FMT_BGR24);
    if (bgr.isNull())
        return QImage();
    QImage image(d->width, d->height, QImage::Format_RGB32);
    if (image.isNull())
        return QImage();
    const TaroAvPlanes &planes = bgr.d->planes;
    for (int y = 0; y < d->height; ++y) {
        const uint8_t *src = planes.data[0] + y * planes.linesize[0];
        uchar *dst = image.scanLine(y);
        for (int x = 0; x < d->width; ++x) {
            // RGB32 is 0xffRRGGBB: blue, green, red, alpha in memory on little-endian.
            reinterpret_cast<QRgb *>(dst)[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
        }
    }
    return image;
}

QImage TaroAvPicture::toImage() const
{
    TaroAvScaler scaler(0);
    return toImage(scaler);
}

int pixelFormatFromName(const QString &name)
{
    return av_get_pix_fmt(name.toLatin1().constData());
}
