#ifndef TAROPROCHANDLER_H
#define TAROPROCHANDLER_H

#include "net/taronethandler.h"
#include "net/taronetserverloop.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class TaroNetRequest;
class TaroNetResponse;
class TaroNetSession;
class TaroRsaKey;

// Base of the JSON commands under "/proc/": a POSTed JSON object becomes the request map, its
// "action" runs, and the same map, changed by the command, goes back as the reply. One object
// serves every connection thread at once, so commands keep their state in client sessions.
class TaroProcHandler : public TaroNetHandler
{
    Q_OBJECT
public:
    // Largest request body read from the connection, and largest after gzip expansion: a
    // client can't make the server hold more than this for one request. The server loop reads
    // a body this large whole before the request takes a thread.
    static constexpr int kMaxBodySize = TaroNetServerLoop::kBufferedBodyBytes;
    // Wait for each missing part of a body; the whole body has the server's own deadline.
    static constexpr int kBodyWait = 30000;

    explicit TaroProcHandler(const QRegularExpression &path);
    ~TaroProcHandler() override;

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;

    // Runs one non-empty action on the map that becomes the reply; false when not handled.
    // A command that fails may set "error" itself.
    virtual bool handleAction(const QUrl &url, const QString &action, QVariantMap &map);
    // The client session named by "session", touched; null with "error" set when there is none.
    virtual QSharedPointer<TaroNetSession> checkSession(QVariantMap &map);
    // Whom the command works for (TaroOwnerScope): the account of the session the request
    // names, empty when it names none with an account (the client's address then).
    QString accountOwner(const QVariantMap &map) const;
    // The whole request cycle; false when the request was refused at the HTTP level.
    virtual bool runCommand(
        TaroNetRequest *request, TaroNetResponse *response, TaroRsaKey *requestKey);
    // Body, gzip, JSON and, with a request key, the "magic" check; false after an HTTP refusal.
    virtual bool readRequest(TaroNetRequest *request, TaroNetResponse *response, QVariantMap &map,
        TaroRsaKey *requestKey);
    virtual void writeReply(TaroNetRequest *request, TaroNetResponse *response, QVariantMap &map);
    // The key commands seal and open with: the process-wide handshake key, made once on first
    // use and never stored. Never null; lives until the process ends.
    virtual TaroRsaKey *rsaKey();
};

#endif // TAROPROCHANDLER_H
