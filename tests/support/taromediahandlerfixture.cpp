/*
 * Builds two registries, a server and a session in that order and takes them down in reverse.
 * start() begins with stop(), so one object can serve many tests. send() opens a connection of its
 * own and does not use the session.
 */
#include "support/taromediahandlerfixture.h"

#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"

TaroMediaHandlerFixture::~TaroMediaHandlerFixture()
{
    stop();
}

bool TaroMediaHandlerFixture::start(
    const QString &binding, const QString &folder, const QString &kind, bool asDaemon)
{
    stop();
    m_users = new TaroUserRegistry;
    m_files = new TaroFileRegistry(m_users);
    m_files->createBinding(binding, folder, kind);
    m_server = asDaemon ? new TaroStreamServer(8888, 10) : new TaroNetServer(8888, 10);
    m_port = TaroNetTest::startServer(m_server);
    // What was made so far stays until the next stop(), which the destructor also calls.
    if (m_port <= 0)
        return false;
    m_session = m_server->createSession();
    return true;
}

void TaroMediaHandlerFixture::stop()
{
    m_session.reset();
    if (m_server) {
        TaroNetTest::stopServer(m_server);
        delete m_server;
        m_server = nullptr;
    }
    delete m_files;
    m_files = nullptr;
    delete m_users;
    m_users = nullptr;
    m_port = 0;
}

TaroNetTest::Reply TaroMediaHandlerFixture::send(const QByteArray &method, const QByteArray &path,
    const QByteArray &extraHeaders, int timeoutMs) const
{
    TaroNetTest::RawClient client;
    TaroNetTest::Reply reply;
    if (!client.connectTo(m_port))
        return reply;
    client.send(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
        + "\r\n" + extraHeaders + "Connection: close\r\n\r\n");
    // A HEAD reply carries no body even when it announces a length, so the reader has to know the
    // method.
    client.readReply(&reply, timeoutMs, method == "HEAD");
    return reply;
}
