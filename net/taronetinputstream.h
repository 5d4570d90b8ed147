#ifndef TARONETINPUTSTREAM_H
#define TARONETINPUTSTREAM_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>

#include <atomic>

// One request body read from the connection: a declared length, or the chunked coding with
// trailer lines. Lives on the connection's thread; abort() may come from any thread.
class TaroNetInputStream : public QIODevice
{
    Q_OBJECT
public:
    // Receives the trailer lines of a chunked body (the request stores them as headers).
    class TrailerParser
    {
    public:
        virtual ~TrailerParser();
        virtual void parseTrailer(const QByteArray &line) = 0;
    };

    // Longest chunk-size or trailer line accepted, its CR included.
    static const int kMaxLineLength = 1024;

    TaroNetInputStream(
        QIODevice *socket, qint64 length, bool chunked, bool keepAlive, TrailerParser *parser);
    ~TaroNetInputStream() override;

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    bool canReadLine() const override;
    bool atEnd() const override;
    bool waitForReadyRead(int msecs) override;
    // Drains what is left of the body, then closes the device.
    void close() override;

    // The whole body must have arrived within `msecs` from now, however its bytes trickle in;
    // past it reads and waits fail, and the stream ends aborted and timed out.
    void setTimeout(int msecs);
    bool isAborted() const;
    // The body did not arrive whole before its deadline.
    bool hasTimedOut() const;
    bool keepAlive() const;
    // How the body is framed: chunked, or a declared length (-1 for none).
    bool isChunked() const { return m_chunked; }
    qint64 declaredLength() const { return m_length; }

Q_SIGNALS:
    void disconnected();
    void trailerRead(const QByteArray &line);

public Q_SLOTS:
    void abort();
    void onSocketError(QAbstractSocket::SocketError err);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    enum ChunkState {
        SizeLine = 0,
        SizeLineCr = 1,
        ChunkData = 2,
        TrailerStart = 3,
        TrailerEnded = 4,
        TrailerContinuation = 5,
        TrailerLine = 6,
        TrailerCr = 7,
        Complete = 8,
    };

    qint64 readChunked(char *data, qint64 maxSize);
    int readSizeLine();
    int readChunkEnd();
    int readTrailers();
    int fail(const QString &message);
    // True once the deadline has passed while the body is not whole: the stream is aborted.
    bool deadlinePassed();
    bool isComplete() const;
    bool appendToLine(char c);
    void noticeAbort();

    QByteArray m_line;
    QIODevice *m_socket;
    TrailerParser *m_parser;
    qint64 m_bytesRead = 0;
    qint64 m_length;
    bool m_chunked;
    int m_state = SizeLine;
    qint64 m_chunkBytesRead = 0;
    qint64 m_chunkSize = 0;
    int m_chunkEndRead = 0; // bytes of the CR LF after a chunk's data consumed so far
    bool m_keepAlive;
    QDeadlineTimer m_deadline { QDeadlineTimer::Forever };
    bool m_timedOut = false;
    std::atomic<int> m_aborted { 0 }; // written from the loop thread by abort()
};

#endif // TARONETINPUTSTREAM_H
