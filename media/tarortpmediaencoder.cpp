#include "media/tarortpmediaencoder.h"

#include "av/taroavoutput.h"
#include "av/taroavpicture.h"
#include "core/tarologger.h"
#include "media/tarortpmedia.h"
#include "media/tarortpmediadecoder.h"
#include "media/tarortppacketizer.h"

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-rtp");
// Pictures that may wait for the run's first audio frame: a second of video at 25 pictures a
// second. The decoder's queue is in time order, so more than that ahead of the first sound
// comes only from a file whose sound starts later, and those pictures come before it.
const int kHeldPictureLimit = 25;
// Times read from different time bases differ by their rounding; closer than this is the same
// time.
const double kSameTime = 0.001;

} // namespace

TaroRtpMediaEncoder::TaroRtpMediaEncoder(TaroRtpMedia *media)
    : media(media)
{
}

TaroRtpMediaEncoder::~TaroRtpMediaEncoder()
{
    stop();
    QThread::wait();
}

TaroMediaFrame TaroRtpMediaEncoder::takeFrame(TaroRtpMediaDecoder *decoder)
{
    return decoder->takeFrame();
}

void TaroRtpMediaEncoder::run()
{
    double reference = std::nan("");
    QList<TaroAvPicture> held;
    double offset = 0.0;
    bool fillSilence = true;
    TaroAvOutput *video = media->videoOut();
    TaroAvOutput *audio = media->audioOut();
    TaroRtpMediaDecoder *decoder = media->decoderThread();
    TaroRtpPacketizer *packetizer = media->packetizerThread();
    // Tells the packetizer what each encoder was given before its packets come out.
    const auto fed = [packetizer](int lane, double seconds) {
        if (packetizer)
            packetizer->noteFed(lane, qint64(std::llround(seconds * 1000000.0)));
    };

    try {
        while (
            decoder && media->waitWhileState(TaroRtpMedia::Starting, runState) && runState == 1) {
            TaroMediaFrame frame = takeFrame(decoder);
            if (frame.isEnd())
                break;
            const double time = TaroRtpMediaDecoder::frameTime(frame);
            if (media->streamStartTime() > time + kSameTime)
                continue;
            bool ok = true;
            if (std::isnan(reference)) {
                // A run with audio begins with its first audio frame. The pictures taken before
                // it wait for it: a picture of the same time or later may come first out of the
                // queue (the decoder gave it first), and only those before it are dropped.
                if (audio && !frame.picture.isNull()) {
                    if (held.size() == kHeldPictureLimit)
                        held.removeFirst();
                    held.append(frame.picture);
                    continue;
                }
                const bool isVideo = !frame.picture.isNull()
                    || (!frame.packet.isNull() && frame.packet.mediaType() == 1);
                TaroAvOutput *matching = isVideo ? video : audio;
                if (matching) {
                    const double written
                        = isVideo ? matching->videoEndTime() : matching->audioEndTime();
                    offset = qMax(0.0, written) - time;
                }
                reference = time;
                if (video && !held.isEmpty()) {
                    // The sound may start a little after the picture of its moment: a seek
                    // keeps no sound from before the first picture, and the sound frame that
                    // covered it went. The run then starts with that picture, the sound less
                    // than a frame of it later.
                    const double span = frame.samples.isNull()
                        ? 0.0
                        : double(frame.samples.sampleCount()) / qMax(1, frame.samples.sampleRate());
                    double first = time;
                    bool atStart = false;
                    for (const TaroAvPicture &picture : qAsConst(held)) {
                        if (picture.time() < time && time - picture.time() <= span + kSameTime)
                            first = picture.time();
                        else if (picture.time() >= time && picture.time() <= time + kSameTime)
                            atStart = true;
                    }
                    if (!atStart && first < time) {
                        offset = qMax(0.0, video->videoEndTime()) - first;
                        reference = first;
                    }
                    for (const TaroAvPicture &picture : qAsConst(held)) {
                        if (ok && picture.time() >= first) {
                            fed(TaroRtpPacketizer::VideoLane, picture.time() + offset);
                            ok = video->encodeVideo(picture, picture.time() + offset, 0);
                        }
                    }
                }
                held.clear();
                if (!ok)
                    break;
            }
            fedTime = qint64(std::llround((time + offset) * 1000000.0));
            media->beforeEncode(frame);
            if (!frame.picture.isNull()) {
                if (video) {
                    fed(TaroRtpPacketizer::VideoLane, time + offset);
                    ok = video->encodeVideo(frame.picture, time + offset, 0);
                }
            } else if (!frame.samples.isNull()) {
                if (audio) {
                    if (fillSilence)
                        fillSilence = media->fillSilence(frame.samples);
                    fed(TaroRtpPacketizer::AudioLane, time + offset);
                    ok = audio->encodeAudio(frame.samples);
                }
            } else if (!frame.packet.isNull()) {
                const int kind = frame.packet.mediaType();
                if (kind == 1 && video) {
                    fed(TaroRtpPacketizer::VideoLane, time + offset);
                    ok = video->writePacket(frame.packet, time + offset);
                } else if (kind == 2 && audio) {
                    fed(TaroRtpPacketizer::AudioLane, time + offset);
                    ok = audio->writePacket(frame.packet, time + offset);
                }
            }
            if (!ok)
                break;
            QThread::yieldCurrentThread();
        }
    } catch (const std::exception &) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("error in encoding media"));
    }

    runState = 0;
    // A stopped packetizer may still be inside a muxer write: the outputs are closed only once
    // it has let go of them.
    if (packetizer && packetizer->isStopped())
        packetizer->QThread::wait();
    if (video)
        video->close();
    if (audio)
        audio->close();
    if (packetizer)
        packetizer->queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::End));
    // Put aside for want of a PLAY: what the stream held goes back now.
    if (media->isParked())
        media->parkStream();
}
