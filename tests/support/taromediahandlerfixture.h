#ifndef TAROMEDIAHANDLERFIXTURE_H
#define TAROMEDIAHANDLERFIXTURE_H

#include "support/taronettestclient.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

class TaroFileRegistry;
class TaroNetServer;
class TaroNetSession;
class TaroUserRegistry;

// What the media handler tests stand on: a server on 127.0.0.1 with one shared folder and one
// client session, made anew for every test function.
class TaroMediaHandlerFixture
{
public:
    TaroMediaHandlerFixture() = default;
    ~TaroMediaHandlerFixture();

    // Shares folder as /<binding> for files of kind, starts the server and opens a session.
    // `asDaemon`: the daemon's own server with its request checks (it echoes "CSeq", which
    // outside RTSP players need) instead of the bare one.
    bool start(
        const QString &binding, const QString &folder, const QString &kind, bool asDaemon = false);
    void stop();

    TaroFileRegistry *files() const { return m_files; }
    TaroNetServer *server() const { return m_server; }
    int port() const { return m_port; }
    const QSharedPointer<TaroNetSession> &session() const { return m_session; }

    // One request on its own connection that the reply closes; path goes out as it stands and
    // extraHeaders are whole lines.
    TaroNetTest::Reply send(const QByteArray &method, const QByteArray &path,
        const QByteArray &extraHeaders = QByteArray(), int timeoutMs = 120000) const;

private:
    Q_DISABLE_COPY(TaroMediaHandlerFixture)

    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroNetServer *m_server = nullptr;
    int m_port = 0;
    QSharedPointer<TaroNetSession> m_session;
};

#endif // TAROMEDIAHANDLERFIXTURE_H
