#ifndef TAROAVDECODERS_H
#define TAROAVDECODERS_H

#include "av/taroavhandles.h"
#include "av/taroavpicture.h"
#include "av/taroavpicturegate.h"
#include "av/taroavsamples.h"

#include <QList>
#include <QString>

#include <map>
#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

// The decoders of an input's streams, by stream index, and the stamps they carry on with:
// packets in, pictures and sample buffers out, stamped in seconds from the container start.
// A video decoder never takes pictures larger than its stream was opened with allows
// (TaroAvPictureGate): their packets are skipped, logged once per run of them. Failures are
// logged under the input's tag; packets a video decoder refuses, once per run. One thread.
class TaroAvDecoders
{
public:
    TaroAvDecoders();
    ~TaroAvDecoders();

    // What the log lines name as the source (a file's path).
    void setSourceName(const QString &name) { m_sourceName = name; }

    // Opens a decoder for the stream (audio asks for `sampleFormat` when not negative).
    AVCodecContext *open(AVStream *stream, int sampleFormat);
    // Threads of the video decoders opened from now on, each decoding a picture of its own;
    // 1 (the default) decodes in the calling thread only.
    void setVideoThreads(int n) { m_videoThreads = qMax(1, n); }
    int videoThreads() const { return m_videoThreads; }
    AVCodecContext *decoderFor(const AVStream *stream) const;
    void clear();
    // Forgets what the decoders of `streams` hold, and the running stamps.
    void flush(const QList<AVStream *> &streams);

    // Decodes one packet into `queue`. False when the decoder is at its end.
    bool decodeVideo(
        AVStream *stream, const AVPacket *packet, qint64 start, QList<TaroAvPicture> &queue);
    // Decodes one packet into `queue`; answers the decoder's last result, and in `running` the
    // stamp after the last buffer, which `commitAudio` keeps.
    int decodeAudio(AVStream *stream, const AVPacket *packet, qint64 start,
        QList<TaroAvSamples> &queue, qint64 *running);
    void commitAudio(qint64 running) { m_nextAudioPts = running; }
    // Takes what the decoders still hold at the end of the input.
    void drain(const QList<AVStream *> &video, const QList<AVStream *> &audio, qint64 start,
        QList<TaroAvPicture> &pictures, QList<TaroAvSamples> &samples);
    // Takes what the decoder of a video stream still holds, then opens it anew with the thread
    // count set now. Its next packet must begin a picture that needs no earlier one.
    bool reopenVideo(AVStream *stream, qint64 start, QList<TaroAvPicture> &pictures);

private:
    // The most pixels a picture of the video stream's decoder may have; 0 when none is open.
    qint64 pictureLimit(const AVStream *stream) const;
    // A picture of the stream too large for its decoder: the first of a run is logged.
    void skipPicture(const AVStream *stream, const QSize &size);
    // The result of giving a video packet to its decoder: a run of refusals is logged once.
    void noteVideoRefusal(const AVStream *stream, int result);
    void queuePicture(AVStream *stream, AVCodecContext *decoder, AVFrame *frame, qint64 start,
        QList<TaroAvPicture> &queue);
    bool queueSamples(AVStream *stream, AVFrame *frame, qint64 start, qint64 *running,
        QList<TaroAvSamples> &queue);
    static TaroAv::FramePtr allocateFrame();

    std::map<int, TaroAv::CodecContextPtr> m_decoders;
    // Of the video streams, by stream index: kept while the stream goes on (reopenVideo), as
    // they know the parameter sets the stream sent so far.
    std::map<int, std::unique_ptr<TaroAvPictureGate>> m_gates;
    // Video streams in a run of pictures too large, by stream index.
    std::map<int, bool> m_skipping;
    // Of the video streams, by stream index: the packets their decoders refused in a row.
    std::map<int, int> m_refusedRun;
    QString m_sourceName;
    qint64 m_nextVideoPts;
    qint64 m_nextAudioPts;
    int m_videoThreads = 1;
};

#endif // TAROAVDECODERS_H
