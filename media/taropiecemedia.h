#ifndef TAROPIECEMEDIA_H
#define TAROPIECEMEDIA_H

#include "core/tarologger.h"
#include "media/taronetmedia.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <memory>

// A media served as the pieces one running stream is cut into (HLS segments, Smooth Streaming
// fragments), kept in memory until the client has fetched them. A decoder thread feeds an
// encoder thread, which stores the pieces and waits while the client lags too far behind;
// requests wait for the piece they ask for. `Decoder` and `Encoder` are the kind's QThreads,
// made from the media; the decoder ends on stop(), the encoder on requestStop().
template <class Decoder, class Encoder> class TaroPieceMedia : public TaroNetMedia
{
public:
    void stop() override
    {
        {
            QMutexLocker storeLocker(&storeMutex);
            stopped = true;
            pieceStored.wakeAll();
            pieceReleased.wakeAll();
        }
        if (encoder)
            encoder->requestStop();
        if (decoder)
            decoder->stop();
    }

    void wait() override
    {
        stop();
        if (encoder)
            encoder->QThread::wait();
        if (decoder)
            decoder->QThread::wait();
        encoder.reset();
        decoder.reset();
        dropStream();
        returnHeapLease();
    }

    // Long waits of the frame queue and of the pieces; tests shorten them.
    void setWaitTimes(int frameQueueMs, int pieceMs)
    {
        m_frameWaitMs = frameQueueMs;
        m_pieceWaitMs = pieceMs;
    }
    int frameWaitMs() const { return m_frameWaitMs; }

    // State read by the threads.
    Decoder *decoderThread() { return decoder.get(); }
    double streamStartTime() const { return startTime; }
    int queueLimit() const { return frameQueueLimit; }
    bool isStopped() const { return stopped; }
    bool isFinished() const { return finished; }
    const TaroMediaSettings &mediaSettings() const { return settings; }
    TaroAvInput *mediaInput() { return input.get(); }

    // For the encoder thread as it ends: the stream is made, its decoder thread is ended and
    // what only making it needed goes back; the pieces stay served.
    void endStream()
    {
        // A decoder thread still reading (the encoder ended on a failure) is ended first.
        if (decoder) {
            decoder->stop();
            decoder->QThread::wait();
        }
        releaseEndedStream();
    }

    // For the encoder's thread as it ends: what the stream needs no more goes back; a stream
    // put aside for want of a reader gives back all it holds.
    void endRun()
    {
        endStream();
        if (!m_parked)
            return;
        {
            QMutexLocker storeLocker(&storeMutex);
            dropParkedPieces();
            pieceStored.wakeAll();
        }
        // Nothing of it stays: the decoders went with endStream, the pieces now.
        returnHeapLease();
    }

    // A stream none of whose pieces is asked for this long (ms) is put aside: its threads
    // end and its reservation goes back. A read takes it up again where its reader is, so long
    // as the budget has room. Tests shorten it.
    void setIdleTime(int milliseconds) { m_idleMs = milliseconds; }
    // Put aside and not taken up again yet.
    bool isParked() const { return m_parked; }
    // The last read needed the stream taken up again, and the budget had no room for it.
    bool wasReadRefused() const { return m_readRefused; }

protected:
    // `logTag` and `pieceName` ("segment", "fragment") name the kind in its log records.
    TaroPieceMedia(const QString &mediaPath, const QFileInfo &file, const QByteArray &logTag,
        const char *pieceName, int frameWaitMs, int pieceWaitMs)
        : TaroNetMedia(mediaPath, file)
        , m_tag(logTag)
        , m_pieceName(pieceName)
        , m_frameWaitMs(frameWaitMs)
        , m_pieceWaitMs(pieceWaitMs)
    {
    }

    // A running stream is kept for a start less than this far (seconds) from it.
    static constexpr double kKeepTolerance = 1.0;

    // Frames the decoder may queue ahead of the encoder: half as many from this video rate on,
    // whose pictures are bigger.
    static int frameQueueLimitFor(int videoBitRate)
    {
        return videoBitRate < kShortQueueRate ? kLongFrameQueue : kShortFrameQueue;
    }

    // After the threads ended: the kind lets go of the stream's pieces and of its output.
    virtual void dropStream() = 0;

    // Under mediaMutex, as a stream starts: makes and starts the threads it lacks.
    template <class Media> void startThreads(Media *media)
    {
        takeHeapLease();
        if (!decoder) {
            decoder.reset(new Decoder(media));
            decoder->start();
        }
        if (!encoder) {
            encoder.reset(new Encoder(media));
            encoder->start();
        }
    }

    // Under storeMutex, for the encoder thread once the piece it stored leaves the client too
    // far behind: waits for a fetch to make room. False, logged, when none came in time: the
    // client is taken as lost.
    bool waitForRoom()
    {
        if (stopped || pieceReleased.wait(&storeMutex, QDeadlineTimer(m_pieceWaitMs)))
            return true;
        taroLog(m_tag, TaroLogVerbose,
            QStringLiteral("%1 buffer overflow and time out, client lost, close now")
                .arg(QLatin1String(m_pieceName)));
        return false;
    }

    // Under storeMutex, for the encoder thread once the piece it stored leaves the client too
    // far behind: waits for a fetch to make room. False once none came for the idle time; the
    // stream is then put aside, and the kind stores nothing more (see isParked).
    bool waitForReader()
    {
        for (;;) {
            if (stopped)
                return true;
            if (m_waitingReaders > 0)
                m_sinceRead.start();
            const qint64 left = m_idleMs - m_sinceRead.elapsed();
            if (left <= 0) {
                m_parked = true;
                taroLog(m_tag, TaroLogVerbose,
                    QStringLiteral("no %1 of '%2' asked for in %3 s: the stream is put aside "
                                   "until one is")
                        .arg(QLatin1String(m_pieceName), mediaPath())
                        .arg(m_idleMs / 1000.0));
                return false;
            }
            if (left > m_pieceWaitMs)
                return waitForRoom();
            if (pieceReleased.wait(&storeMutex, QDeadlineTimer(left)))
                return true;
        }
    }

    // Under storeMutex: no piece asked for, nor a reader waiting, for the idle time. An encoder
    // slower than the idle time (a busy machine) may never fill its store, yet is unread.
    bool idleTimeUp()
    {
        if (m_waitingReaders > 0)
            m_sinceRead.start();
        return m_sinceRead.elapsed() >= m_idleMs;
    }

    // Under storeMutex, for the encoder's thread once the stream is put aside: the kind lets
    // go of its stored pieces.
    virtual void dropParkedPieces() = 0;

    // Under mediaMutex, as a read of the stream begins: it counts as read now, and nothing
    // refused it yet.
    void beginRead()
    {
        noteRead();
        m_readRefused = false;
    }
    // Under mediaMutex, for a read that waits for its piece: the stream counts as read while
    // it waits, and after.
    template <class Wait> auto whileReading(Wait waitForIt) -> decltype(waitForIt())
    {
        ++m_waitingReaders;
        const auto found = waitForIt();
        --m_waitingReaders;
        noteRead();
        return found;
    }
    // Under mediaMutex, for a read that takes a stream put aside up again: ends what is left
    // of its threads and asks the budget again. False, with wasReadRefused() telling, when the
    // budget has no room now.
    bool admitTakeUp()
    {
        if (decoder || encoder)
            wait();
        if (admitStream())
            return true;
        m_readRefused = true;
        return false;
    }
    // Under storeMutex, as a stream starts or is taken up: read from now on.
    void startReading()
    {
        m_parked = false;
        m_readRefused = false;
        m_sinceRead.start();
    }
    void logTakenUp(int piece, double time)
    {
        taroLog(m_tag, TaroLogVerbose,
            QStringLiteral("stream of '%1' taken up again at %2 %3 (%4 s)")
                .arg(mediaPath(), QLatin1String(m_pieceName))
                .arg(piece)
                .arg(time));
    }

    // For a request: the piece `find` gives under storeMutex, looked for again whenever one is
    // stored, the stream ends or a wait times out, for as long as `worthWaiting` holds; null
    // when it stops holding or streaming stops.
    template <class Find, class WorthWaiting>
    auto waitForPiece(Find find, WorthWaiting worthWaiting) -> decltype(find())
    {
        if (stopped)
            return nullptr;
        QMutexLocker storeLocker(&storeMutex);
        for (;;) {
            if (stopped)
                return nullptr;
            if (const auto piece = find())
                return piece;
            if (!worthWaiting())
                return nullptr;
            pieceStored.wait(&storeMutex, QDeadlineTimer(m_pieceWaitMs));
        }
    }
    int pieceWaitMs() const { return m_pieceWaitMs; }

    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<Encoder> encoder;
    QMutex storeMutex; // guards the kind's stored pieces; taken after mediaMutex
    // Woken when a piece is stored, when the stream ends and when streaming stops.
    QWaitCondition pieceStored;
    // Woken when fetched pieces were dropped and when streaming stops.
    QWaitCondition pieceReleased;
    double startTime = 0.0;
    int frameQueueLimit = kLongFrameQueue;
    std::atomic<bool> stopped { false }; // written under storeMutex
    std::atomic<bool> finished { false }; // written under storeMutex

private:
    static constexpr int kShortQueueRate = 1500000;
    static constexpr int kLongFrameQueue = 200;
    static constexpr int kShortFrameQueue = 100;

    // Under mediaMutex: a read since the last start.
    void noteRead()
    {
        QMutexLocker storeLocker(&storeMutex);
        m_sinceRead.start();
    }

    const QByteArray m_tag;
    const char *const m_pieceName;
    int m_frameWaitMs;
    int m_pieceWaitMs;
    // Idle for streams: a player that paused keeps its place for a while, one that left gives
    // it back within a minute.
    static constexpr int kIdleMs = 50000;
    std::atomic<int> m_idleMs { kIdleMs };
    QElapsedTimer m_sinceRead; // guarded by storeMutex
    std::atomic<bool> m_parked { false }; // written under storeMutex
    std::atomic<bool> m_readRefused { false };
    // Requests waiting for a piece of the stream: it is being read.
    std::atomic<int> m_waitingReaders { 0 };
};

#endif // TAROPIECEMEDIA_H
