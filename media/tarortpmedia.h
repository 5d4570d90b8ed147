#ifndef TARORTPMEDIA_H
#define TARORTPMEDIA_H

#include "media/taronetmedia.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

struct AVFormatContext;
struct AVStream;
class TaroAvOutput;
class TaroRtpMediaDecoder;
class TaroRtpMediaEncoder;
class TaroRtpPacketizer;
class TaroRtpTransport;

// One media file served to an RTSP client as RTP over UDP: H.264 and AAC (or copies), each
// stream through its own "rtp" muxer to its own pair of local ports, addressed to the client's
// pair. A decoder, an encoder and a packetizer thread do the work; the transmit state gates
// them.
class TaroRtpMedia : public TaroNetMedia
{
public:
    enum TransmitState { Stopped = 0, Running = 1, Sending = 2, Starting = 4 };
    // RTP payload types of the two streams.
    static constexpr int kVideoPayloadType = 96;
    static constexpr int kAudioPayloadType = 97;

    TaroRtpMedia(const QString &mediaPath, const QFileInfo &file);
    ~TaroRtpMedia() override;

    double play(double time) override;
    double position() override;
    void stop() override;
    void wait() override;
    void closeInput() override;

    // For the RTSP handler; each takes the media's mutex except startSending.
    bool setPortRange(int start, int range, int next);
    bool setupVideoTransport(const QHostAddress &client, int clientRtpPort, int clientRtcpPort);
    bool setupAudioTransport(const QHostAddress &client, int clientRtpPort, int clientRtcpPort);
    // The client the streams were set up for, null before the first stream was.
    QHostAddress clientAddress();
    bool videoPorts(int *localRtp, int *localRtcp, int *clientRtp, int *clientRtcp);
    bool audioPorts(int *localRtp, int *localRtcp, int *clientRtp, int *clientRtcp);
    bool playRange(double *start, double *end);
    bool videoRtpInfo(int *sequence, uint *rtpTime);
    bool audioRtpInfo(int *sequence, uint *rtpTime);
    void startSending();
    // For the packetizer thread as it ends after the last packet went out: the decoder and
    // encoder threads are ended and what only making the stream needed goes back.
    void endStream();
    QByteArray videoSdp();
    QByteArray audioSdp();

    // One media section of an RTP output with one stream.
    static QByteArray sdpMediaSection(AVFormatContext *context, AVStream *stream, int index);
    // The option string of the x264 encoder for these settings.
    static QString videoOptions(const TaroMediaSettings &settings);

    // The long waits of the threads and the pacing clock (monotonic microseconds); tests
    // replace them.
    void setWaitTimes(int queueWaitMs);
    int waitMs() const { return m_waitMs; }
    // A stream made ready that no PLAY starts sending within this long (ms) is put aside: its
    // threads end and its reservation goes back; the next PLAY makes it anew. Tests shorten it.
    void setIdleTime(int milliseconds) { m_idleMs = milliseconds; }
    bool isParked() const { return m_parked; }
    // For the encoder thread as it ends after the stream was put aside: the decoder thread
    // ends, and all the stream held goes back.
    void parkStream();
    void setClock(std::function<qint64()> clock);
    qint64 clockNow() const { return m_clock(); }
    // Called on the encoder thread before each frame goes to its encoder; tests slow it down
    // there to stand for an encoder that runs late. Set while no pipeline runs.
    void setEncodeHook(std::function<void(const TaroMediaFrame &)> hook);
    void beforeEncode(const TaroMediaFrame &frame) const
    {
        if (m_encodeHook)
            m_encodeHook(frame);
    }

    // The client's receiver reports say it still listens: the packetizer takes them from both
    // transports while it sends. The age of the last one in microseconds of the media's clock,
    // -1 before the first. Lock-free, for any thread.
    void takeClientReports();
    qint64 clientReportAge() const;

    // The transmit state, for the threads. waitWhileState waits while the state has a bit of
    // `mask` and `runState` (the caller's own stop flag) is 1; true when the media is not
    // stopped.
    void setState(int state);
    bool waitWhileState(int mask, const std::atomic<int> &runState);
    int transmitState();
    // Runs `send` only while the media is sending, with the state held there: a PLAY that
    // stops the sending reads its RTP-Info after whatever went, never before.
    template<typename Send> bool whileSending(Send send)
    {
        QMutexLocker locker(&stateMutex);
        if (transmitStateValue != Sending)
            return false;
        send();
        return true;
    }

    // State read by the threads.
    TaroAvOutput *videoOut() const { return videoOutput.get(); }
    TaroAvOutput *audioOut() const { return audioOutput.get(); }
    TaroRtpTransport *transportFor(const AVFormatContext *context) const;
    TaroRtpMediaDecoder *decoderThread() const { return decoder.get(); }
    TaroRtpPacketizer *packetizerThread() const { return packetizer.get(); }
    double streamStartTime() const { return startTime; }
    const TaroMediaSettings &mediaSettings() const { return settings; }

    // An RTP stream ends once its packetizer sent everything: it keeps nothing after it.
    qint64 streamCost() override;
    bool mayChangeLookAhead() override;

protected:
    bool openTransport(const QHostAddress &client, int clientRtpPort, int clientRtcpPort,
        int *localRtp, int *localRtcp, std::unique_ptr<TaroRtpTransport> &transport);
    bool setupVideo();
    bool setupAudio();
    bool openOutput(TaroAvOutput *output, TaroRtpTransport *transport, int payloadType);
    bool startPipeline(double *start, double *end);
    static bool rtpInfo(
        TaroRtpTransport *transport, int clockRate, qint64 time, int *sequence, uint *rtpTime);
    bool ports(TaroAvOutput *output, int localRtp, int localRtcp, int clientRtp, int clientRtcp,
        int *outLocalRtp, int *outLocalRtcp, int *outClientRtp, int *outClientRtcp);

    double startTime = 0.0;
    double lastStart = 0.0;
    std::unique_ptr<TaroRtpMediaDecoder> decoder;
    std::unique_ptr<TaroRtpMediaEncoder> encoder;
    std::unique_ptr<TaroRtpPacketizer> packetizer;
    std::unique_ptr<TaroAvOutput> videoOutput;
    std::unique_ptr<TaroRtpTransport> videoTransport;
    QHostAddress videoClientAddress;
    int videoClientRtpPort = 0;
    int videoClientRtcpPort = 0;
    int videoLocalRtpPort = 0;
    int videoLocalRtcpPort = 0;
    std::unique_ptr<TaroAvOutput> audioOutput;
    std::unique_ptr<TaroRtpTransport> audioTransport;
    QHostAddress audioClientAddress;
    int audioClientRtpPort = 0;
    int audioClientRtcpPort = 0;
    int audioLocalRtpPort = 0;
    int audioLocalRtcpPort = 0;
    // Each stream's RTP clock rate, kept from when its output opened: the encoder thread closes
    // the outputs when the media ends, while a PLAY may still be answered (under mediaMutex).
    int videoClockRate = 0;
    int audioClockRate = 0;
    int transmitStateValue = Stopped; // guarded by stateMutex
    QMutex stateMutex; // taken after mediaMutex and the packetizer's lock; only a transport's
                       // own lock is taken inside it
    QWaitCondition stateChanged;
    int portStart = 0;
    int portRange = 0;
    int portNext = 0;
    int portAttempts = 0; // bind attempts of the last openTransport, for checks
    std::atomic<bool> aborted { false };
    double exactDuration = std::nan(""); // measured while no decoder runs

private:
    int m_waitMs;
    // Idle for streams: a client that set a stream up sends its PLAY within moments; one that
    // never does gives its place back within a minute.
    static constexpr int kIdleMs = 50000;
    std::atomic<int> m_idleMs { kIdleMs };
    std::atomic<qint64> m_readySince { 0 }; // media clock, as the state became Running
    std::atomic<bool> m_parked { false };
    std::function<qint64()> m_clock;
    std::function<void(const TaroMediaFrame &)> m_encodeHook;
    std::atomic<qint64> m_lastClientReport; // media clock, or kNoReport
    static constexpr qint64 kNoReport = std::numeric_limits<qint64>::min();
};

#endif // TARORTPMEDIA_H
