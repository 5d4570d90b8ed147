#ifndef TAROHTTPLIVEMEDIAENCODER_H
#define TAROHTTPLIVEMEDIAENCODER_H

#include "av/taroavoutput.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QThread>
#include <QtNumeric>

#include <atomic>
#include <memory>
#include <vector>

class TaroHttpLiveMedia;
class TaroHttpLiveMediaDecoder;
struct TaroMediaFrame;

// Takes the decoder's frames and hands them to one lane per variant, each a thread of its own
// running that variant's video encoder and muxer side by side with the others. The audio is
// encoded once, here, and its packets go to every variant's muxer. Key frames are
// forced at the segment boundaries, and each lane, as its muxer's driver, cuts its own MPEG-TS
// bytes there; a segment is queued once every variant has cut it.
class TaroHttpLiveMediaEncoder : public QThread, public TaroAvOutput::Driver
{
public:
    // Picture bytes waiting for a lane, whatever their count: large pictures of one variant
    // are not shared, and with the encoders behind every lane is full. The encoder keeps its
    // own look-ahead of pictures, which evens out most of its frame times.
    static constexpr qint64 kLaneByteLimit = 4 * 1024 * 1024;

    explicit TaroHttpLiveMediaEncoder(TaroHttpLiveMedia *media);
    ~TaroHttpLiveMediaEncoder() override;

    TaroMediaFrame takeFrame(TaroHttpLiveMediaDecoder *decoder);
    void requestStop() { stopRequested = true; }

    int writePacket(AVFormatContext *context, AVPacket *packet) override;
    int writeTrailer(AVFormatContext *context) override;

    class Lane;

protected:
    void run() override;

private:
    // Where a variant's muxer stands in the cutting; each is touched only by its lane.
    struct Cutter
    {
        qint32 cutCount = 0;
        double segmentStart = 0.0;
        double nextCut = 0.0;
        double forcedCut = qQNaN(); // a cut at the last picture, NaN when none
    };
    // One segment's bytes as the variants cut them.
    struct Pending
    {
        QList<QByteArray> buffers;
        QList<bool> cut;
        int count = 0;
        double start = 0.0;
        double duration = 0.0;
    };

    bool cutBefore(int variant, AVFormatContext *context, AVPacket *packet);
    bool beyondPlan(int cuts, double time) const;
    int variantOf(const AVFormatContext *context) const;
    // Called by lane `variant` at its cut n; queues every segment all variants have cut.
    bool deliver(int variant, int n, double start, double duration, const QByteArray &bytes);
    // After every lane ended: queues what was cut but not by every variant, then the rest.
    void deliverRest(double end);
    bool startLanes();
    void stopLanes();
    bool lanesFailed() const;

    TaroHttpLiveMedia *media;
    std::vector<std::unique_ptr<Lane>> lanes; // the run's; made and ended by run
    // The one audio encoder of the variants, whose packets go to every lane; null when the
    // variants' audio differs or is copied. This thread only.
    std::unique_ptr<TaroAvOutput> audioEncoder;
    std::vector<Cutter> cutters; // one per variant; set up by run before the lanes start
    QList<const AVFormatContext *> contexts; // one per variant; set up by run
    QList<TaroAvOutput *> variantOutputs; // the same outputs; set up by run
    QMutex pendingMutex; // held while a complete segment is handed to the media, which may wait
    QMap<int, Pending> pending; // by segment number; guarded by pendingMutex
    int nextQueued = 0; // the first segment not yet queued; guarded by pendingMutex
    std::atomic<bool> stopRequested { false };
};

#endif // TAROHTTPLIVEMEDIAENCODER_H
