#ifndef TARORTPMEDIAENCODER_H
#define TARORTPMEDIAENCODER_H

#include "media/taromediaframe.h"

#include <QThread>

#include <atomic>
#include <limits>

class TaroRtpMedia;
class TaroRtpMediaDecoder;

// Takes the decoder's frames, drops those before the start, restamps them so each run starts
// at 0, and feeds the two RTP outputs; at the end it closes them and ends the packetizer.
class TaroRtpMediaEncoder : public QThread
{
public:
    explicit TaroRtpMediaEncoder(TaroRtpMedia *media);
    ~TaroRtpMediaEncoder() override;

    TaroMediaFrame takeFrame(TaroRtpMediaDecoder *decoder);
    void stop() { runState = 0; }
    const std::atomic<int> &state() const { return runState; }
    // Where the outputs' timeline stands: microseconds of the last frame handed to an output,
    // on the packets' time scale; the lowest qint64 before the first.
    qint64 position() const { return fedTime.load(); }

protected:
    void run() override;

private:
    TaroRtpMedia *media;
    std::atomic<int> runState { 1 };
    std::atomic<qint64> fedTime { std::numeric_limits<qint64>::min() };
};

#endif // TARORTPMEDIAENCODER_H
