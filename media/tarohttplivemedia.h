#ifndef TAROHTTPLIVEMEDIA_H
#define TAROHTTPLIVEMEDIA_H

#include "av/taroavoutputgroup.h"
#include "media/tarohttplivemediadecoder.h"
#include "media/tarohttplivemediaencoder.h"
#include "media/tarohttplivesegment.h"
#include "media/taropiecemedia.h"

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

// One media file served to one client session as HTTP Live Streaming: one to three MPEG-TS
// variants made together and cut into numbered segments that stay in memory until fetched.
class TaroHttpLiveMedia : public TaroPieceMedia<TaroHttpLiveMediaDecoder, TaroHttpLiveMediaEncoder>
{
public:
    TaroHttpLiveMedia(const QString &mediaPath, const QFileInfo &file);
    ~TaroHttpLiveMedia() override;

    bool start(double time);
    bool isStreaming();
    bool segment(int bandwidth, int number, QByteArray &out, bool fetch);
    QByteArray masterPlaylist(const QUrl &url);
    QByteArray mediaPlaylist(int bandwidth, const QUrl &url);
    // Entry durations in whole seconds and whether the list reaches the end of the media.
    QList<int> segmentList(bool *complete);

    // For the encoder's threads, one at a time: hands what the outputs wrote since the last
    // cut to the queue.
    bool queueSegment(double start, double duration, bool last);
    // The same with each output's bytes given, in output order.
    bool queueSegment(double start, double duration, const QList<QByteArray> &bytes, bool last);

    // Length of segment n of a stream by the segment duration rule.
    static int segmentDuration(int n, bool fastStart);
    // For the encoder: the length of the n-th segment of the current run, which may begin
    // further down the plan than its first segment (a stream taken up again).
    int plannedDuration(int n) const { return segmentDuration(n + m_firstSegment, fastStart); }
    // The option string of the x264 encoder of variant `index`.
    static QString videoOptions(
        const TaroMediaSettings &main, const TaroMediaSettings &variant, int index, int flags);

    // Processor facts for the fast-start rule; tests replace them.
    void setProcessorFacts(std::function<int()> threadCount, std::function<int()> megahertz);

    // State read by the threads.
    TaroAvOutputGroup *outputs() { return outputGroup.get(); }
    // Segments the playlists of the current stream announce, and their end in stream seconds;
    // the encoder never cuts more than these (0: no plan).
    int plannedSegments() const { return m_plannedCount; }
    double plannedEnd() const { return m_plannedEnd; }
    bool isFastStart() const { return fastStart; }
    // A segment of the current stream has been queued.
    bool isSegmentCut() const { return m_segmentCut; }
    // For the decoder thread once a segment is out: the video decoders go on with the threads
    // of a running stream.
    void leaveStartDecoding();
    void wakeSegmentReaders();

    // Segment queue state for inspection.
    int queuedSegmentCount();
    int droppedSegmentCount();
    QList<qint32> queuedSequences();
    QList<bool> queuedSentMarks();

    qint64 streamCost() override;
    qint64 storedCost() override;

protected:
    void dropStream() override;
    void dropParkedPieces() override;
    int plannedDecoderThreads() override;
    // The variants a stream set up as `main` is made in, highest first.
    QList<TaroMediaSettings> plannedVariants(const TaroMediaSettings &main);
    // The most the segments of such a stream hold.
    qint64 segmentStoreBytes(const QList<TaroMediaSettings> &variants);
    bool configureEncoder(const TaroMediaSettings &main);
    // The video decoding threads of a stream that starts at `time`.
    void chooseDecoderThreads(double time);
    TaroHttpLiveSegment *waitSegment(int sequence, bool mark, bool waitForIt, int variant = -1);
    void trimSegments();
    // Entry durations from the stream's start to the end of the media, by the duration rule.
    QList<int> predictedList(double remaining) const;

    std::unique_ptr<TaroAvOutputGroup> outputGroup;
    QList<TaroHttpLiveSegment *> segments; // owned; guarded by storeMutex
    qint32 droppedCount = 0; // guarded by storeMutex
    qint32 nextSequence = 0;
    qint32 sequenceBase = -1;
    std::atomic<bool> fastStart { true };
    // Per output, in output order: the highest sequence its GET requests fetched (-1 none),
    // and whether it still follows the stream. Players probe every variant before they play
    // one, so a segment is dropped only once every following variant has passed it; every
    // variant follows from the start until the one played runs past a full queue.
    QVector<qint32> variantPosition; // guarded by storeMutex
    QVector<bool> variantFollowing; // guarded by storeMutex

private:
    // Under mediaMutex, for a read of `sequence` while the stream is put aside: starts it again
    // at that segment of the plan. False, refused by the budget or failed, with
    // startAnswer() telling which.
    bool resume(int sequence);

    std::function<int()> m_threadCount;
    std::function<int()> m_megahertz;
    double m_exactDuration = std::nan(""); // measured at each start, before the threads run
    QList<int> m_plan; // the prediction made at the start; guarded by mediaMutex
    bool m_planKnown = false; // the media told its length; guarded by mediaMutex
    std::atomic<bool> m_segmentCut { false };
    std::atomic<int> m_plannedCount { 0 };
    std::atomic<double> m_plannedEnd { 0.0 };
    // The plan's index of the current run's first segment; written before the threads start.
    int m_firstSegment = 0;
    double m_planStart = 0.0; // where the plan begins in the media; guarded by mediaMutex
    double m_askedStart = 0.0; // the time the stream was started at; guarded by mediaMutex

    // Under storeMutex: only `variant` follows the stream now, and it has passed `passed`.
    void leaveLaggards(int variant, int passed);
    // Under storeMutex.
    void trimLocked();
};

#endif // TAROHTTPLIVEMEDIA_H
