#ifndef TAROMEDIAFRAMEQUEUE_H
#define TAROMEDIAFRAMEQUEUE_H

#include "media/taromediaframe.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <functional>

// The bounded queue of decoded frames in time order between a stream's decoder thread and its
// encoder thread, bounded in frames, in pictures and in bytes. A full queue makes the decoder
// wait, never drops a frame. The frame limit and the wait are asked at each use: the media owns
// them and tests shorten them.
class TaroMediaFrameQueue
{
public:
    TaroMediaFrameQueue(
        const QByteArray &logTag, std::function<int()> limit, std::function<int()> waitMs);

    // Open again for a new decoding run.
    void reopen();
    // A waiting taker is woken once `frames` are queued (the end, or a putter that must wait
    // for room, wakes it at once) and looks again after `lingerMs` at the latest: it then takes
    // frames in bursts instead of being woken for each one. One frame, the default, wakes it
    // at every put.
    void setWakeBatch(int frames, int lingerMs);
    bool isEnded();
    // The decoder is done: a waiting put gives up, takes still get what is queued.
    void end();
    // End, and wake every waiting side.
    void stop();

    // Queues a frame in time order (equal times keep their arrival order); the end marker goes
    // last at once. While full it waits; false when the wait timed out (the client is gone) or
    // the queue ended meanwhile without room.
    bool put(const TaroMediaFrame &frame);
    // The next frame in time order; the end marker once the queue is empty and ended.
    TaroMediaFrame take();
    int size();
    int pictureCount();
    qint64 byteSize();
    // A frame waits to be put for room: the queue is full, or has not yet drained to where
    // the putter is woken again.
    bool putWaits();
    // A taker waits for frames: the queue was empty when it came.
    bool takeWaits();
    // The puts that had to wait for room since the queue was made, counted as they began to
    // wait; for checks.
    int putWaitCount();

    // A frame's media time; NaN for the end marker.
    static double frameTime(const TaroMediaFrame &frame);
    // The bytes a frame holds: its picture's planes, its samples or its packet's payload.
    static qint64 frameBytes(const TaroMediaFrame &frame);

    // Queued frames never hold more than this, whatever the count limit: ten full-HD pictures.
    // The encoders take one every few milliseconds and the decoder refills in bursts, so more
    // only holds decoded pictures in memory while the encoders are the slower side.
    static const qint64 kByteLimit = 32 * 1024 * 1024;
    // Nor more pictures than this, whatever their size: with the encoders behind (a busy
    // machine) the queue is always full, and a picture decoded at the output's size is the
    // decoder's own buffer, which its pool keeps until it closes. This many still lets the
    // decoder refill in bursts, and the encoders have a look-ahead of their own.
    static constexpr int kPictureLimit = 8;

private:
    Q_DISABLE_COPY(TaroMediaFrameQueue)

    const QByteArray m_tag;
    const std::function<int()> m_limit;
    const std::function<int()> m_waitMs;
    bool m_ended = false; // guarded by m_mutex
    bool m_putWaits = false; // guarded by m_mutex
    bool m_takeWaits = false; // guarded by m_mutex
    int m_putWaitCount = 0; // guarded by m_mutex
    int m_wakeBatch = 1; // guarded by m_mutex
    int m_lingerMs = 0; // guarded by m_mutex
    QList<TaroMediaFrame> m_frames; // guarded by m_mutex
    qint64 m_bytes = 0; // of m_frames; guarded by m_mutex
    int m_pictures = 0; // of m_frames; guarded by m_mutex
    QMutex m_mutex; // never held with another lock
    QWaitCondition m_spaceAvailable;
    QWaitCondition m_frameAvailable;
};

#endif // TAROMEDIAFRAMEQUEUE_H
