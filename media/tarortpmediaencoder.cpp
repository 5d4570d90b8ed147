#include "media/tarortpmediaencoder.h"

#include "av/taroavoutput.h"
#include "core/tarologger.h"
#include "media/tarortpmedia.h"
#include "media/tarortpmediadecoder.h"
#include "media/tarortppacketizer.h"

#include <cmath>
#include <exception>

namespace {

const QByteArray kTag("media-rtp");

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
    double offset = 0.0;
    bool fillSilence = true;
    TaroAvOutput *video = media->videoOut();
    TaroAvOutput *audio = media->audioOut();
    TaroRtpMediaDecoder *decoder = media->decoderThread();

    try {
        while (
            decoder && media->waitWhileState(TaroRtpMedia::Starting, runState) && runState == 1) {
            TaroMediaFrame frame = takeFrame(decoder);
            if (frame.isEnd())
                break;
            const double time = TaroRtpMediaDecoder::frameTime(frame);
            if (media->streamStartTime() > time)
                continue;
            if (std::isnan(reference)) {
                // A run with audio begins with its first audio frame.
                if (audio && !frame.picture.isNull())
                    continue;
                const bool isVideo = !frame.picture.isNull()
                    || (!frame.packet.isNull() && frame.packet.mediaType() == 1);
                TaroAvOutput *matching = isVideo ? video : audio;
                if (matching) {
                    const double written
                        = isVideo ? matching->videoEndTime() : matching->audioEndTime();
                    offset = qMax(0.0, written) - time;
                }
                reference = time;
            }
            fedTime = qint64(std::llround((time + offset) * 1000000.0));
            bool ok = true;
            if (!frame.picture.isNull()) {
                if (video)
                    ok = video->encodeVideo(frame.picture, time + offset, 0);
            } else if (!frame.samples.isNull()) {
                if (audio) {
                    if (fillSilence)
                        fillSilence = media->fillSilence(frame.samples);
                    ok = audio->encodeAudio(frame.samples);
                }
            } else if (!frame.packet.isNull()) {
                const int kind = frame.packet.mediaType();
                if (kind == 1 && video)
                    ok = video->writePacket(frame.packet, time + offset);
                else if (kind == 2 && audio)
                    ok = audio->writePacket(frame.packet, time + offset);
            }
            if (!ok)
                break;
            QThread::yieldCurrentThread();
        }
    } catch (const std::exception &) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("error in encoding media"));
    }

    runState = 0;
    TaroRtpPacketizer *packetizer = media->packetizerThread();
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
}
