/*
 * Holds pictures as shared plane records and turns them into other sizes, pixel formats and
 * images. A record gets its planes in one of three ways: an allocation of its own, a counted block
 * from the scaler, or a reference to a decoded frame's buffers. That choice decides the rest:
 * referenceInto can pass on only the two counted kinds, and overlay copies a frame that is still
 * shared before drawing on it. Conversions run through scaled, which returns the same record when
 * nothing changes, so a result may share its planes with its source.
 */
#include "av/taroavpicture.h"

#include "av/taroavhandles.h"
#include "av/taroavscaler.h"
#include "av/tarovideocodec.h"

#include <QVector>

#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

struct TaroAvPicture::Record : public QSharedData
{
    ~Record() { av_buffer_unref(&block); }

    TaroAvPlanes planes;
    TaroAv::BufferPtr<uint8_t> buffer; // every plane lies in this one block, or
    AVBufferRef *block = nullptr; // in this counted one, or
    TaroAv::FramePtr frame; // the planes are a reference to a decoded frame's buffers
    double time = 0.0;
    int width = 0;
    int height = 0;
    int pixelFormat = AV_PIX_FMT_NONE;
};

namespace {

const QByteArray kTag("av-picture");

uint8_t clip8(int value)
{
    return uint8_t(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Odd rows become (-r[-2] + 4 r[-1] + 2 r[0] + 4 r[+1] - r[+2] + 4) / 8, rows clamped at the edges.
void deinterlacePlane(
    uint8_t *dst, int dstWrap, const uint8_t *src, int srcWrap, int width, int height)
{
    // The source must not overlap the destination: odd row y reads source row y - 2, which would
    // already hold a filtered result. The weights add up to 8, so a flat area keeps its value: 100
    // everywhere gives (800 + 4) >> 3 = 100.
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
            // The negative weights can push a result out of range: centre and near rows at 255
            // with outer rows at 0 give 319, cut to 255.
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
    // Multiples of four keep the chroma size exact even at the largest shift of 2: a 4:1:1 picture
    // 720 wide has chroma rows of 180. Nothing has been written yet, so the caller can still fall
    // back to a plain copy.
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

// Gives a picture with unset samples in memory that only its record owns. That memory isn't
// reference-counted, so referenceInto refuses such a picture.
TaroAvPicture TaroAvPicture::allocate(double time, int width, int height, int pixelFormat)
{
    TaroAvPicture picture;
    if (width <= 0 || height <= 0 || !av_pix_fmt_desc_get(AVPixelFormat(pixelFormat)))
        return picture;
    QExplicitlySharedDataPointer<Record> record(new Record);
    const int allocated = av_image_alloc(record->planes.data, record->planes.linesize, width,
        height, AVPixelFormat(pixelFormat), 16);
    if (allocated < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't allocate a %1x%2 %3 picture")
                .arg(width)
                .arg(height)
                .arg(QString::fromLatin1(av_get_pix_fmt_name(AVPixelFormat(pixelFormat)))),
            allocated);
        return picture;
    }
    // av_image_alloc puts all planes in one block that starts at the first plane, so owning this
    // pointer owns them all.
    record->buffer.reset(record->planes.data[0]);
    record->time = time;
    record->width = width;
    record->height = height;
    record->pixelFormat = pixelFormat;
    picture.d = record;
    return picture;
}

// Lays the planes out by hand in one counted block from the scaler, so that referenceInto can
// later hand the result on without a copy. Whatever this layout can't take, from palette formats
// to a failed block request, goes to allocate, which also turns away bad sizes and unknown
// formats.
TaroAvPicture TaroAvPicture::allocateIn(
    TaroAvScaler &scaler, double time, int width, int height, int pixelFormat)
{
    // The layout av_image_alloc gives, with its alignment of 16.
    const int kAlign = 16;
    const AVPixelFormat format = AVPixelFormat(pixelFormat);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
    int linesize[4] = { 0, 0, 0, 0 };
    size_t sizes[4] = { 0, 0, 0, 0 };
    if (width <= 0 || height <= 0 || !descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_PAL)
        || av_image_check_size(unsigned(width), unsigned(height), 0, nullptr) < 0
        || av_image_fill_linesizes(linesize, format, FFALIGN(width, 8)) < 0)
        return allocate(time, width, height, pixelFormat);
    // A 4:2:0 picture 100 wide is first rounded to 104, which gives lines of 104 and 52 bytes;
    // these become 112 and 64.
    for (int &line : linesize)
        line = FFALIGN(line, kAlign);
    ptrdiff_t lines[4] = { linesize[0], linesize[1], linesize[2], linesize[3] };
    if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0)
        return allocate(time, width, height, pixelFormat);
    // At 1920x1080 in 4:2:0 this is 2073600 + 2 * 518400 + 31 = 3110431 bytes. The limit below is
    // there because block is asked for an int.
    const size_t total = sizes[0] + sizes[1] + sizes[2] + sizes[3] + kAlign - 1 + 16;
    if (total > size_t(INT_MAX))
        return allocate(time, width, height, pixelFormat);
    AVBufferRef *block = scaler.block(int(total));
    if (!block)
        return allocate(time, width, height, pixelFormat);
    QExplicitlySharedDataPointer<Record> record(new Record);
    record->block = block;
    uint8_t *at = block->data;
    for (int i = 0; i < 4; ++i) {
        record->planes.linesize[i] = linesize[i];
        record->planes.data[i] = sizes[i] ? at : nullptr;
        at += sizes[i];
    }
    record->time = time;
    record->width = width;
    record->height = height;
    record->pixelFormat = pixelFormat;
    TaroAvPicture picture;
    picture.d = record;
    return picture;
}

// Lends the planes to another frame without copying them. It sets only buffers, plane pointers and
// line sizes, so size, format and stamp are left to the caller. The frame must come without
// buffers, since its entries are overwritten without being released. False means the frame is
// untouched and the planes have to be copied instead, as for a picture from allocate.
bool TaroAvPicture::referenceInto(AVFrame *frame) const
{
    if (!d || !frame)
        return false;
    // References are gathered here first, so a failure halfway can release them and leave the
    // frame as it was.
    AVBufferRef *refs[AV_NUM_DATA_POINTERS] = {};
    int count = 0;
    if (d->block) {
        refs[count++] = av_buffer_ref(d->block);
        if (!refs[0])
            return false;
    } else if (d->frame) {
        // Only the buffers: the decoder's own frame facts (types, flags) stay out of the encoder.
        for (int i = 0; i < AV_NUM_DATA_POINTERS && d->frame->buf[i]; ++i) {
            refs[count] = av_buffer_ref(d->frame->buf[i]);
            if (!refs[count]) {
                for (int j = 0; j < count; ++j)
                    av_buffer_unref(&refs[j]);
                return false;
            }
            ++count;
        }
    }
    if (count == 0)
        return false;
    for (int i = 0; i < count; ++i)
        frame->buf[i] = refs[i];
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = d->planes.data[i];
        frame->linesize[i] = d->planes.linesize[i];
    }
    return true;
}

// Takes the cheapest way that works: a progressive, counted frame is shared, an interlaced one is
// filtered into new planes, and the rest are copied.
TaroAvPicture TaroAvPicture::fromFrame(double time, const AVFrame *frame)
{
    if (!frame)
        return TaroAvPicture();
    if (!frame->interlaced_frame && frame->buf[0]) {
        // A reference: the decoder never writes into a buffer that is still referenced, so the
        // picture stays as decoded without a copy of its planes.
        TaroAvPicture picture = referenced(time, frame);
        if (!picture.isNull())
            return picture;
    }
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
    // Interlaced frames that deinterlacePicture refuses, such as 10-bit ones or those 1082 rows
    // high, also end up here and stay interlaced.
    av_image_copy(planes.data, planes.linesize, src, srcLinesize, AVPixelFormat(frame->format),
        frame->width, frame->height);
    return picture;
}

// Needs a non-null frame, which fromFrame makes sure of. The plane pointers come from the record's
// own frame, whose references keep them valid for as long as the record lives.
TaroAvPicture TaroAvPicture::referenced(double time, const AVFrame *frame)
{
    TaroAvPicture picture;
    if (frame->width <= 0 || frame->height <= 0
        || !av_pix_fmt_desc_get(AVPixelFormat(frame->format)))
        return picture;
    QExplicitlySharedDataPointer<Record> record(new Record);
    record->frame.reset(av_frame_alloc());
    if (!record->frame) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate a frame"), AVERROR(ENOMEM));
        return picture;
    }
    const int result = av_frame_ref(record->frame.get(), frame);
    if (result < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't reference a %1x%2 picture").arg(frame->width).arg(frame->height),
            result);
        return picture;
    }
    for (int i = 0; i < 4; ++i) {
        record->planes.data[i] = record->frame->data[i];
        record->planes.linesize[i] = record->frame->linesize[i];
    }
    record->time = time;
    record->width = frame->width;
    record->height = frame->height;
    record->pixelFormat = frame->format;
    picture.d = record;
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

// Tells whether a 4:2:0 picture is close to plain mid-grey, luma included: one checked sample
// outside 120 to 136 ends the scan with false, so black or white is not grey here. An empty handle
// counts as grey; a picture in another pixel format does not.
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

// A width or height of 0 and a pixel format of -1 keep the picture's own value. Each side is taken
// by itself, without regard to aspect: 640 and 0 on a 1280x720 picture give 640x720. The time
// carries over to the result.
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
    // The same record comes back here, so writing to the result would also change the source.
    if (width == d->width && height == d->height && pixelFormat == d->pixelFormat)
        return *this;
    TaroAvPicture result = allocateIn(scaler, d->time, width, height, pixelFormat);
    if (result.isNull())
        return result;
    const int flags = scaler.flagsFor(d->width, d->height, width, height);
    SwsContext *context
        = scaler.context(d->width, d->height, d->pixelFormat, width, height, pixelFormat, flags);
    if (!context)
        return TaroAvPicture();
    const int rows = sws_scale(context, d->planes.data, d->planes.linesize, 0, d->height,
        result.d->planes.data, result.d->planes.linesize);
    if (rows <= 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't scale a %1x%2 picture").arg(d->width).arg(d->height),
            rows < 0 ? rows : AVERROR(EINVAL));
        return TaroAvPicture();
    }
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
    // BGR24 packs each pixel into three bytes of plane 0, so the loop has no chroma planes to
    // combine. Rows are found through the line size because they may be padded.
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

// An unknown name gives AV_PIX_FMT_NONE, which is -1, and scaled reads that as keeping the current
// format; check for it first if that isn't wanted.
int pixelFormatFromName(const QString &name)
{
    return av_get_pix_fmt(name.toLatin1().constData());
}

namespace {

// Full-range BT.601 in integers scaled by 1024.
int lumaOf(int r, int g, int b)
{
    // The weights add up to 1024, so white stays 255, and pure red gives (78030 + 512) >> 10 = 76.
    return (306 * r + 601 * g + 117 * b + 512) >> 10;
}

// Mixes by a weight out of 255 and rounds down: 200 over 100 at weight 128 gives 38300 / 255 =
// 150.
uint8_t blend(int source, int stored, int weight)
{
    if (weight >= 255)
        return uint8_t(source);
    return uint8_t((weight * source + (255 - weight) * stored) / 255);
}

// One image pixel as the overlay reads it: alpha, colour and (for indexed images) the luma of
// its colour-table entry.
struct OverlayPixel
{
    int a = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    int luma = 0;
};

// Gives overlay one way to read pixels whatever the image format. Five formats are read as they
// are and others are converted once up front. Colour tables become ready pixels here, so an
// indexed image costs a lookup per pixel and no luma sum.
class OverlaySource
{
public:
    explicit OverlaySource(const QImage &image)
        : m_image(image)
    {
        switch (image.format()) {
        case QImage::Format_Mono:
        case QImage::Format_Indexed8:
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied:
            break;
        default:
            // A failed conversion leaves a null image, which overlay checks for before it reads
            // any pixel.
            m_image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            break;
        }
        m_format = m_image.format();
        if (m_format == QImage::Format_Mono || m_format == QImage::Format_Indexed8) {
            const QVector<QRgb> table = m_image.colorTable();
            m_table.reserve(table.size());
            for (QRgb entry : table) {
                OverlayPixel pixel;
                pixel.a = qAlpha(entry);
                pixel.r = qRed(entry);
                pixel.g = qGreen(entry);
                pixel.b = qBlue(entry);
                pixel.luma = lumaOf(pixel.r, pixel.g, pixel.b);
                m_table << pixel;
            }
        }
    }

    bool isNull() const { return m_image.isNull(); }

    // Pixels whose index has no colour-table entry are transparent.
    OverlayPixel pixel(int column, int row) const
    {
        const uchar *line = m_image.constScanLine(row);
        switch (m_format) {
        case QImage::Format_Mono:
            // Mono keeps the leftmost pixel of a byte in its highest bit: column 10 is bit 5 of
            // byte 1.
            return entry((line[column >> 3] >> (7 - (column & 7))) & 1);
        case QImage::Format_Indexed8:
            return entry(line[column]);
        default:
            break;
        }
        const QRgb value = reinterpret_cast<const QRgb *>(line)[column];
        OverlayPixel pixel;
        pixel.a = m_format == QImage::Format_RGB32 ? 255 : qAlpha(value);
        pixel.r = qRed(value);
        pixel.g = qGreen(value);
        pixel.b = qBlue(value);
        // Overlay applies alpha itself, so it needs the colour with alpha divided out: red 64 at
        // alpha 128 becomes 127. The test for alpha 0 avoids a division by zero.
        if (m_format == QImage::Format_ARGB32_Premultiplied && pixel.a > 0) {
            // Broken premultiplied data (a component above alpha) must not overflow a sample.
            pixel.r = qMin(255, pixel.r * 255 / pixel.a);
            pixel.g = qMin(255, pixel.g * 255 / pixel.a);
            pixel.b = qMin(255, pixel.b * 255 / pixel.a);
        }
        pixel.luma = lumaOf(pixel.r, pixel.g, pixel.b);
        return pixel;
    }

private:
    OverlayPixel entry(int index) const
    {
        return index < m_table.size() ? m_table.at(index) : OverlayPixel();
    }

    QImage m_image;
    QImage::Format m_format = QImage::Format_Invalid;
    QVector<OverlayPixel> m_table;
};

} // namespace

// Blends the image onto the picture with its top left corner at x, y, which may be negative, and
// returns the result in YUV 4:2:0. When there is nothing to draw or a step fails, the given
// picture comes back in its own format. A 4:2:0 picture that needs no copy is drawn on in place,
// so the given handle then shows the overlay too.
TaroAvPicture TaroAvPicture::overlay(
    TaroAvScaler &scaler, const TaroAvPicture &picture, int x, int y, const QImage &image)
{
    if (picture.isNull())
        return TaroAvPicture();
    if (image.isNull())
        return picture;
    const int width = picture.width();
    const int height = picture.height();
    if (x > width || y > height)
        return picture;
    // The window in picture coordinates: [left, right) x [top, bottom).
    const int left = x + qMax(0, -x);
    // An image 100 wide at x = -30 on a picture 640 wide covers columns 0 to 69, read from image
    // columns 30 to 99.
    const int right = x + qMin(image.width(), width - x);
    const int top = y + qMax(0, -y);
    const int bottom = y + qMin(image.height(), height - y);
    if (right <= left || bottom <= top)
        return picture;

    TaroAvPicture yuv = picture.converted(scaler, AV_PIX_FMT_YUV420P);
    if (yuv.isNull())
        return picture;
    if (yuv.d->frame && !av_frame_is_writable(yuv.d->frame.get())) {
        // A decoder may still read the planes it shares: draw on a copy.
        TaroAvPicture copy = allocate(yuv.d->time, width, height, AV_PIX_FMT_YUV420P);
        if (copy.isNull())
            return picture;
        av_image_copy(copy.d->planes.data, copy.d->planes.linesize,
            const_cast<const uint8_t **>(yuv.d->planes.data), yuv.d->planes.linesize,
            AV_PIX_FMT_YUV420P, width, height);
        yuv = copy;
    }
    const OverlaySource source(image);
    if (source.isNull())
        return picture;

    TaroAvPlanes &planes = yuv.d->planes;
    // Whole 2x2 blocks, so each chroma sample is worked out once from all its pixels; blocks cut
    // by the window's edges take only the pixels inside.
    for (int by = top >> 1; by <= (bottom - 1) >> 1; ++by) {
        uint8_t *uRow = planes.data[1] + by * planes.linesize[1];
        uint8_t *vRow = planes.data[2] + by * planes.linesize[2];
        // For a window of columns 3 to 5, block 1 takes only column 3 and block 2 takes columns 4
        // and 5.
        for (int bx = left >> 1; bx <= (right - 1) >> 1; ++bx) {
            int sumA = 0;
            int sumR = 0;
            int sumG = 0;
            int sumB = 0;
            for (int py = 2 * by; py < 2 * by + 2; ++py) {
                if (py < top || py >= bottom)
                    continue;
                uint8_t *yRow = planes.data[0] + py * planes.linesize[0];
                for (int px = 2 * bx; px < 2 * bx + 2; ++px) {
                    if (px < left || px >= right)
                        continue;
                    const OverlayPixel pixel = source.pixel(px - x, py - y);
                    if (pixel.a <= 0)
                        continue;
                    yRow[px] = blend(pixel.luma, yRow[px], pixel.a);
                    sumA += pixel.a;
                    sumR += pixel.r;
                    sumG += pixel.g;
                    sumB += pixel.b;
                }
            }
            // Below 4 the weight of sumA >> 2 is 0, so the chroma would stay as it is.
            if (sumA < 4)
                continue;
            // Four pixels' sums: the shift by 12 is the scale of 1024 and the mean of four.
            const int u = ((512 * sumB - 339 * sumG - 173 * sumR + 2047) >> 12) + 128;
            // In both formulas the factors add up to zero, so greys land on 128. Four pure blue
            // pixels give u = 127 + 128 = 255, which still fits a byte.
            const int v = ((512 * sumR - 429 * sumG - 83 * sumB + 2047) >> 12) + 128;
            // Four opaque pixels sum to 1020 and give 255, at which blend replaces the stored
            // chroma outright.
            const int weight = sumA >> 2;
            uRow[bx] = blend(u, uRow[bx], weight);
            vRow[bx] = blend(v, vRow[bx], weight);
        }
    }
    return yuv;
}
