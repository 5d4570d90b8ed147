#ifndef TARONETMEDIA_H
#define TARONETMEDIA_H

#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "av/taroavscaler.h"
#include "media/taromediaframe.h"
#include "media/taromediasettings.h"

#include <QFileInfo>
#include <QImage>
#include <QMetaType>
#include <QMutex>
#include <QSharedPointer>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class TaroAudioCodec;
class TaroAvInput;
class TaroHeapLease;
class TaroSubtitleOverlay;
class TaroSubtitleTrack;
class TaroVideoCodec;

// One streaming media session: one file transcoded or stream-copied for one client session.
// The session kinds add their decoder and encoder threads; those threads call the virtual
// operations without the mutex, everyone else goes through the locked operations, and every
// operation that touches the input from outside first waits for the threads.
class TaroNetMedia
{
public:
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
    // stream's ending thread (see releaseEndedStream).
    void takeHeapLease();
    void returnHeapLease();

private:
    Q_DISABLE_COPY(TaroNetMedia)

    const QString m_mediaPath;
    const QString m_filePath;
    int m_threadsAtRefresh = 0; // 0: no change asked for; the decoding thread only
    QMutex m_leaseMutex; // never held with another lock
    std::unique_ptr<TaroHeapLease> m_heapLease; // guarded by m_leaseMutex
};

typedef QSharedPointer<TaroNetMedia> TaroNetMediaPtr;
Q_DECLARE_METATYPE(TaroNetMediaPtr)

#endif // TARONETMEDIA_H
