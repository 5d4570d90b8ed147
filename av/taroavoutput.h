#ifndef TAROAVOUTPUT_H
#define TAROAVOUTPUT_H

#include "av/taroaudiocodec.h"
#include "av/taroavaudioframer.h"
#include "av/taroavhandles.h"
#include "av/taroavinterleaver.h"
#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "av/taroavscaler.h"
#include "av/taroavstreamfilter.h"
#include "av/tarovideocodec.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVOutputFormat;
struct AVPacket;
struct AVStream;
class TaroAvIODevice;

// One muxer writing into one byte device, with at most one video and one audio stream, each
// encoded here from pictures or samples or copied from demuxed packets. A Driver attached to it
// sees the header, every packet in interleaved order and the trailer, and may run the muxer's
// own writes at once, later, from another thread, or never. One thread drives an output.
class TaroAvOutput
{
public:
    class Driver
    {
    public:
        virtual ~Driver();
        // The muxer's own operations; results as FFmpeg's (negative on failure).
        virtual int writeHeader(AVFormatContext *context);
        virtual int writePacket(AVFormatContext *context, AVPacket *packet);
        virtual int writeTrailer(AVFormatContext *context);
    };

    enum State { Closed = 0, Opening = -1, Opened = 1, HeaderWritten = 2, Finished = 3 };

    TaroAvOutput(TaroAvIODevice *device, const QString &formatName, bool ownsDevice);
    ~TaroAvOutput();

    int state() const { return m_state; }
    AVFormatContext *formatContext() const { return m_context.get(); }
    TaroVideoCodec *videoCodec() const { return m_videoCodec.get(); }
    TaroAudioCodec *audioCodec() const { return m_audioCodec.get(); }

    void setVideoOptions(const QString &options) { m_videoOptions = options; }
    void setAudioOptions(const QString &options) { m_audioOptions = options; }
    void setThreadCount(int n);
    int threadCount() const { return m_threadCount; }
    // The rules behind setThreadCount and the video encoder's thread count, for any machine.
    static int threadCountFor(int n, int processorThreads);
    static int videoThreadsFor(qint64 bitRate, int threadCount, int megahertz);

    bool open();
    void close();
    void reset();
    void flush();

    double videoTime() const;
    double videoEndTime() const;
    double audioTime() const;
    double audioEndTime() const;

    // Stream descriptions.
    void setVideoStream(const QString &codec, int width, int height, double frameRate,
        const TaroRational &timeBase, const TaroRational &aspect, int bitRate);
    void setAudioStream(const QString &codec, int channels, int sampleRate,
        const TaroRational &timeBase, int bitRate, qint64 channelLayout);
    void setVideoStreamFrom(const TaroVideoCodec *codec, bool copy);
    void setAudioStreamFrom(const TaroAudioCodec *codec, bool copy);
    void setVideoValue(const QString &key, const QVariant &value);
    void setAudioValue(const QString &key, const QVariant &value);
    void describeCodec(QVariantMap &description, const AVStream *stream);
    AVStream *createStream(const QVariantMap &description);
    QVariantMap videoDescription() const { return m_videoDescription; }
    QVariantMap audioDescription() const { return m_audioDescription; }
    bool isVideoCopied() const { return m_videoCopy; }
    bool isAudioCopied() const { return m_audioCopy; }
    double videoFrameRate() const { return m_frameRate; }

    // Writing.
    void setDriver(Driver *driver);
    Driver *driver() const { return m_driver; }
    bool writeHeader();
    bool encodeVideo(const TaroAvPicture &picture, double time, int keyFrame);
    bool encodeVideoFrame(const TaroAvPicture *picture, qint64 stamp, int keyFrame);
    bool encodeAudio(const TaroAvSamples &samples);
    bool encodeAudioFrame(const char *data, int sampleCount);
    bool writePacket(const TaroAvPacket &packet, double time);
    // Sees every packet the audio encoder makes, in the encoder's time base, before the muxer
    // does; on the thread that encodes. Outputs with the same audio settings share them.
    using AudioTap = std::function<void(const AVPacket *packet, int sampleCount)>;
    void setAudioTap(AudioTap tap) { m_audioTap = std::move(tap); }
    // Writes a packet another output's audio encoder made with this output's audio settings,
    // as if this output's own encoder had made it.
    bool writeEncodedAudio(const AVPacket *packet, int sampleCount);
    // For an output whose audio packets another encoder makes (writeEncodedAudio): lets go of
    // its own audio encoder's working state, keeping the stream's set-up. encodeAudio fails
    // from then on, and finish has no audio of its own to drain.
    void releaseAudioEncoder();
    void filterPacket(AVPacket *packet);
    bool finish();
    // The options string the video encoder received at the last open.
    QString appliedVideoOptions() const { return m_appliedVideoOptions; }
    // Bytes of samples waiting for a whole encoder frame, in the first plane.
    int queuedAudioBytes() const { return m_audioFramer.queuedBytes(); }
    bool hasStreamFilter() const { return m_filter.isActive(); }

private:
    Q_DISABLE_COPY(TaroAvOutput)

    bool setUpVideo();
    bool setUpAudio();
    bool openEncoder(AVCodecContext *context, const AVCodec *encoder, AVStream *stream);
    int muxPacket(AVPacket *packet);
    int releasePackets(bool all);
    int driverWrite(AVPacket *packet);
    int writeVideoPacket(AVPacket *packet, bool withPicture, qint64 stamp);
    int writeAudioPacket(AVPacket *packet, int sampleCount);
    qint64 frameDuration();
    double streamSeconds(qint64 ticks, const AVStream *stream) const;
    bool encodeAudioTail();

    QString m_formatName;
    const AVOutputFormat *m_format = nullptr;
    TaroAv::FormatContextPtr m_context;
    int m_state = Closed;
    int m_threadCount = 1;
    TaroAvIODevice *m_device;
    bool m_ownsDevice;
    Driver *m_driver = nullptr;
    TaroAvStreamFilter m_filter; // for a copied video stream

    AVStream *m_videoStream = nullptr;
    std::unique_ptr<TaroVideoCodec> m_videoCodec;
    bool m_videoCopy = false;
    QVariantMap m_videoDescription;
    QString m_videoOptions;
    QString m_appliedVideoOptions;
    double m_frameRate = 0.0;

    AVStream *m_audioStream = nullptr;
    std::unique_ptr<TaroAudioCodec> m_audioCodec;
    bool m_audioCopy = false;
    bool m_audioEncoderReleased = false; // its packets come from another encoder
    QVariantMap m_audioDescription;
    QString m_audioOptions;

    TaroAvScaler m_scaler;
    TaroAvResampler m_resampler;
    TaroAvAudioFramer m_audioFramer;
    qint64 m_audioSamplesSent = 0;
    AudioTap m_audioTap;

    qint64 m_pictureStamp;
    qint64 m_videoStart = 0;
    qint64 m_videoEnd = 0;
    qint64 m_frameDuration = 0;
    qint64 m_audioStart = 0;
    qint64 m_audioEnd = 0;

    // Packets waiting for their turn while a driver takes the writes.
    TaroAvInterleaver m_interleaver;
};

#endif // TAROAVOUTPUT_H
