#ifndef TARONETREQUEST_H
#define TARONETREQUEST_H

#include "net/taronetinputstream.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <atomic>

// One HTTP/1.1 or RTSP/1.0 request read from a connection: request line, headers under
// lower-case names, URL with query items, and the body as a stream. Used by the runner's
// thread; abort() may come from any thread.
class TaroNetRequest : public TaroNetInputStream::TrailerParser
{
public:
    // Longest head line accepted, its CR included; most header lines in one head.
    static const int kMaxLineLength = 1024;
    static const int kMaxHeaderLines = 100;
    // Longest a whole head may take to arrive, however slowly its bytes trickle in.
    static const int kHeadTimeout = 30000;
    // Longest a whole body may take from the end of its head: a command's body is a few
    // kilobytes sent at once, and a pool thread waits for it meanwhile.
    static const int kBodyTimeout = 30000;

    TaroNetRequest();
    ~TaroNetRequest() override;

    void parseTrailer(const QByteArray &line) override;

    // Binds the connection and reads the head; false when it cannot be read or parsed.
    bool open(QIODevice *socket);
    // The head's deadline for open(), in milliseconds from its start.
    void setHeadTimeout(int msecs);
    // The body's deadline, in milliseconds from the end of the head; set before open().
    void setBodyTimeout(int msecs);

    QByteArray method() const;
    QByteArray version() const;
    QUrl url() const;
    QHostAddress peerAddress() const;
    // The address of this side of the connection, the one the client reached.
    QHostAddress localAddress() const;
    QByteArray header(const QByteArray &name) const;
    QString headerString(const QByteArray &name) const;
    int headerInt(const QByteArray &name, int defaultValue) const;
    QString queryItem(const QString &name) const;
    int queryInt(const QString &name, int defaultValue) const;
    double queryDouble(const QString &name, double defaultValue) const;

    TaroNetInputStream *inputStream() const;
    bool keepAlive() const;
    bool isAborted() const;
    // The head broke the syntax or a bound (as opposed to a lost or aborted connection):
    // the client is owed a "400 Bad Request".
    bool isBadRequest() const;
    // The body is sent in a transfer coding this server does not implement: the client is owed
    // a "501 Not Implemented", and the connection ends as its body cannot be found.
    bool isUnknownCoding() const;
    // An interim "100 Continue" went out already (the loop sent it while the body came in).
    void setContinueSent();
    bool isContinueSent() const;
    // The body did not arrive whole within its deadline: the client is owed a "408 Request
    // Timeout", and the connection ends.
    bool isBodyTimedOut() const;
    void abort();
    void closeBody();

protected:
    virtual bool setMethod(const QByteArray &method);
    virtual bool setVersion(const QByteArray &version);
    virtual void setHeader(const QByteArray &name, const QByteArray &value);
    virtual void setQueryItem(const QString &name, const QString &value);
    virtual bool parseRequestLine(const QByteArray &line);
    virtual bool setUri(const QByteArray &target);
    virtual bool parseHeaderLine(const QByteArray &line);
    virtual bool readHeader(QIODevice *socket);
    virtual bool readLine(QIODevice *socket, QByteArray &line);

private:
    bool waitReadable(QIODevice *socket, int *budget);
    int m_headTimeout = kHeadTimeout;
    int m_bodyTimeout = kBodyTimeout;
    QDeadlineTimer m_headDeadline { QDeadlineTimer::Forever }; // while the head is read
    bool markBad();
    // Frames the body by its transfer codings, when there are any; false when the request
    // is refused for them.
    bool frameByCodings(bool *chunked);

    std::atomic<TaroNetInputStream *> m_body { nullptr }; // read by abort() from any thread
    QIODevice *m_socket = nullptr;
    QByteArray m_method;
    QByteArray m_version;
    QUrl m_url;
    QHash<QByteArray, QByteArray> m_headers;
    QHash<QString, QString> m_queryItems;
    std::atomic<bool> m_valid { true }; // cleared by abort() from any thread
    bool m_bad = false;
    bool m_unknownCoding = false;
    bool m_continueSent = false;
    bool m_lineTooLong = false;
    // Two "Content-Length" fields with different values: the body's end is ambiguous.
    bool m_lengthConflict = false;
    int m_trailerLines = 0;
};

#endif // TARONETREQUEST_H
