#ifndef TAROSSFMEDIA_H
#define TAROSSFMEDIA_H

#include "media/taropiecemedia.h"
#include "media/tarossfmediadecoder.h"
#include "media/tarossfmediaencoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QList>

#include <memory>

class QXmlStreamWriter;
class TaroAvOutput;
class TaroSsfFragment;

// One serialised fragment held for the client.
struct TaroSsfFragmentEntry
{
    QByteArray data;
    qint64 start = 0;
    qint64 duration = 0;
    bool sent = false; // it, or a later one of its stream, went to the client
};

// One media file served to one client session as Smooth Streaming: H.264 and AAC cut into
// 8-second fragmented-MP4 fragments per stream by the session's own box writer; they stay in
// memory until the client has fetched them, and the encoder waits while more than four of a
// stream are unfetched. A transcoded stream none of whose fragments is asked for in the idle
// time is put aside (see TaroPieceMedia); the fragment asked next takes it up again at its
// chunk, with the times the manifest told.
class TaroSsfMedia : public TaroPieceMedia<TaroSsfMediaDecoder, TaroSsfMediaEncoder>
{
public:
    enum Stream { VideoStream = 0, AudioStream = 1 };

    using Timeline = TaroSsfTimeline;

    TaroSsfMedia(const QString &mediaPath, const QFileInfo &file);
    ~TaroSsfMedia() override;

    double play(double time) override;

    bool start(double time);
    QByteArray manifest();
    bool fragment(int stream, int bitRate, qint64 time, QByteArray &out, bool markSent);

    // The x264 option text for the settings, as configureEncoder hands it to the encoder.
    static QString videoOptions(const TaroMediaSettings &settings);
    // "00 00 00 01 SPS 00 00 00 01 PPS" of the last SPS and PPS in avcC or Annex B extradata;
    // empty when either is missing or an avcC entry runs past the end.
    static QByteArray videoPrivateData(const QByteArray &extradata);
    // Chunk count N and total duration D (100 ns) of a presentation of `seconds`.
    static qint64 presentationDuration(double seconds);
    static qint64 chunkCount(qint64 duration);

    // For the threads.
    TaroAvOutput *mediaOutput() { return output.get(); }
    double streamDuration() const { return m_inputDuration; }
    bool finishFragment(int stream, qint64 time, bool last);
    // The encoder thread has ended: no fragment comes any more, whether or not a trailer was
    // written; waiting requests answer at once.
    void endOfStream();
    // Copied ADTS audio: the AudioSpecificConfig its conversion produced.
    void setAudioPrivateData(const QByteArray &data);
    // How late the pictures are shown (100 ns), from the first video packet: the presentation
    // runs that much longer than the media.
    void setPictureDelay(qint64 delay);
    QList<TaroSsfFragment *> &openFragments(int stream);
    // The chunk the current run begins with: 0, or where a stream put aside was taken up.
    int firstChunk() const { return m_firstChunk; }
    // Seconds of the media's sound frames when they are all alike (0 when not): the stamps of
    // some containers are too coarse to place a sample, the count of frames is not.
    double soundFrameSeconds() const { return m_soundFrameSeconds; }
    // Under no lock, for the encoder thread: the stream's timeline so far.
    Timeline timeline();
    // For the encoder thread of a run that begins at the first chunk, once it knows them.
    void setTimeline(const Timeline &timeline);

    // No time: the end of the stream.
    static const qint64 kNoTime;

    qint64 streamCost() override;
    qint64 storedCost() override;

protected:
    void dropStream() override;
    void dropParkedPieces() override;
    bool startPipeline(double time);
    // Under mediaMutex, once the encoder is configured and the input sought: the open
    // fragments of a run that begins at `chunk`, and its threads.
    void startRun(int chunk);
    // Under mediaMutex, for a read of `time` of `stream`: takes the stream up again at that
    // chunk when it was put aside, or when it was taken up further on and this stream's reader
    // has not come to it yet. False when the budget refused it (wasReadRefused) or it failed.
    bool takeUpFor(int stream, qint64 time);
    // Under mediaMutex: starts the stream again at `chunk` of the manifest.
    bool resume(int chunk);
    bool configureEncoder(const TaroMediaSettings &s);
    bool storeFragment(int stream, TaroSsfFragment *fragment, bool last);
    TaroSsfFragmentEntry *waitFragment(int stream, qint64 time, bool markSent, bool waitForIt);
    void dropFragmentsBefore(int stream, qint64 time);
    void chunkList(
        int stream, QXmlStreamWriter &writer, qint64 count, qint64 chunkDuration, qint64 total);
    QList<TaroSsfFragmentEntry *> &storedFragments(int stream);
    int unsentCount(int stream) const; // under storeMutex

    std::unique_ptr<TaroAvOutput> output; // muxer and encoders, format "mp4"
    QBuffer muxBuffer; // the muxer's own header and trailer; never read
    QList<TaroSsfFragment *> openVideoFragments; // encoder thread only
    QList<TaroSsfFragment *> openAudioFragments; // encoder thread only
    QList<TaroSsfFragmentEntry *> storedVideoFragments; // guarded by storeMutex
    QList<TaroSsfFragmentEntry *> storedAudioFragments; // guarded by storeMutex
    QByteArray videoCodecPrivateData; // written at configuration, under mediaMutex
    QByteArray audioCodecPrivateData; // guarded by storeMutex
    qint64 pictureDelay = 0; // guarded by storeMutex
    // A request waits for a fragment not made yet; cleared by every store, after which it looks
    // again. Guarded by storeMutex.
    bool fragmentWanted = false;

private:
    double m_inputDuration = 0.0; // read at each start, before the threads run
    int m_mainStream = VideoStream; // the stream whose fragments decide a reuse
    double m_askedStart = 0.0; // the time the stream was started at; guarded by mediaMutex
    int m_firstChunk = 0; // written under mediaMutex before the threads start
    double m_soundFrameSeconds = 0.0; // as m_firstChunk
    Timeline m_timeline; // guarded by storeMutex
    // Per stream, a fragment was fetched since the run began; guarded by mediaMutex.
    bool m_fetched[2] = { false, false };
};

#endif // TAROSSFMEDIA_H
