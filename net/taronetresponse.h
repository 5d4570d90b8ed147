#ifndef TARONETRESPONSE_H
#define TARONETRESPONSE_H

#include "net/taronetoutputstream.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>

class TaroNetRequest;

// The response under construction for one request: status, ordered headers (names compared
// without case; "x-taro-" ones are internal and never sent), the head written on first use,
// then the body through a TaroNetOutputStream. Used by the runner's thread; abort() may come
// from any thread.
class TaroNetResponse
{
public:
    TaroNetResponse();
    virtual ~TaroNetResponse();

    bool open(QIODevice *socket, bool keepAlive);
    // How long the body's writes wait for a client that takes nothing; set before the head.
    void setStallTimeout(int msecs);
    // Before the head is written: false when the connection will close after this answer
    // whatever the request asked; the head then says "Connection: close".
    void setKeepAlive(bool keepAlive);
    // The request's keep-alive decision before the head is written, the final one after.
    bool keepAlive() const;
    void setVersion(const QByteArray &version);
    QByteArray version() const;
    void setStatus(int code, const QByteArray &reason);
    int status(QByteArray *reason = nullptr) const;

    QByteArray header(const QByteArray &name) const;
    // An empty value removes the header; a name or value holding CR, LF or NUL is refused,
    // so nothing taken from a request can add lines to the head.
    void setHeader(const QByteArray &name, const QByteArray &value);
    void setHeader(const QByteArray &name, const char *value, int length = -1);
    void setHeader(const QByteArray &name, const QString &value);
    void setHeader(const QByteArray &name, int value);
    void setHeader(const QByteArray &name, qint64 value); // lengths and offsets past 2 GiB
    void setHeader(const QByteArray &name, const QDateTime &value);

    // "100 Continue" to an HTTP/1.1 client, only while nothing of the answer has gone out;
    // true when sent.
    bool sendContinue();
    // The client has ended its sending: the socket closes once it reads that end, with what
    // it holds unsent, so the answer is sent whole before finish() returns. Requests it sent
    // before are still answered.
    void setClientSendingEnded();
    // Writes the head on the first call; null while no connection is bound. An HTTP/1.0 answer
    // keeps its connection only when its caller set "Connection: keep-alive", the request asked
    // for it and the body has a length; only then is that header sent.
    TaroNetOutputStream *outputStream();
    bool write(const char *data, int length = -1);
    bool write(const QByteArray &data);
    bool write(const QString &text);
    void finish();
    // The head went out and the body ended.
    bool isFinished() const;
    bool isAborted() const;
    void abort();
    // How long the body's current write has waited for the client to take any byte; 0 when
    // none waits. Callable from another thread, as abort() is.
    qint64 stalledFor() const;

    // A date as headers carry it: C locale, UTC, "ddd, dd MMM yyyy hh:mm:ss 'GMT'".
    static QByteArray httpDate(const QDateTime &value);

private:
    std::atomic<TaroNetOutputStream *> m_stream { nullptr }; // read by abort() from any thread
    QIODevice *m_socket = nullptr;
    QByteArray m_version;
    int m_status = 200;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    bool m_keepAlive = false;
    bool m_clientSendingEnded = false;
    int m_stallTimeout = TaroNetOutputStream::kStallTimeout;
    std::atomic<bool> m_aborted { false };
};

// Internal header a handler sets on a request it turned away as not from its client: the
// connection's end is then no concern of the handler, which is not told through abort().
extern const char kUnboundResponseHeader[]; // "x-taro-unbound"

// Writes a whole body with its type and length, gzip-compressed when allowed, larger than
// 1535 bytes and accepted by the client. True when every byte was accepted.
bool sendContent(TaroNetRequest *request, TaroNetResponse *response, const QByteArray &body,
    const QString &contentType, bool allowGzip);

#endif // TARONETRESPONSE_H
