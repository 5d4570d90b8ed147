#ifndef TARORTPPACKETIZER_H
#define TARORTPPACKETIZER_H

#include "av/taroavoutput.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <limits>

struct AVFormatContext;
struct AVPacket;
class TaroRtpMedia;
class TaroRtpTransport;

// One muxer call held back by the packetizer.
struct TaroRtpPacketItem
{
    enum Kind { HeaderMarker = 0, Packet = 1, Trailer = 2, End = 3 };

    TaroRtpPacketItem() = default;
    ~TaroRtpPacketItem();

    AVFormatContext *context = nullptr; // not owned; null for markers and the end
    AVPacket *packet = nullptr; // owned reference to the muxer's packet; null for other kinds
    qint64 time; // presentation time in microseconds, or AV_NOPTS_VALUE
    qint64 order; // decode time in microseconds (the queue order and the pace), or AV_NOPTS_VALUE
    int kind = HeaderMarker;
    int lane = -1; // the media's stream (TaroRtpPacketizer::Lane) of a packet or trailer, or -1

    static TaroRtpPacketItem *make(int kind, qint64 time = kNoTime, qint64 order = kNoTime);
    static constexpr qint64 kNoTime = std::numeric_limits<qint64>::min(); // AV_NOPTS_VALUE

private:
    Q_DISABLE_COPY(TaroRtpPacketItem)
};

// Sits between the encoder thread of an RTP media and the network: takes the muxer calls of
// both outputs, keeps the packets in one queue in decode order, and releases them at playback
// pace with its own RTCP sender reports and a BYE before each trailer.
class TaroRtpPacketizer : public QThread, public TaroAvOutput::Driver
{
public:
    // Queued span limits, in microseconds. The span is what was encoded and not yet sent: the
    // high water bounds how far the encoder runs ahead, so a viewer who stops early has not
    // paid for much that never went out. It sits just above the send buffer: sending needs
    // that much queued to start, and once it paces the encoder refills far faster than it
    // drains, so more would only be paid for and never watched. With the decoder's queue and
    // the encoder's own delay, the whole chain stays within about 6 s of what was sent.
    static constexpr qint64 kPlayBuffer = 1999999; // PLAY returns above it
    static constexpr qint64 kSendBuffer = 4999999; // sending starts above it
    static constexpr qint64 kHighWater = 5249999; // producers wait above it
    static constexpr qint64 kLowWater = 5000000; // and are woken at or below it
    static constexpr qint64 kEarly = 100000; // packets leave this much before they are due
    static constexpr qint64 kMaxSleep = 20000;
    // How often the client's receiver reports are looked for while sending.
    static constexpr qint64 kReportPoll = 500000;
    // A packet leaves only once the other stream has been made up to its time: the video
    // encoder hands its packets on a look-ahead later than the sound of the same moment, and a
    // packetizer that has run dry (the encoder slower than playback) would send each stream as
    // it comes, the sound ahead of the picture by that look-ahead. Only while the other
    // stream's encoder was given a frame this close to the packet's time: one that has no
    // frames there (it ends earlier, starts later, has a gap) holds nothing back.
    static constexpr qint64 kOwedWindow = 1000000;
    // With the stream starved, the underflow is told once, then at most this often with the
    // count since, and once more with the count at the end.
    static constexpr qint64 kUnderflowNoteInterval = 60000000;

    // A stream's BYE waits this long after its last packet is due. A player that finds a
    // report and a packet waiting reads the report first (ffmpeg does), and a BYE read before
    // the last packet ends the stream without that packet: a busy player needs the time to
    // read it.
    static constexpr qint64 kByeDelay = 1000000;

    enum Lane { VideoLane = 0, AudioLane = 1, LaneCount = 2 };

    explicit TaroRtpPacketizer(TaroRtpMedia *media);
    ~TaroRtpPacketizer() override;

    int writeHeader(AVFormatContext *context) override;
    int writePacket(AVFormatContext *context, AVPacket *packet) override;
    int writeTrailer(AVFormatContext *context) override;

    // Takes ownership of the item.
    void queueItem(TaroRtpPacketItem *item);
    bool takeItem(TaroRtpPacketItem *&out);
    void restartBuffering();
    qint64 nextPacketTime();
    void stop();
    bool isStopped() const { return runState == 0; }
    // From the encoder thread: the output time (microseconds) of the last frame it gave the
    // encoder of `lane`; the packets of that moment are owed from then on.
    void noteFed(int lane, qint64 microseconds);
    // For checks: called on the packetizer thread with each packet's lane, presentation time
    // and send time (media clock, microseconds). Set before sending starts.
    void setSendObserver(std::function<void(int, qint64, qint64)> observer);

    // For checks: the kinds and times of the queue, front first, and the queued span.
    QList<QPair<int, qint64>> queuedItems();
    qint64 queuedSpan();
    int underflowCount() const { return underflows; }
    // The decode time (microseconds) of the last packet sent, the lowest qint64 before one.
    qint64 sentPosition() const { return sentOrder.load(); }

    // Writes the 28-byte sender report and the 8-byte BYE.
    static QByteArray senderReport(
        quint32 ssrc, qint64 ntpMicroseconds, quint32 rtpTime, quint32 packets, quint32 octets);
    static QByteArray bye(quint32 ssrc);
    // The report rule for a packet sent `elapsed` microseconds after the last report, with
    // `octets` payload bytes sent since.
    static bool reportDue(qint64 elapsed, quint32 octets);

protected:
    void run() override;

private:
    struct ReportState
    {
        bool firstPacket = false;
        qint64 lastReport; // monotonic microseconds, or AV_NOPTS_VALUE
        quint32 octetsAtReport = 0;
    };

    qint64 bufferedSpan() const; // with itemMutex held
    void sendPacket(TaroRtpPacketItem *item, qint64 now);
    // Puts a taken packet back in front of every other packet, behind the leading marker.
    void requeueFront(TaroRtpPacketItem *item);
    void sendReport(AVFormatContext *context, TaroRtpTransport *transport, qint64 now);
    // A sender report of the stream as of `now`, without the report bookkeeping.
    QByteArray finalReport(AVFormatContext *context, TaroRtpTransport *transport, qint64 now);
    bool writeRtcp(AVFormatContext *context, const QByteArray &bytes);
    // Waits for more than `span` queued or the end; false when the run has to stop. With
    // itemMutex held; never blocks on the media's state.
    bool waitForBuffer(qint64 span, bool leaveWhenStarting);
    // With itemMutex held: whether the first queued packet has to wait for the other stream.
    bool headWaitsForOtherLane() const;
    int laneOf(const AVFormatContext *context) const;
    void noteUnderflow(); // with itemMutex held
    void noteUnderflowEnd();
    void pollClientReports();

    TaroRtpMedia *media;
    QList<TaroRtpPacketItem *> items; // owned; guarded by itemMutex
    QMutex itemMutex;
    QWaitCondition bufferFilled;
    QWaitCondition spaceAvailable;
    QWaitCondition itemAvailable;
    QWaitCondition trailerWritten;
    std::atomic<int> runState { 1 }; // written under itemMutex
    bool prebuffer = false; // guarded by itemMutex
    bool streamEnded = false; // guarded by itemMutex
    quint64 trailersQueued = 0; // guarded by itemMutex
    quint64 trailersWritten = 0; // guarded by itemMutex
    std::atomic<int> underflows { 0 };
    bool producerWaiting = false; // guarded by itemMutex
    qint64 madeUntil[LaneCount]; // decode time of the latest packet queued; guarded by itemMutex
    bool laneEnded[LaneCount] = { false, false }; // its trailer is queued; guarded by itemMutex
    std::atomic<qint64> fedUntil[LaneCount];
    qint64 underflowNoted = TaroRtpPacketItem::kNoTime; // media clock of the last underflow line;
                                                        // guarded by itemMutex
    int underflowsUnnoted = 0; // guarded by itemMutex
    std::function<void(int, qint64, qint64)> sendObserver;
    std::atomic<qint64> sentOrder { TaroRtpPacketItem::kNoTime };

    // Packetizer thread only.
    QHash<AVFormatContext *, ReportState> reports;
    qint64 clockOrigin = 0; // monotonic time at which the stream time 0 was due
    qint64 sentUntil[LaneCount]; // decode time of the end of the last packet sent per stream
    qint64 lastReportPoll = TaroRtpPacketItem::kNoTime;
};

#endif // TARORTPPACKETIZER_H
