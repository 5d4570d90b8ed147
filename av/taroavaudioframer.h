#ifndef TAROAVAUDIOFRAMER_H
#define TAROAVAUDIOFRAMER_H

#include <QByteArrayList>

#include <functional>

struct TaroAvSampleData;

// Cuts converted samples into the whole frames an audio encoder takes, keeping the rest for the
// next buffer; planar formats are cut plane by plane and handed on joined. One thread.
class TaroAvAudioFramer
{
public:
    // One whole frame (every plane in turn) and its sample count; false stops the cutting.
    using Encode = std::function<bool(const char *data, int sampleCount)>;

    void clear() { m_planes.clear(); }
    // Bytes of samples waiting, in the first plane.
    int queuedBytes() const { return m_planes.isEmpty() ? 0 : m_planes.first().size(); }

    // Hands `data` to `encode` in frames of `frameSize` samples, or whole when the encoder takes
    // any size (`frameSize` up to 1). False when `encode` failed.
    bool push(const TaroAvSampleData *data, int frameSize, int bytesPerSample, int channels,
        const Encode &encode);
    // What waits, padded with `silence` bytes to one frame; empty when nothing waits.
    QByteArray takeTail(int frameSize, int bytesPerSample, int channels, char silence);

private:
    QByteArrayList m_planes; // samples short of a frame, per plane
};

#endif // TAROAVAUDIOFRAMER_H
