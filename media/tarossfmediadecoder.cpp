#include "media/tarossfmediadecoder.h"

#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "core/tarologger.h"
#include "media/tarossfmedia.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-ssf");

} // namespace

TaroSsfMediaDecoder::TaroSsfMediaDecoder(TaroSsfMedia *media)
    : media(media)
{
    // Each new pipeline attaches the session's subtitles to the input anew.
    media->setupSubtitles();
}

TaroSsfMediaDecoder::~TaroSsfMediaDecoder()
{
    stop();
    QThread::wait();
}

double TaroSsfMediaDecoder::frameTime(const TaroMediaFrame &frame)
{
    if (!frame.picture.isNull())
        return frame.picture.time();
    if (!frame.samples.isNull())
        return frame.samples.time();
    if (!frame.packet.isNull())
        return frame.packet.time();
    return std::nan("");
}

void TaroSsfMediaDecoder::run()
{
    {
        QMutexLocker locker(&queueMutex);
        ended = false;
    }
    const TaroAvOutput *output = media->mediaOutput();
    const bool withVideo = output->videoCodec() != nullptr;
    const bool withAudio = output->audioCodec() != nullptr;

    for (;;) {
        if (media->isAborted() || media->isFinished())
            break;
        {
            QMutexLocker locker(&queueMutex);
            if (ended)
                break;
        }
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

    {
        QMutexLocker locker(&queueMutex);
        ended = true;
        spaceAvailable.wakeAll();
    }
    queueFrame(TaroMediaFrame());
}

bool TaroSsfMediaDecoder::queueFrame(const TaroMediaFrame &frame)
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

void TaroSsfMediaDecoder::stop()
{
    QMutexLocker locker(&queueMutex);
    ended = true;
    spaceAvailable.wakeAll();
    frameAvailable.wakeAll();
}

TaroMediaFrame TaroSsfMediaDecoder::takeFrame()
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
