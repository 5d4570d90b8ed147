#ifndef TAROAVINPUT_H
#define TAROAVINPUT_H

#include "av/taroaudiocodec.h"
#include "av/taroavdecoders.h"
#include "av/taroavdemuxer.h"
#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavsamples.h"
#include "av/tarosubtitlecodec.h"
#include "av/tarovideocodec.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

struct AVInputFormat;
struct AVPacket;
struct AVStream;
class TaroAvStreamChooser;
class TaroAvSubtitleTrack;

// The demuxer and decoder front of one media source: opens it, chooses one video, audio and
// subtitle stream by language preference, reads, decodes and seeks. The demuxer, the stream
// choice and the decoders are helpers of their own; this class ties them together. No thread
// and no lock of its own: one owner drives it at a time.
class TaroAvInput
{
public:
    enum State { Closed = 0, Opening = -1, Open = 1, Decoding = 2 };
    enum SeekMode { SeekPacket = 0, SeekFrame = 1, SeekFrameToo = 2, SeekAligned = 3 };
    // What a decoding step produced (decodePacket, decodeNext, takeQueuedFrame, lastFrameKind).
    enum FrameKind { NoFrameYet = -1, NoFrame = 0, PictureFrame = 1, SamplesFrame = 2 };

    TaroAvInput(const QUrl &source, const QString &formatName = QString());
    virtual ~TaroAvInput();

    int state() const { return m_state; }
    void setVideoFormat(const QString &pixelFormat, int width, int height);
    void setAudioFormat(const QString &sampleFormat, int channels);
    // Threads of each video decoder opened from now on (see TaroAvDecoders::setVideoThreads).
    void setVideoDecoderThreads(int n) { m_decoders.setVideoThreads(n); }
    int videoDecoderThreads() const { return m_decoders.videoThreads(); }
    // While decoding: the video decoders go on with `n` threads, the pictures the old ones held
    // first. The next video packet must begin a picture that needs no earlier one.
    bool changeVideoDecoderThreads(int n);
    void setStreamPreferences(
        const QStringList &video, const QStringList &audio, const QStringList &subtitle);
    void setSubtitleTrack(TaroAvSubtitleTrack *track, bool owned);
    // Asked before each read: true ends the open or read under way and every later one, as the
    // request that wanted them is gone (see TaroAvDemuxer::setStopCheck).
    void setStopCheck(const std::function<bool()> &check) { m_demuxer.setStopCheck(check); }

    bool open();
    bool openDecoders();
    // Closes the decoders and lets go of the frames they made, keeping the input open: a later
    // openDecoders opens them again.
    void releaseDecoders();
    void close();

    TaroVideoCodec *videoCodec() const;
    TaroAudioCodec *audioCodec() const;
    TaroSubtitleCodec *subtitleCodec() const { return m_chosenSubtitle.get(); }
    QList<TaroAvCodec *> tracks();
    QList<TaroAvCodec *> attachments();
    bool selectVideoStream(TaroAvCodec *codec);
    bool selectAudioStream(TaroAvCodec *codec);
    bool selectSubtitleStream(TaroAvCodec *codec);

    // Streams kept after the choice, in list order (the ones that are decoded).
    QList<AVStream *> videoStreams() const { return m_videoList; }
    QList<AVStream *> audioStreams() const { return m_audioList; }
    QList<AVStream *> subtitleStreams() const { return m_subtitleList; }

    double duration() const;
    double measureDuration();
    int bitRate() const;
    QString metadata(const QString &key) const;
    QStringList metadataKeys() const;
    QStringList formatNames() const;

    TaroAvPacket readPacket();
    int decodePacket(const TaroAvPacket &packet);
    int takeQueuedFrame();
    int decodeNext();
    // At the end of the input: queues what the decoders still hold; false when nothing came.
    bool drainDecoders();
    bool seek(double seconds, int mode);
    // What the input read of its source so far: through our own I/O context for a local file.
    qint64 bytesRead() const { return m_demuxer.bytesRead(); }
    void flushDecoders();
    double position() const;
    // The input stands at this time with every frame from there on still to come, as an aligned
    // seek there leaves it: such a seek goes nowhere.
    bool standsAt(double seconds) const;
    // A reader took frames on from where the last seek left the input, and they leave with it
    // (a stream ends and drops what it queued): the position then tells where reading stopped,
    // not what comes next, and the next seek reads from the container even to that time.
    void noteFramesHandedOn() { m_framesHandedOn = true; }
    int lastFrameKind() const { return m_lastFrameKind; }
    TaroAvPicture currentPicture() const { return m_currentPicture; }
    TaroAvSamples currentSamples() const { return m_currentSamples; }

protected:
    // Frames a step produced beyond the first, in the order produced.
    QList<TaroAvPicture> m_pictureQueue;
    QList<TaroAvSamples> m_sampleQueue;
    int m_lastFrameKind = 0;
    qint64 m_position = 0;

private:
    Q_DISABLE_COPY(TaroAvInput)

    TaroAvStreamChooser chooser() const;
    bool selectStream(int kind, TaroAvCodec *codec);

    AVStream *streamOf(const AVPacket *packet) const;
    void bindDecoders();
    void closeDecoders();
    int decodeVideo(AVStream *stream, const AVPacket *packet);
    int decodeAudio(AVStream *stream, const AVPacket *packet);
    int decodeSubtitle(const TaroAvPacket &packet);
    void prepareSubtitleTrack();
    void alignAfterSeek(double seconds);
    qint64 toMicroseconds(qint64 stamp, const AVStream *stream) const;

    QUrl m_source;
    int m_state = Closed;
    const AVInputFormat *m_inputFormat = nullptr;
    TaroAvDemuxer m_demuxer;
    TaroAvDecoders m_decoders; // by stream index

    QList<AVStream *> m_videoList;
    std::unique_ptr<TaroVideoCodec> m_firstVideo;
    std::unique_ptr<TaroVideoCodec> m_chosenVideo;
    QList<AVStream *> m_audioList;
    std::unique_ptr<TaroAudioCodec> m_firstAudio;
    std::unique_ptr<TaroAudioCodec> m_chosenAudio;
    QList<AVStream *> m_subtitleList;
    std::unique_ptr<TaroSubtitleCodec> m_currentSubtitle;
    std::unique_ptr<TaroSubtitleCodec> m_chosenSubtitle;
    TaroAvSubtitleTrack *m_track = nullptr;
    bool m_ownsTrack = false;
    AVStream *m_preparedStream = nullptr; // the stream the track was last prepared for
    bool m_fontsCutLogged = false;
    // False once a seek passed over frames of the other kind on its way (a picture seek drops
    // the sound before it): a seek back to the same time then has to read them again.
    bool m_framesKept = true;
    // Set by noteFramesHandedOn; cleared by a seek that read anew and by close.
    bool m_framesHandedOn = false;

    TaroAvPicture m_currentPicture;
    TaroAvSamples m_currentSamples;
    QList<TaroAvPacket> m_requeue;
    bool m_drained = false;
    qint64 m_measuredDuration;

    int m_pixelFormat = -1;
    int m_width = 0;
    int m_height = 0;
    QStringList m_videoPreferences;
    int m_sampleFormat = -1;
    int m_channels = 0;
    QStringList m_audioPreferences;
    QStringList m_subtitlePreferences;
    QString m_textEncoding;

    std::vector<std::unique_ptr<TaroAvCodec>> m_tracks;
    bool m_tracksBuilt = false;
    std::vector<std::unique_ptr<TaroAvCodec>> m_attachments;
    bool m_attachmentsBuilt = false;
};

#endif // TAROAVINPUT_H
