/*
 * Moves frames from the media to the encoder thread: run reads one at a time and puts it into the
 * queue, and the encoder draws from the other end through takeFrame. The queue asks the media for
 * its limit and wait time through callbacks. When the loop ends, run ends the queue, so the
 * encoder meets the end marker after the frames still held.
 */
#include "media/tarossfmediadecoder.h"

#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "core/tarologger.h"
#include "media/tarossfmedia.h"


#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-ssf");

} // namespace

TaroSsfMediaDecoder::TaroSsfMediaDecoder(TaroSsfMedia *media)
    : media(media)
    , queue(kTag, [media] { return media->queueLimit(); }, [media] { return media->frameWaitMs(); })
    , withVideo(media->mediaOutput()->videoCodec() != nullptr)
    , withAudio(media->mediaOutput()->audioCodec() != nullptr)
{
    // Each new pipeline attaches the session's subtitles to the input anew.
    media->setupSubtitles();
}

TaroSsfMediaDecoder::~TaroSsfMediaDecoder()
{
    // Stop comes before the wait so that run finds its queue stopped; the wait must finish here,
    // because run uses members destroyed before the QThread base.
    stop();
    QThread::wait();
}

double TaroSsfMediaDecoder::frameTime(const TaroMediaFrame &frame)
{
    return TaroMediaFrameQueue::frameTime(frame);
}

void TaroSsfMediaDecoder::run()
{
    queue.reopen();

    for (;;) {
        if (media->isStopped() || media->isFinished())
            break;
        if (queue.isEnded())
            break;
        // An exception escaping run would terminate the process, so it counts as the end of input.
        try {
            int kind = TaroAvInput::NoFrame;
            const TaroMediaFrame frame = media->readQueueFrame(withVideo, withAudio, &kind);
            if (kind == TaroAvInput::NoFrame) {
                const QString failure = media->readFailure();
                if (!failure.isEmpty())
                    taroLog(kTag, TaroLogWarning,
                        QStringLiteral("error in decoding media '%1': %2")
                            .arg(media->mediaPath(), failure));
                break;
            }
            // An end frame whose kind is not NoFrame is skipped and reading goes on; a refused put
            // ends the thread.
            if (!frame.isEnd() && !queueFrame(frame))
                break;
        } catch (const std::exception &error) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("error in decoding media '%1': %2")
                    .arg(media->mediaPath(), QString::fromLocal8Bit(error.what())));
            break;
        }
        QThread::yieldCurrentThread();
    }

    queue.end();
    queueFrame(TaroMediaFrame());
}

bool TaroSsfMediaDecoder::queueFrame(const TaroMediaFrame &frame)
{
    return queue.put(frame);
}

void TaroSsfMediaDecoder::stop()
{
    queue.stop();
}

TaroMediaFrame TaroSsfMediaDecoder::takeFrame()
{
    return queue.take();
}
