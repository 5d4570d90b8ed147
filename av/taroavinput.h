#ifndef TAROAVINPUT_H
#define TAROAVINPUT_H

#include "av/taroaudiocodec.h"
#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavsamples.h"
#include "av/tarosubtitlecodec.h"
#include "av/tarovideocodec.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVInputFormat;
struct AVPacket;
struct AVStream;
class TaroAvSubtitleTrack;

// The demuxer and decoder front of one media source: opens it, chooses one video, audio and
// subtitle stream by language preference, reads, decodes and seeks. No thread and no lock of its
// own: one owner drives it at a time.
class TaroAvInput
{
public:
    enum State { Closed = 0, Opening = -1, Open = 1, Decoding = 2 };
    enum SeekMode { SeekPacket = 0, SeekFrame = 1, SeekFrameToo = 2, SeekAligned = 3 };

    TaroAvInput(const QUrl &source, const QString &formatName = QString());
    virtual ~TaroAvInput();

    int state() const { return m_state; }
    void setVideoFormat(const QString &pixelFormat, int width, int height);
    void setAudioFormat(const QString &sampleFormat, int channels);
    void setStreamPreferences(
        const QStringList &video, const QStringList &audio, const QStringList &subtitle);
    void setSubtitleTrack(TaroAvSubtitleTrack *track, bool owned);

    bool open();
    bool openDecoders();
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
    bool seek(double seconds, int mode);
    void flushDecoders();
    double position() const;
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

    struct StreamOrder;

    void buildLists();
    QList<AVStream *> listVideo() const;
    QList<AVStream *> listAudio() const;
    QList<AVStream *> listSubtitles() const;
    void sortList(QList<AVStream *> &list) const;
    bool areAlternates(const AVStream *a, const AVStream *b) const;
    int score(const AVStream *stream, const QStringList &preferences, int preferredCodec) const;
    AVStream *chooseStream(
        QList<AVStream *> &list, const QStringList &preferences, int preferredCodec) const;
    bool selectStream(int kind, TaroAvCodec *codec);
    void keepOnlyAlternatesOf(QList<AVStream *> &list, AVStream *selected) const;

    AVCodecContext *openDecoder(AVStream *stream, bool audio);
    AVCodecContext *decoderFor(const AVStream *stream) const;
    void bindDecoders();
    void closeDecoders();
    int decodeVideo(AVStream *stream, const AVPacket *packet);
    int decodeAudio(AVStream *stream, const AVPacket *packet);
    void queuePicture(AVStream *stream, AVCodecContext *decoder, AVFrame *frame);
    bool queueSamples(AVStream *stream, AVFrame *frame, qint64 *running);
    bool drainDecoders();
    int decodeSubtitle(const TaroAvPacket &packet);
    void prepareSubtitleTrack();
    void alignAfterSeek(double seconds);
    qint64 startTime() const;
    qint64 toMicroseconds(qint64 stamp, const AVStream *stream) const;
    void clearEndOfFile();

    QUrl m_source;
    int m_state = Closed;
    const AVInputFormat *m_inputFormat = nullptr;
    AVFormatContext *m_context = nullptr;
    AVIOContext *m_fileIo = nullptr; // our own I/O context over a local file, or null

    QList<AVStream *> m_videoList;
    std::unique_ptr<TaroVideoCodec> m_firstVideo;
    std::unique_ptr<TaroVideoCodec> m_chosenVideo;
    qint64 m_nextVideoPts;
    QList<AVStream *> m_audioList;
    std::unique_ptr<TaroAudioCodec> m_firstAudio;
    std::unique_ptr<TaroAudioCodec> m_chosenAudio;
    qint64 m_nextAudioPts;
    QList<AVStream *> m_subtitleList;
    std::unique_ptr<TaroSubtitleCodec> m_currentSubtitle;
    std::unique_ptr<TaroSubtitleCodec> m_chosenSubtitle;
    TaroAvSubtitleTrack *m_track = nullptr;
    bool m_ownsTrack = false;
    AVStream *m_preparedStream = nullptr; // the stream the track was last prepared for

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

    QHash<int, AVCodecContext *> m_decoders; // by stream index, owned
    std::vector<std::unique_ptr<TaroAvCodec>> m_tracks;
    bool m_tracksBuilt = false;
    std::vector<std::unique_ptr<TaroAvCodec>> m_attachments;
    bool m_attachmentsBuilt = false;
};

#endif // TAROAVINPUT_H
