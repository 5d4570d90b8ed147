#ifndef TAROHTTPLIVEMEDIAENCODER_H
#define TAROHTTPLIVEMEDIAENCODER_H

#include "av/taroavoutput.h"

#include <QThread>
#include <QtNumeric>

#include <atomic>

class TaroHttpLiveMedia;
class TaroHttpLiveMediaDecoder;
struct TaroMediaFrame;

// Encodes the decoder's frames into every variant, forces key frames at the segment boundaries
// and, as the muxers' driver, cuts the MPEG-TS bytes into segments.
class TaroHttpLiveMediaEncoder : public QThread, public TaroAvOutput::Driver
{
public:
    explicit TaroHttpLiveMediaEncoder(TaroHttpLiveMedia *media);
    ~TaroHttpLiveMediaEncoder() override;

    TaroMediaFrame takeFrame(TaroHttpLiveMediaDecoder *decoder);
    void requestStop() { stopRequested = true; }

    int writePacket(AVFormatContext *context, AVPacket *packet) override;
    int writeTrailer(AVFormatContext *context) override;

protected:
    void run() override;

private:
    bool cutBefore(AVFormatContext *context, AVPacket *packet);
    bool beyondPlan(int cuts, double time) const;

    TaroHttpLiveMedia *media;
    qint32 cutCount = 0;
    double segmentStart = 0.0;
    double nextCut = 0.0;
    double forcedCut = qQNaN(); // a cut at the last picture, NaN when none; encoder thread only
    std::atomic<bool> stopRequested { false };
};

#endif // TAROHTTPLIVEMEDIAENCODER_H
