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

    // The datagrams of a packet leave spread out instead of at once: a key frame of a large
    // picture is a hundred datagrams or more, and a player whose socket buffer is small
    // (ffmpeg's default) drops what such a burst overflows while it decodes. Each stream's
    // datagrams leave in order at the stream's average rate, each packet's spread over the time
    // that rate takes for it, as far as its due time allows: a packet is released kEarly ahead,
    // so a key frame gets up to that. Nothing leaves faster than kCatchUp times the stream's
    // bit rate: a key frame many times the average runs late rather than in a burst, and a
    // stream behind its due times (its sending thread kept off the processor, its encoder late
    // with a run of packets) catches up at that rate, which a player's buffer takes where a
    // burst of the whole delay would overflow it. No packet is spread over more than
    // kLongestSpread.
    static constexpr qint64 kDefaultFrameTime = 40000; // until a stream's pace is seen
    static constexpr int kCatchUp = 2;
    static constexpr qint64 kLongestSpread = 500000;
    static constexpr qint64 kAverageOver = 16; // packets the average size follows
    // Datagrams due this close together leave together: fewer wake-ups, and a millisecond of
    // one picture is far below any receive buffer.
    static constexpr qint64 kPaceSlack = 1000;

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
    // Waits for an item; with `idleMicroseconds` not negative, waits that long at most and
    // gives true with a null item when none came.
    bool takeItem(TaroRtpPacketItem *&out, qint64 idleMicroseconds = -1);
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
    // For checks: called on the packetizer thread as RTP datagrams leave, with their lane, the
    // presentation time of their packet, how many left, their bytes together and the media
    // clock. Set before sending starts.
    void setDatagramObserver(std::function<void(int, qint64, int, qint64, qint64)> observer);

    // Over how long the datagrams of a packet are spread, in microseconds, from its frame time,
    // the time from its first datagram to its due time (negative when that is past), its size,
    // the stream's average packet size and the size its bit rate gives a frame (0: unknown).
    static qint64 spreadWindow(qint64 frameTime, qint64 room, qint64 bytes, qint64 averageBytes,
        qint64 nominalBytes);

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

    // The datagrams of one packet that its transport holds, and when they leave.
    struct Chunk
    {
        qint64 time = 0; // presentation time of the packet, microseconds
        qint64 due = 0; // media clock by which the packet is due
        qint64 muxed = 0; // media clock at which it was cut into datagrams
        qint64 bytes = 0;
        qint64 frameTime = 0;
        qint64 averageBytes = 0; // of the stream's packets then, 0 before the first
        qint64 nominalBytes = 0; // a frame at the stream's bit rate, 0 when not known
        int count = 0;
        int sent = 0;
        bool started = false; // start, window and gap are set once it is the first of its stream
        qint64 start = 0; // media clock of its first datagram
        qint64 window = 0; // over which its datagrams are spread
        qint64 gap = 0; // the least time between two of its datagrams
    };
    // One stream's datagrams on their way out.
    struct Pacer
    {
        TaroRtpTransport *transport = nullptr;
        QList<Chunk> chunks; // in the order their datagrams are held
        qint64 free; // media clock at which the last spread ended
        qint64 lastOrder; // decode time of the stream's last packet
        qint64 frameTime; // between its last two packets, when that was a frame's time
        qint64 earliest; // media clock before which its next datagram may not leave
        qint64 averageBytes = 0; // of its packets, lately
    };

    qint64 bufferedSpan() const; // with itemMutex held
    void sendPacket(TaroRtpPacketItem *item, qint64 now);
    // Notes the `count` datagrams the muxer just cut a packet into as held for its stream.
    void holdPacket(int lane, TaroRtpTransport *transport, const TaroRtpPacketItem *item,
        int count, qint64 now);
    // Lets the held datagrams go that are due by `now`; the media clock at which the next one
    // is, or kNoTime when none waits or the media is not sending.
    qint64 sendDue(qint64 now);
    // Lets everything held for a stream go at once; false when it has to wait (not sending).
    bool flushLane(int lane);
    void flushAll();
    void dropHeld();
    bool holding(int lane) const { return !pacers[lane].chunks.isEmpty(); }
    // Sleeps up to `microseconds`, sending the held datagrams as they come due.
    void sleepPaced(qint64 microseconds);
    // How far ahead of its due time a run's first packet, of decode time `anchor`, is sent.
    qint64 startLead(const TaroRtpPacketItem *first, qint64 anchor);
    // The decode time of the next queued packet of `lane`, kNoTime when none is queued.
    qint64 nextQueuedOrder(int lane);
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
    std::function<void(int, qint64, int, qint64, qint64)> datagramObserver;
    std::atomic<qint64> sentOrder { TaroRtpPacketItem::kNoTime };

    // Packetizer thread only.
    QHash<AVFormatContext *, ReportState> reports;
    qint64 clockOrigin = 0; // monotonic time at which the stream time 0 was due
    qint64 sentUntil[LaneCount]; // decode time of the end of the last packet sent per stream
    Pacer pacers[LaneCount];
    qint64 lastReportPoll = TaroRtpPacketItem::kNoTime;
};

#endif // TARORTPPACKETIZER_H
