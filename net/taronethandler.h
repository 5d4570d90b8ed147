#ifndef TARONETHANDLER_H
#define TARONETHANDLER_H

#include <QObject>
#include <QRegularExpression>
#include <QString>

#include <atomic>

class TaroNetRequest;
class TaroNetResponse;
class TaroNetServer;

// Base of every request handler: the protocol word it serves ("HTTP", "RTSP") and the paths it
// answers (the pattern must match a whole path). One handler serves many connections at once
// on pool threads, so derived handlers guard their own state.
class TaroNetHandler : public QObject
{
    Q_OBJECT
public:
    explicit TaroNetHandler(const QRegularExpression &pattern);
    TaroNetHandler(const QString &protocol, const QRegularExpression &pattern);
    ~TaroNetHandler() override;

    // Answers one request; the runner finishes the response afterwards.
    virtual void handleRequest(TaroNetRequest *request, TaroNetResponse *response);
    // The server answered a request routed here itself.
    virtual void requestAnswered();
    // A connection whose last request this handler answered has been idle for the server's
    // whole wait: how many more milliseconds it is kept for its next request (0: none). Asked
    // on the server's loop thread each time a grace runs out, and when room is made: an idle
    // connection that would get a grace is not closed for a newcomer.
    virtual int idleGrace();

    TaroNetServer *server() const;
    QString protocol() const;
    QRegularExpression pathPattern() const;
    // The pattern matched against the whole of `path`: hasMatch() only when it spans all of it.
    // A "$" in a pattern also matches before a final line feed, and a search may stop at a
    // shorter alternative; this match does neither, so routing and captured groups agree.
    QRegularExpressionMatch matchPath(const QString &path) const;

public Q_SLOTS:
    // The connection this handler just served is ending, or the server is stopping.
    virtual void abort();

private:
    friend class TaroNetServer;
    void setServer(TaroNetServer *server);

    std::atomic<TaroNetServer *> m_server { nullptr }; // set at registration, read by any thread
    const QString m_protocol;
    const QRegularExpression m_pattern;
    const QRegularExpression m_wholePath; // m_pattern anchored at both ends of the path
};

#endif // TARONETHANDLER_H
