#ifndef TAROSSFMEDIADECODER_H
#define TAROSSFMEDIADECODER_H

#include "media/taromediaframe.h"
#include "media/taromediaframequeue.h"

#include <QThread>

class TaroSsfMedia;

// Reads and converts the frames of a Smooth Streaming media into a bounded queue ordered by
// time, for the session's encoder thread.
class TaroSsfMediaDecoder : public QThread
{
public:
    explicit TaroSsfMediaDecoder(TaroSsfMedia *media);
    ~TaroSsfMediaDecoder() override;

    bool queueFrame(const TaroMediaFrame &frame);
    void stop();
    // The next frame in time order; the end marker once the queue is empty and ended.
    TaroMediaFrame takeFrame();

    static double frameTime(const TaroMediaFrame &frame);

protected:
    void run() override;

private:
    TaroSsfMedia *media;
    TaroMediaFrameQueue queue;
    // Read before the threads start: the encoder thread closes the output when it ends.
    const bool withVideo;
    const bool withAudio;
};

#endif // TAROSSFMEDIADECODER_H
