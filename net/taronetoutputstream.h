#ifndef TARONETOUTPUTSTREAM_H
#define TARONETOUTPUTSTREAM_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QIODevice>

#include <atomic>

// One response body written to the connection: a declared length, chunks of 2048 bytes, or a
// body collected up to 524288 bytes and sent behind a computed length when it ends. Lives on
// the connection's thread; abort() may come from any thread.
class TaroNetOutputStream : public QIODevice
{
    Q_OBJECT
public:
    static const int kChunkSize = 2048;
    static const int kMaxCollected = 524288;
    // A client that takes no byte of its answer for this long is gone or does not mean to
    // read: its connection is cut so that it holds no thread.
    static const int kStallTimeout = 30000;

    // A collected body (not chunked, no length) holds back `pendingHead` (the status line and
    // headers) too, so an overflowing body can still be answered with a clean error.
    TaroNetOutputStream(QIODevice *socket, qint64 length, bool chunked, bool keepAlive,
        bool nullDevice, const QByteArray &pendingHead = QByteArray());
    ~TaroNetOutputStream() override;

    void setStallTimeout(int msecs);

    bool isSequential() const override;
    qint64 bytesToWrite() const override;
    bool waitForBytesWritten(int msecs) override;
    // Ends the body; without keep-alive also closes the connection.
    void close() override;

    bool isAborted() const;
    bool keepAlive() const;
    // A collected body's head still waits: nothing of the answer has gone out.
    bool holdsHead() const;
    // The client sends nothing more: close() sends all of the answer before it returns, even
    // on a kept connection, as reading that end closes the socket with the rest unsent.
    void sendAllOnClose();
    bool isNullDevice() const;
    // A collected body outgrew its bound: the body is not sent and the answer becomes an error.
    bool hasOverflowed() const;
    // How long a write has waited now for the client to take any byte; 0 while none waits.
    // Read from any thread.
    qint64 stalledFor() const;

Q_SIGNALS:
    void disconnected();

public Q_SLOTS:
    void abort();
    void onSocketError(QAbstractSocket::SocketError err);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    qint64 writeToSocket(const char *data, qint64 size);
    void writeChunk(const char *data, qint64 size);
    // Waits until at most `target` bytes are left to send; false when the connection ended or
    // its client stalled.
    bool drain(qint64 target);
    void noticeAbort();

    QIODevice *m_socket;
    QAbstractSocket *m_tcp; // m_socket when it is a socket, else null
    QByteArray m_chunkBuffer;
    qint64 m_bytesWritten = 0;
    bool m_chunked;
    qint64 m_length;
    bool m_keepAlive;
    bool m_nullDevice;
    bool m_collected;
    bool m_overflowed = false;
    bool m_sendAll = false;
    int m_stallTimeout = kStallTimeout;
    qint64 m_bytesCounted = 0;
    QByteArray m_collectedBody;
    QByteArray m_pendingHead;
    std::atomic<int> m_aborted { 0 }; // written from the loop thread by abort()
    // Monotonic time (ms) of the last byte the client took while a write waits; 0 while none
    // waits. Read by the loop thread.
    std::atomic<qint64> m_waitingSince { 0 };
};

#endif // TARONETOUTPUTSTREAM_H
