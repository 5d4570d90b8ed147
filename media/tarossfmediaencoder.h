#ifndef TAROSSFMEDIAENCODER_H
#define TAROSSFMEDIAENCODER_H

#include "av/taroavhandles.h"
#include "av/taroavoutput.h"

#include <QThread>

#include <atomic>
#include <cmath>

class TaroSsfMedia;
class TaroSsfMediaDecoder;
struct TaroMediaFrame;

// Where a Smooth Streaming output's times lie in the media: fixed by the run that starts a
// stream at its first chunk, kept by the runs that take it up again further on.
struct TaroSsfTimeline
{
    double base = std::nan(""); // the media time of output time 0, in seconds
    double soundOrigin = std::nan(""); // the media time of the output's first sound sample
    qint64 videoLead = -1; // decodeLead of each stream's first packet; -1 until known
    qint64 audioLead = -1;
};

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

    // The output's first sound sample that a run taken up at `chunk` encodes: the one that
    // begins the frame before the chunk's first, so the chunk's first frame is made whole.
    // AAC frames are `frameSize` samples at `sampleRate`.
    static qint64 firstSoundSample(qint64 chunk, int sampleRate, int frameSize);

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
    // Of a run taken up again: where its packets begin (100 ns), and the sound samples the
    // run's own count lies behind the stream's, in the audio stream's time base. Encoder
    // thread only.
    qint64 firstDecodeTime = 0;
    // What this run told of the stream's timeline (a run from the first chunk tells it).
    TaroSsfTimeline m_timeline;
    qint64 soundShift = 0;
    std::atomic<bool> stopRequested { false };
    // Copied audio in ADTS frames (from MPEG-TS) becomes raw access units.
    TaroAv::BitStreamFilterPtr adtsFilter;
    bool adtsFailed = false;
};

#endif // TAROSSFMEDIAENCODER_H
