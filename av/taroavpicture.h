#ifndef TAROAVPICTURE_H
#define TAROAVPICTURE_H

#include <QExplicitlySharedDataPointer>
#include <QImage>
#include <QString>

#include <cstdint>

struct AVFrame;
class TaroAvScaler;
class TaroVideoCodec;

// Plane pointers and bytes per row of one picture.
struct TaroAvPlanes
{
    uint8_t *data[4] = { nullptr, nullptr, nullptr, nullptr };
    int linesize[4] = { 0, 0, 0, 0 };
};

// A shared handle of one picture in an FFmpeg pixel format, stamped in seconds. Copies share
// the planes without copy on write; the reference count is atomic.
class TaroAvPicture
{
public:
    TaroAvPicture();
    TaroAvPicture(const TaroAvPicture &other);
    TaroAvPicture &operator=(const TaroAvPicture &other);
    ~TaroAvPicture();

    static TaroAvPicture allocate(double time, int width, int height, int pixelFormat);
    // The frame's planes by reference; an interlaced frame's planes are copied, deinterlaced
    // where the filter applies. Pictures are read only: whoever draws on one copies it first.
    static TaroAvPicture fromFrame(double time, const AVFrame *frame);

    bool isNull() const { return !d; }
    double time() const;
    int width() const;
    int height() const;
    int pixelFormat() const;
    const TaroAvPlanes *planes() const;
    const void *record() const { return d.data(); }
    // Gives the frame (empty but for its size and format) references to the blocks the planes
    // lie in, so an encoder keeps the picture without copying it; false, and the frame
    // untouched, when the planes are no counted blocks.
    bool referenceInto(AVFrame *frame) const;

    bool isGrey() const;

    TaroAvPicture scaled(TaroAvScaler &scaler, int width, int height, int pixelFormat) const;
    TaroAvPicture converted(TaroAvScaler &scaler, int pixelFormat) const;
    TaroAvPicture scaledFor(TaroAvScaler &scaler, const TaroVideoCodec *codec) const;

    QImage toImage(TaroAvScaler &scaler) const;
    QImage toImage() const;

    // Blends the image onto the picture with image pixel (c, r) on picture pixel (x + c, y + r),
    // weighted by the image's alpha, in YUV420P. A YUV420P picture is written in place and
    // returned (one that shares a decoder's planes is copied first); any other format is
    // converted into a new picture first. The picture comes back unchanged when nothing of the
    // image lands on it or a conversion fails.
    static TaroAvPicture overlay(
        TaroAvScaler &scaler, const TaroAvPicture &picture, int x, int y, const QImage &image);

private:
    static TaroAvPicture referenced(double time, const AVFrame *frame);
    // A picture in a counted block of the scaler's; a plain allocation when none can be had.
    static TaroAvPicture allocateIn(
        TaroAvScaler &scaler, double time, int width, int height, int pixelFormat);

    struct Record;
    QExplicitlySharedDataPointer<Record> d;
};

// FFmpeg's pixel format id for a name such as "yuv420p"; -1 for an unknown name.
int pixelFormatFromName(const QString &name);

// The field filter for interlaced pictures: even rows kept, odd rows rebuilt from their
// neighbours. False (nothing written) for formats it does not know or sizes that are not
// multiples of 4.
bool deinterlacePicture(uint8_t *const dst[4], const int dstLinesize[4],
    const uint8_t *const src[4], const int srcLinesize[4], int pixelFormat, int width, int height);

#endif // TAROAVPICTURE_H
