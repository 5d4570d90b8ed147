#ifndef TAROAVSCALER_H
#define TAROAVSCALER_H

#include "av/taroavhandles.h"

#include <QtGlobal>

struct AVBufferPool;
struct AVBufferRef;
struct SwsContext;

// A libswscale context kept between calls, with a scaling mode: -2 point, -1 fast bilinear,
// 1 bicubic-linear, 2 Lanczos, anything else automatic. One owner, one thread at a time.
class TaroAvScaler
{
public:
    explicit TaroAvScaler(int mode = 0);
    ~TaroAvScaler();

    int mode() const { return m_mode; }
    void setMode(int mode) { m_mode = mode; }

    // The libswscale filter flag for a scaling from one size to another in this mode.
    int flagsFor(int srcWidth, int srcHeight, int dstWidth, int dstHeight) const;
    static int flagsForMode(int mode, int srcWidth, int srcHeight, int dstWidth, int dstHeight);

    // The cached context for this conversion (null on failure); deprecated full-range YUV
    // formats are given to libswscale as plain YUV with full range.
    SwsContext *context(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
        int dstFormat, int flags);
    SwsContext *currentContext() const { return m_context.get(); }
    // A block of `size` bytes for a picture it makes: taken from the blocks let go before, so a
    // stream of pictures of one size costs no allocation once as many as are in use exist. The
    // blocks kept are let go when the size changes or with the scaler.
    AVBufferRef *block(int size);
    // Lets go of the cached context and the blocks not in use; the next call makes them again.
    void reset();

private:
    Q_DISABLE_COPY(TaroAvScaler)

    TaroAv::ScalerPtr m_context;
    AVBufferPool *m_pool = nullptr;
    int m_poolSize = 0;
    int m_mode;
    int m_ranges = 0; // full-range flags the context was set up with
};

#endif // TAROAVSCALER_H
