#include "media/tarohttplivemediadecoder.h"

#include "av/taroavinput.h"
#include "core/tarologger.h"
#include "media/tarohttplivemedia.h"

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-hls");
// The encoder thread is woken once this many frames wait for it, not for each one: every
// wake-up of a sleeping thread costs system time and a cold start, and a few frames' delay
// (well under a tenth of a second) matters to no player. A decoder stalled on its input
// holds fewer no longer than the linger.
const int kWakeBatch = 8;
const int kWakeLingerMs = 40;

} // namespace

TaroHttpLiveMediaDecoder::TaroHttpLiveMediaDecoder(TaroHttpLiveMedia *media)
    : media(media)
    , queue(
          kTag, [media] { return media->queueLimit(); }, [media] { return media->frameWaitMs(); })
{
    queue.setWakeBatch(kWakeBatch, kWakeLingerMs);
    // Each new stream attaches the session's subtitles to the input anew.
    media->setupSubtitles();
}

TaroHttpLiveMediaDecoder::~TaroHttpLiveMediaDecoder()
{
    stop();
    QThread::wait();
}

double TaroHttpLiveMediaDecoder::frameTime(const TaroMediaFrame &frame)
{
    return TaroMediaFrameQueue::frameTime(frame);
}

void TaroHttpLiveMediaDecoder::run()
{
    queue.reopen();
    TaroAvInput *input = media->mediaInput();
    const bool withVideo = input && !input->videoStreams().isEmpty();
    const bool withAudio = input && !input->audioStreams().isEmpty();
    bool starting = true;

    for (;;) {
        if (media->isStopped() || media->isFinished())
            break;
        if (queue.isEnded())
            break;
        if (starting && media->isSegmentCut()) {
            media->leaveStartDecoding();
            starting = false;
        }
        // A failed round ends the stream like the end of the input: the encoder still encodes
        // what is queued and closes the stream normally.
        const Round round = readRound(withVideo, withAudio);
        if (round == Round::Failed) {
            taroLog(kTag, TaroLogWarning, QStringLiteral("error in decoding media"));
            break;
        }
        if (round == Round::Ended)
            break;
        QThread::yieldCurrentThread();
    }

    queue.end();
    queueFrame(TaroMediaFrame());
}

TaroHttpLiveMediaDecoder::Round TaroHttpLiveMediaDecoder::readRound(bool withVideo, bool withAudio)
{
    try {
        int kind = TaroAvInput::NoFrame;
        const TaroMediaFrame frame = media->readQueueFrame(withVideo, withAudio, &kind);
        if (kind == TaroAvInput::NoFrame) {
            const QString failure = media->readFailure();
            if (failure.isEmpty())
                return Round::Ended;
            taroLog(kTag, TaroLogVerbose,
                QStringLiteral("reading '%1' failed: %2").arg(media->mediaPath(), failure));
            return Round::Failed;
        }
        if (frame.isEnd())
            return Round::Queued;
        return queueFrame(frame) ? Round::Queued : Round::Ended;
    } catch (const std::exception &error) {
        // Out of memory in a container: this stream ends, the server goes on.
        taroLog(kTag, TaroLogVerbose,
            QStringLiteral("reading '%1' failed: %2")
                .arg(media->mediaPath(), QString::fromLocal8Bit(error.what())));
        return Round::Failed;
    }
}

bool TaroHttpLiveMediaDecoder::queueFrame(const TaroMediaFrame &frame)
{
    return queue.put(frame);
}

void TaroHttpLiveMediaDecoder::stop()
{
    queue.stop();
}

TaroMediaFrame TaroHttpLiveMediaDecoder::takeFrame()
{
    return queue.take();
}

int TaroHttpLiveMediaDecoder::queuedFrameCount()
{
    return queue.size();
}

bool TaroHttpLiveMediaDecoder::waitsForRoom()
{
    return queue.putWaits();
}
