#ifndef TARONETMEDIA_H
#define TARONETMEDIA_H

#include "av/taroavpacket.h"
#include "core/taroreleaser.h"
#include "av/taroavpicture.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "av/taroavscaler.h"
#include "media/taromediabudget.h"
#include "media/taromediaframe.h"
#include "media/taromediasettings.h"

#include <QFileInfo>
#include <QImage>
#include <QMetaType>
#include <QMutex>
#include <QSharedPointer>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

struct AVPacket;
class TaroAudioCodec;
class TaroAvInput;
struct AVCodecParameters;
class TaroAvPictureGate;
class TaroHeapLease;
class TaroSubtitleOverlay;
class TaroSubtitleTrack;
class TaroVideoCodec;

// One streaming media session: one file transcoded or stream-copied for one client session.
// The session kinds add their decoder and encoder threads; those threads call the virtual
// operations without the mutex, everyone else goes through the locked operations, and every
// operation that touches the input from outside first waits for the threads. A stream starts
// only once the memory budget of the process's streams took what it may hold at most.
class TaroNetMedia
{
public:
    // The pictures x264 looks ahead when memory is short, as its "veryfast" preset does (the
    // "faster" the kinds ask looks 20 ahead): each one less holds a picture and its
    // quarter-size copies less, a seventh of a 1080p encoder for the ten, for a slightly
    // coarser rate control.
    static constexpr int kShortLookAhead = 10;

    TaroNetMedia(const QString &mediaPath, const QFileInfo &file);
    virtual ~TaroNetMedia();

    virtual QString title();
    virtual double position();
    virtual double duration(bool exact);
    virtual int matchBandwidth(int bandwidth);
    virtual bool selectSettings(int screenWidth, int screenHeight, int bandwidth,
        const QVariantMap &options, TaroMediaSettings &out);
    virtual bool setup(int screenWidth, int screenHeight, const QString &audioLanguage,
        const QStringList &subtitleLanguages, int bandwidth, const QVariantMap &options,
        TaroMediaSettings *out);
    virtual bool setSubtitleStyle(
        const QString &fontFamily, double scale, const QString &textEncoding, bool uniform);
    virtual bool setFlags(int flags);
    virtual QImage thumbnail(double time, bool keyFrameOnly);
    virtual double play(double time);
    // Asks the session's threads to end, without waiting.
    virtual void stop() = 0;
    // Blocks until the session's threads have ended and releases them.
    virtual void wait() = 0;
    virtual void closeInput();
    virtual bool seek(double time);
    // A TaroAvInput::FrameKind: a copied packet counts as the kind of its stream.
    virtual int readFrame(TaroAvPicture *picture, TaroAvSamples *samples, TaroAvPacket *packet);
    // One read for a session's decoder thread: the converted picture or samples, or the packet
    // where the settings copy that stream. kind gets readFrame's TaroAvInput::FrameKind; the
    // frame is the end marker when the read gave nothing to queue.
    TaroMediaFrame readQueueFrame(bool withVideo, bool withAudio, int *kind);
    virtual void setupSubtitles();
    virtual bool fillSilence(TaroAvSamples &samples);
    virtual TaroAvPicture convertVideo(const TaroAvPicture &picture);
    virtual TaroAvSamples convertAudio(const TaroAvSamples &samples);

    // The video decoders go on with `threads` threads from the next picture that needs no
    // earlier one. The decoding thread only.
    void changeDecoderThreadsAtRefresh(int threads) { m_threadsAtRefresh = threads; }

    // The most a stream set up as now may hold while it is made, in bytes: its decoders at the
    // largest pictures they take, the conversion, the frame queue, and the kind's encoders and
    // pieces. The session kinds add theirs. Under the mutex, once set up.
    virtual qint64 streamCost();
    // The most an ended stream still holds for its client (the pieces it keeps to be fetched).
    // Under the mutex, once set up.
    virtual qint64 storedCost();
    // streamCost() with the encoder's short look-ahead. Under the mutex, once set up.
    qint64 shortLookAheadCost();
    // streamCost() with the encoder looking the short or the usual way ahead. Under the mutex,
    // once set up.
    qint64 costLookingAhead(bool shortLookAhead);
    // Whether the next start sets up its encoder anew, so it may look ahead otherwise than the
    // last; not while the kind keeps an open encoder. Under the mutex.
    virtual bool mayChangeLookAhead() { return true; }
    // The budget's answer (TaroMediaBudget::Answer) to a stream set up as now, reserving
    // nothing: a command tells its client at once. With `logRefusal` a refusal is logged as a
    // refused start is.
    // A stream that would leave no room for another with the short look-ahead is let in with
    // the short one itself; `cost` gets what it would reserve then.
    int lockedAdmission(bool logRefusal = false, qint64 *cost = nullptr);
    // The budget's answer to the last start of a stream; Admitted when none was refused.
    int startAnswer() const { return m_startAnswer.load(); }
    // What the session holds of the budget now.
    qint64 reservedBytes();
    // The budget the session's streams reserve from; the process's shared one unless a test
    // gives its own. Before the first start.
    void setMemoryBudget(TaroMediaBudget *budget) { m_budget = budget; }

    // Why the last readFrame gave nothing: empty at the end of the input, else what failed.
    QString readFailure() const { return lastReadFailure; }

    QString mediaPath() const { return m_mediaPath; }
    QString filePath() const { return m_filePath; }

    QString lockedTitle();
    double lockedPosition();
    double lockedDuration();
    bool hasVideo();
    bool lockedSetup(int screenWidth, int screenHeight, const QString &audioLanguage,
        const QStringList &subtitleLanguages, int bandwidth, const QVariantMap &options,
        TaroMediaSettings *out);
    bool lockedSetSubtitleStyle(
        const QString &fontFamily, double scale, const QString &textEncoding, bool uniform);
    bool lockedSetFlags(int flags);
    double lockedPlay(double time);
    QImage lockedThumbnail(double time, bool keyFrameOnly);
    void shutdown();
    void close();

    // Shares a media made with new. Its end waits for its threads: when the last holder lets
    // go on the main thread (a lapsed session's, a queued event's), the end is left to the
    // process's releaser (TaroReleaser).
    template <class Media> static QSharedPointer<Media> share(Media *media)
    {
        return QSharedPointer<Media>(media, [](Media *ended) {
            TaroReleaser::release([ended] { delete ended; });
        });
    }

    // For the thread that ends a stream by itself, once the stream's other threads ended: gives
    // back what only making the stream needed (the input's decoders and the pictures they hold,
    // the scaler's context, the heap lease) and keeps what is still served. The input stays
    // open; the next start opens the decoders again. Called without the mutex: every outside
    // operation that touches the input first waits for the threads, this one included.
    void releaseEndedStream();

    static bool canCopyVideo(TaroAvInput *input, const TaroVideoCodec *codec, int flags);
    static bool canCopyAudio(TaroAvInput *input, const TaroAudioCodec *codec, int flags);

protected:
    QMutex mediaMutex;
    std::unique_ptr<TaroAvInput> input;
    TaroMediaSettings settings; // written by setup; read by the session's threads while they run
    QVariantMap options;
    QString audioLanguage;
    QStringList subtitleLanguages;
    int flags = 0;
    double lastVideoTime;
    // The kind of the frame a seek stopped at, which the input holds as its current one and
    // readFrame hands out first; NoFrame when none waits.
    int seekFrame = 0;
    QString lastReadFailure; // written by readFrame, read by the same thread
    TaroAvScaler scaler;
    TaroAvResampler resampler;
    std::unique_ptr<TaroSubtitleOverlay> subtitleOverlay;
    std::unique_ptr<TaroSubtitleTrack> subtitleTrack;

    // The heap lease of a running stream: taken at its start, given back by wait or by the
    // stream's ending thread (see releaseEndedStream), with the stream's share of the budget.
    void takeHeapLease();
    void returnHeapLease();
    // Under the mutex, as a stream starts and before it opens its encoders: the budget takes
    // streamCost() in place of what the session held. False, logged, when refused; the answer
    // stays for startAnswer().
    bool admitStream();
    // What a start as set up now costs with its encoder's usual and its short look-ahead (the
    // same when the kind keeps its encoder); whether the start may change the look-ahead.
    bool startCosts(qint64 *usual, qint64 *shortCost);
    // The budget's answer to a start of `usual` or `shortCost` bytes, and in `chosen` which:
    // `ask` is the budget's reserve or check. Under m_leaseMutex.
    TaroMediaBudget::Answer answerStart(qint64 usual, qint64 shortCost,
        const std::function<TaroMediaBudget::Answer(qint64)> &ask, qint64 *chosen);
    // Logs the budget's refusal of a stream of `cost` bytes.
    void logAdmission(int answer, qint64 cost);

    // Parts of streamCost() the kinds share.
    // The decoder threads a stream may use; the kinds that change them say so.
    virtual int plannedDecoderThreads();
    // A converted picture of the output size.
    qint64 outputPictureBytes() const;
    // The references a decoder of the stream keeps at most: what its level allows at its size.
    static int referencePictures(const AVCodecParameters *codec);
    // A decoded picture of the stream at the size it opened with.
    static qint64 decodedPictureBytes(const AVCodecParameters *codec);
    // An x264 encoder of width x height at `bitRate`, with the threads `requestedThreads`
    // (0: the default) give it on this machine, looking its usual or its short way ahead.
    static qint64 encoderBytes(
        int width, int height, qint64 bitRate, int requestedThreads, bool shortLookAhead);
    // The option that gives `settings`' encoder the short look-ahead; empty when it keeps
    // the preset's.
    static QString lookAheadOption(const TaroMediaSettings &settings);
    // `seconds` of a stream of `bitRate` bit/s, with room for a busier scene and the
    // container's own bytes.
    static qint64 streamBytes(qint64 bitRate, double seconds);
    // The bit rate of the video as it leaves: the encoder's, or the source's when copied.
    qint64 videoLeavingRate(qint64 encodedRate);

private:
    Q_DISABLE_COPY(TaroNetMedia)

    const QString m_mediaPath;
    const QString m_filePath;
    int m_threadsAtRefresh = 0; // 0: no change asked for; the decoding thread only
    // Gives back the heap lease and the stream's share of the budget, but with `keepStored`
    // what the ended stream still holds.
    void releaseStream(bool keepStored);
    // A copied video packet within the picture size its stream was opened with; the first of a
    // run that is not is logged.
    bool admitsCopy(const AVPacket *packet);

    // Of the copied video streams, by stream index; the decoding thread only, or the mutex's
    // holder once the threads ended.
    std::map<int, std::unique_ptr<TaroAvPictureGate>> m_copyGates;
    bool m_copySkipping = false; // as m_copyGates

    QMutex m_leaseMutex; // takes only the budget's lock inside
    std::unique_ptr<TaroHeapLease> m_heapLease; // guarded by m_leaseMutex
    TaroMediaBudget *m_budget; // set before the first start
    qint64 m_reservedBytes = 0; // guarded by m_leaseMutex
    qint64 m_storedBytes = 0; // of the stream admitted last; guarded by m_leaseMutex
    // Whom the reservation is counted for (TaroOwnerScope): the owner of the request that
    // started the stream while it held nothing; guarded by m_leaseMutex.
    QString m_owner;
    std::atomic<int> m_startAnswer { TaroMediaBudget::Admitted };
};

typedef QSharedPointer<TaroNetMedia> TaroNetMediaPtr;
Q_DECLARE_METATYPE(TaroNetMediaPtr)

#endif // TARONETMEDIA_H
