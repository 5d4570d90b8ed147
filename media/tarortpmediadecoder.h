#ifndef TARORTPMEDIADECODER_H
#define TARORTPMEDIADECODER_H

#include "media/taromediaframe.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class TaroRtpMedia;

// Reads an RTP media's input into a bounded queue of frames ordered by time. A queue that
// stays full is taken as a lost client and stops the media.
class TaroRtpMediaDecoder : public QThread
{
public:
    // The queue is full at this many frames or bytes, and the decoder is woken again once the
    // encoder has brought it down to the resume marks (pictures of large videos would otherwise
    // take gigabytes).
    static constexpr int kFrameLimit = 360;
    static constexpr int kFrameResume = 252;
    static constexpr qint64 kByteLimit = 64 * 1024 * 1024;
    static constexpr qint64 kByteResume = kByteLimit * 7 / 10;
    // And at this span of media time, in seconds: decoding is far faster than playback, so a
    // short queue keeps the encoder fed, and every second queued here is a second the stream
    // runs ahead of what was sent (on top of the packetizer's queue and the encoder's delay).
    static constexpr double kSpanLimit = 0.5;
    static constexpr double kSpanResume = 0.4;

    explicit TaroRtpMediaDecoder(TaroRtpMedia *media);
    ~TaroRtpMediaDecoder() override;

    bool queueFrame(const TaroMediaFrame &frame);
    TaroMediaFrame takeFrame();
    void stop();
    void setEndTime(double seconds);
    const std::atomic<int> &state() const { return runState; }

    int queuedFrameCount();
    qint64 queuedByteCount();
    // The media time of the latest queued frame, NaN with none queued.
    double queuedEnd();

    static double frameTime(const TaroMediaFrame &frame);

protected:
    void run() override;

private:
    // With queueMutex held: the media time from the first queued frame to the last.
    double queuedSpan() const;

    TaroRtpMedia *media;
    QMutex queueMutex; // never held while another lock is taken
    QList<TaroMediaFrame> frames; // guarded by queueMutex
    qint64 queuedBytes = 0; // guarded by queueMutex
    QWaitCondition spaceAvailable;
    QWaitCondition frameAvailable;
    double endTime = -1; // guarded by queueMutex
    std::atomic<int> runState { 1 }; // written under queueMutex
};

#endif // TARORTPMEDIADECODER_H
