#ifndef TAROHTTPLIVEMEDIADECODER_H
#define TAROHTTPLIVEMEDIADECODER_H

#include "media/taromediaframe.h"
#include "media/taromediaframequeue.h"

#include <QThread>

class TaroHttpLiveMedia;

// Reads and converts the frames of an HTTP live media into a bounded queue ordered by time.
class TaroHttpLiveMediaDecoder : public QThread
{
public:
    explicit TaroHttpLiveMediaDecoder(TaroHttpLiveMedia *media);
    ~TaroHttpLiveMediaDecoder() override;

    bool queueFrame(const TaroMediaFrame &frame);
    void stop();
    // The next frame in time order, or the end marker once the queue is empty and ended.
    TaroMediaFrame takeFrame();
    int queuedFrameCount();
    // The decoder waits for room in its queue, which the encoder drains.
    bool waitsForRoom();

    static double frameTime(const TaroMediaFrame &frame);

protected:
    void run() override;

private:
    enum class Round { Queued, Ended, Failed };
    // Reads one frame and queues it.
    Round readRound(bool withVideo, bool withAudio);

    TaroHttpLiveMedia *media;
    TaroMediaFrameQueue queue;
};

#endif // TAROHTTPLIVEMEDIADECODER_H
