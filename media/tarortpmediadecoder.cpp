/*
 * Reads frames of a media file on a thread of its own and hands them, in time order, to a consumer
 * through a bounded queue. run() pulls frames from the media and passes them to queueFrame(),
 * which blocks while the queue is full; takeFrame() blocks while it is empty. The queue, its byte
 * count and the end time share queueMutex. When reading ends for whatever reason, an empty frame
 * goes in last as the end marker, so the consumer drains what is left before it sees the end.
 */
#include "media/tarortpmediadecoder.h"

#include "av/taroavinput.h"
#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavsamples.h"
#include "core/tarologger.h"
#include "media/taromediaframequeue.h"
#include "media/tarortpmedia.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-rtp");

} // namespace

TaroRtpMediaDecoder::TaroRtpMediaDecoder(TaroRtpMedia *media)
    : media(media)
{
    // Each new pipeline attaches the session's subtitles to the input anew.
    media->setupSubtitles();
}

TaroRtpMediaDecoder::~TaroRtpMediaDecoder()
{
    // A QThread must not be destroyed while it runs, so waits on the queue are broken first and
    // the thread is then joined.
    stop();
    QThread::wait();
}

double TaroRtpMediaDecoder::frameTime(const TaroMediaFrame &frame)
{
    if (!frame.picture.isNull())
        return frame.picture.time();
    if (!frame.samples.isNull())
        return frame.samples.time();
    if (!frame.packet.isNull())
        return frame.packet.time();
    return 0;
}

void TaroRtpMediaDecoder::setEndTime(double seconds)
{
    QMutexLocker locker(&queueMutex);
    endTime = seconds;
}

void TaroRtpMediaDecoder::run()
{
    const bool withVideo = media->videoOut() != nullptr;
    const bool withAudio = media->audioOut() != nullptr;
    try {
        while (media->waitWhileState(TaroRtpMedia::Starting, runState) && runState == 1) {
            int kind = TaroAvInput::NoFrame;
            const TaroMediaFrame frame = media->readQueueFrame(withVideo, withAudio, &kind);
            // NoFrame ends the loop, while an empty frame of another kind is skipped and reading
            // goes on.
            if (kind == TaroAvInput::NoFrame)
                break;
            if (!frame.isEnd()) {
                double end;
                {
                    // A PLAY that keeps this thread may have set a new end.
                    QMutexLocker locker(&queueMutex);
                    end = endTime;
                }
                // The frame is queued before its time is tested, so the first one past the end
                // still goes out: with an end of 10.0, a frame at 10.02 is queued and then stops
                // the media. An end of 0 or less sets no limit.
                const bool queued = queueFrame(frame);
                // Copied frames are tested on their packet time, so a PLAY range ends them too.
                if (!queued || (end > 0 && frameTime(frame) > end))
                    media->setState(TaroRtpMedia::Stopped);
            }
            QThread::yieldCurrentThread();
        }
    } catch (const std::exception &) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("error in decoding media"));
    }
    stop();
    queueFrame(TaroMediaFrame());
}

bool TaroRtpMediaDecoder::queueFrame(const TaroMediaFrame &frame)
{
    QMutexLocker locker(&queueMutex);
    if (frame.isEnd()) {
        frames.append(frame);
        frameAvailable.wakeAll();
        return true;
    }
    // A stop during this wait lets the frame in despite the limits; a timeout drops it and returns
    // false.
    while (runState == 1
        && (frames.size() >= kFrameLimit || queuedBytes >= kByteLimit
            || queuedSpan() >= kSpanLimit)) {
        if (!spaceAvailable.wait(&queueMutex, QDeadlineTimer(media->waitMs()))) {
            taroLog(kTag, TaroLogVerbose,
                QStringLiteral("frame buffer overflow and time out, client lost, close now"));
            return false;
        }
    }
    // Time order from the back; equal times keep their arrival order.
    const double time = frameTime(frame);
    int at = frames.size();
    // With 1.0, 1.2 and 1.4 queued, a new 1.2 passes 1.4 and lands at index 2, behind its equal. A
    // NaN time on either side ends the search.
    while (at > 0) {
        const double queued = frameTime(frames.at(at - 1));
        if (std::isnan(queued) || !(queued > time))
            break;
        --at;
    }
    frames.insert(at, frame);
    queuedBytes += TaroMediaFrameQueue::frameBytes(frame);
    frameAvailable.wakeAll();
    return true;
}

TaroMediaFrame TaroRtpMediaDecoder::takeFrame()
{
    QMutexLocker locker(&queueMutex);
    for (;;) {
        if (!frames.isEmpty()) {
            const TaroMediaFrame frame = frames.takeFirst();
            queuedBytes -= TaroMediaFrameQueue::frameBytes(frame);
            // A blocked writer is woken once count, bytes and span are all down to their resume
            // marks, not after every frame taken.
            if (frames.size() <= kFrameResume && queuedBytes <= kByteResume
                && queuedSpan() <= kSpanResume)
                spaceAvailable.wakeAll();
            return frame;
        }
        // Tested after the queue is found empty, so frames queued before a stop are still
        // delivered.
        if (runState == 0)
            return TaroMediaFrame();
        frameAvailable.wait(&queueMutex, QDeadlineTimer(media->waitMs()));
    }
}

void TaroRtpMediaDecoder::stop()
{
    // Holding the lock keeps the wake-up from falling between a waiter's test of runState and its
    // wait.
    QMutexLocker locker(&queueMutex);
    runState = 0;
    spaceAvailable.wakeAll();
    frameAvailable.wakeAll();
}

// The caller must hold queueMutex. An unknown time counts as no span, leaving the count and byte
// limits to bound the queue.
double TaroRtpMediaDecoder::queuedSpan() const
{
    if (frames.size() < 2)
        return 0.0;
    const double span = frameTime(frames.last()) - frameTime(frames.first());
    return std::isnan(span) ? 0.0 : span;
}

double TaroRtpMediaDecoder::queuedEnd()
{
    QMutexLocker locker(&queueMutex);
    for (int i = frames.size() - 1; i >= 0; --i) {
        // An end marker has the time 0 and would hide the last real frame's time.
        if (!frames.at(i).isEnd())
            return frameTime(frames.at(i));
    }
    return std::nan("");
}

int TaroRtpMediaDecoder::queuedFrameCount()
{
    QMutexLocker locker(&queueMutex);
    return frames.size();
}

qint64 TaroRtpMediaDecoder::queuedByteCount()
{
    QMutexLocker locker(&queueMutex);
    return queuedBytes;
}
