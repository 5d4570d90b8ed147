#ifndef TAROHTTPLIVEMEDIA_H
#define TAROHTTPLIVEMEDIA_H

#include "av/taroavoutputgroup.h"
#include "media/tarohttplivesegment.h"
#include "media/taronetmedia.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

class TaroHttpLiveMediaDecoder;
class TaroHttpLiveMediaEncoder;

// One media file served to one client session as HTTP Live Streaming: one to three MPEG-TS
// variants made together and cut into numbered segments that stay in memory until fetched.
class TaroHttpLiveMedia : public TaroNetMedia
{
public:
    TaroHttpLiveMedia(const QString &mediaPath, const QFileInfo &file);
    ~TaroHttpLiveMedia() override;

    void stop() override;
    void wait() override;

    bool start(double time);
    bool isStreaming();
    bool segment(int bandwidth, int number, QByteArray &out, bool fetch);
    QByteArray masterPlaylist(const QUrl &url);
    QByteArray mediaPlaylist(int bandwidth, const QUrl &url);
    // Entry durations in whole seconds and whether the list reaches the end of the media.
    QList<int> segmentList(bool *complete);

    // For the encoder thread: hands what the outputs wrote since the last cut to the queue.
    bool queueSegment(double start, double duration, bool last);

    // Length of segment n of a stream by the segment duration rule.
    static int segmentDuration(int n, bool fastStart);
    // The option string of the x264 encoder of variant `index`.
    static QString videoOptions(
        const TaroMediaSettings &main, const TaroMediaSettings &variant, int index, int flags);

    // Processor facts for the fast-start rule and the long waits; tests replace them.
    void setProcessorFacts(std::function<int()> threadCount, std::function<int()> megahertz);
    void setWaitTimes(int frameQueueMs, int segmentQueueMs);
    int frameWaitMs() const { return m_frameWaitMs; }

    // State read by the threads.
    TaroAvOutputGroup *outputs() { return outputGroup.get(); }
    TaroHttpLiveMediaDecoder *decoderThread() { return decoder.get(); }
    double streamStartTime() const { return startTime; }
    int queueLimit() const { return frameQueueLimit; }
    bool isFastStart() const { return fastStart; }
    bool isStopped() const { return stopped; }
    bool isFinished() const { return finished; }
    void wakeSegmentReaders();
    const TaroMediaSettings &mediaSettings() const { return settings; }
    TaroAvInput *mediaInput() { return input.get(); }

    // Segment queue state for inspection.
    int queuedSegmentCount();
    int droppedSegmentCount();
    QList<qint32> queuedSequences();
    QList<bool> queuedSentMarks();

protected:
    bool configureEncoder(const TaroMediaSettings &main);
    TaroHttpLiveSegment *waitSegment(int sequence, bool mark, bool waitForIt);
    void trimSegments();

    std::unique_ptr<TaroAvOutputGroup> outputGroup;
    std::unique_ptr<TaroHttpLiveMediaDecoder> decoder;
    std::unique_ptr<TaroHttpLiveMediaEncoder> encoder;
    QList<TaroHttpLiveSegment *> segments; // owned; guarded by segmentMutex
    QMutex segmentMutex;
    QWaitCondition segmentQueued;
    QWaitCondition segmentSpace;
    double startTime = 0.0;
    qint32 droppedCount = 0; // guarded by segmentMutex
    qint32 nextSequence = 0;
    qint32 sequenceBase = -1;
    qint32 frameQueueLimit = 200;
    std::atomic<bool> fastStart { true };
    std::atomic<bool> stopped { false }; // written under segmentMutex
    std::atomic<bool> finished { false }; // written under segmentMutex

private:
    std::function<int()> m_threadCount;
    std::function<int()> m_megahertz;
    int m_frameWaitMs;
    int m_segmentWaitMs;
    double m_exactDuration = std::nan(""); // measured at each start, before the threads run
};

#endif // TAROHTTPLIVEMEDIA_H
