#ifndef TAROAVSAMPLES_H
#define TAROAVSAMPLES_H

#include <QExplicitlySharedDataPointer>
#include <QString>

#include <cstdint>

struct AVFrame;

// The planes and counts of one sample buffer, as encoders and sessions read them.
struct TaroAvSampleData
{
    uint8_t **planes = nullptr;
    int lineSize = 0;
    int planeCount = 0;
    int sampleCount = 0;
};

// A shared handle of one buffer of decoded audio samples, stamped in seconds.
class TaroAvSamples
{
public:
    TaroAvSamples();
    TaroAvSamples(const TaroAvSamples &other);
    TaroAvSamples &operator=(const TaroAvSamples &other);
    ~TaroAvSamples();

    // Room for the samples (contents not cleared); null when it can't be allocated.
    static TaroAvSamples allocate(double time, quint64 channelLayout, int channels, int sampleRate,
        int sampleFormat, int sampleCount);
    static TaroAvSamples fromData(double time, uint8_t *const *planes, int sampleCount,
        quint64 channelLayout, int channels, int sampleRate, int sampleFormat);
    static TaroAvSamples fromFrame(double time, const AVFrame *frame);

    bool isNull() const { return !d; }
    double time() const;
    quint64 channelLayout() const;
    int channels() const;
    int sampleRate() const;
    int sampleFormat() const;
    int sampleCount() const;
    const TaroAvSampleData *data() const;
    const void *record() const { return d.data(); }

private:
    struct Record;
    QExplicitlySharedDataPointer<Record> d;
};

// The layout when it is set and matches the channel count, else the default for the count.
quint64 normalChannelLayout(quint64 layout, int channels);
// FFmpeg's default channel mask for a channel count (0 when there is none).
quint64 defaultChannelLayout(int channels);
// FFmpeg's sample format id for a name such as "s16"; -1 for an unknown name.
int sampleFormatFromName(const QString &name);

#endif // TAROAVSAMPLES_H
