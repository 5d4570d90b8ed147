#include "media/tarohttplivemediadecoder.h"

#include "av/taroavinput.h"
#include "core/tarologger.h"
#include "media/tarohttplivemedia.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-hls");

} // namespace

TaroHttpLiveMediaDecoder::TaroHttpLiveMediaDecoder(TaroHttpLiveMedia *media)
    : media(media)
{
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
    if (!frame.picture.isNull())
        return frame.picture.time();
    if (!frame.samples.isNull())
        return frame.samples.time();
    if (!frame.packet.isNull())
        return frame.packet.time();
    return std::nan("");
}

void TaroHttpLiveMediaDecoder::run()
{
    {
        QMutexLocker locker(&queueMutex);
        ended = false;
    }
    TaroAvInput *input = media->mediaInput();
    const bool withVideo = input && !input->videoStreams().isEmpty();
    const bool withAudio = input && !input->audioStreams().isEmpty();

    for (;;) {
        if (media->isStopped() || media->isFinished())
            break;
        {
            QMutexLocker locker(&queueMutex);
            if (ended)
                break;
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

    {
        QMutexLocker locker(&queueMutex);
        ended = true;
        spaceAvailable.wakeAll();
    }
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
    QMutexLocker locker(&queueMutex);
    if (frame.isEnd()) {
        frames.append(frame);
        frameAvailable.wakeAll();
        return true;
    }
    while (!ended && frames.size() >= media->queueLimit()) {
        if (!spaceAvailable.wait(&queueMutex, QDeadlineTimer(media->frameWaitMs()))) {
            taroLog(kTag, TaroLogVerbose,
                QStringLiteral("frame buffer overflow and time out, client lost, close now"));
            return false;
        }
    }
    // Time order; equal times keep their arrival order.
    const double time = frameTime(frame);
    int at = frames.size();
    while (at > 0) {
        const double queued = frameTime(frames.at(at - 1));
        if (std::isnan(queued) || queued <= time)
            break;
        --at;
    }
    frames.insert(at, frame);
    frameAvailable.wakeAll();
    return true;
}

void TaroHttpLiveMediaDecoder::stop()
{
    QMutexLocker locker(&queueMutex);
    ended = true;
    spaceAvailable.wakeAll();
    frameAvailable.wakeAll();
}

TaroMediaFrame TaroHttpLiveMediaDecoder::takeFrame()
{
    QMutexLocker locker(&queueMutex);
    while (frames.isEmpty()) {
        if (ended)
            return TaroMediaFrame();
        frameAvailable.wait(&queueMutex, QDeadlineTimer(media->frameWaitMs()));
    }
    const TaroMediaFrame frame = frames.takeFirst();
    // The decoder sleeps until 30 % of a full queue has gone, so it works in bursts.
    if (frames.size() <= media->queueLimit() * 7 / 10)
        spaceAvailable.wakeAll();
    return frame;
}

int TaroHttpLiveMediaDecoder::queuedFrameCount()
{
    QMutexLocker locker(&queueMutex);
    return frames.size();
}
