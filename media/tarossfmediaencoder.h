#ifndef TAROSSFMEDIAENCODER_H
#define TAROSSFMEDIAENCODER_H

#include "av/taroavhandles.h"
#include "av/taroavoutput.h"

#include <QThread>

#include <atomic>

class TaroSsfMedia;
class TaroSsfMediaDecoder;
struct TaroMediaFrame;

// Encodes the decoder's frames into the session's "mp4" output, forcing a key frame every 8 s,
// and as the output's driver takes every packet into the open fragments instead of the muxer,
// cutting them at the 8-second boundaries.
class TaroSsfMediaEncoder : public QThread, public TaroAvOutput::Driver
{
public:
    explicit TaroSsfMediaEncoder(TaroSsfMedia *media);
    ~TaroSsfMediaEncoder() override;

    int writePacket(AVFormatContext *context, AVPacket *packet) override;
    int writeTrailer(AVFormatContext *context) override;

    TaroMediaFrame takeFrame(TaroSsfMediaDecoder *decoder);
    void requestStop() { stopRequested = true; }

    // Seconds of silence the sound starts with: fragments start at key frames decoded at their
    // own time, so a video encoder that reorders shows every picture its reordering delay late,
    // of which the sound encoder's priming already makes up a part.
    static double soundDelay(const TaroAvOutput *output);

    // Cut boundaries; set by run before the first packet.
    void setBoundaries(qint64 fragment, qint64 lastCut);

protected:
    void run() override;

private:
    int writeAudioPacket(AVStream *stream, AVPacket *packet);

    TaroSsfMedia *media;
    qint64 nextVideoCut = 0;
    qint64 nextAudioCut = 0;
    qint64 fragmentDuration = 0;
    // The last boundary a cut may happen at: the last fragment runs to the end of the media.
    qint64 endLimit = 0;
    // Per stream, how far its decode times move forward (decodeLead), from its first packet;
    // negative until then. Encoder thread only.
    qint64 videoLead = -1;
    qint64 audioLead = -1;
    std::atomic<bool> stopRequested { false };
    // Copied audio in ADTS frames (from MPEG-TS) becomes raw access units.
    TaroAv::BitStreamFilterPtr adtsFilter;
    bool adtsFailed = false;
};

#endif // TAROSSFMEDIAENCODER_H
