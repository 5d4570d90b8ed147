#include "net/taronethandlerrunner.h"

#include "core/tarocancelscope.h"
#include "core/tarologger.h"
#include "core/taroownerscope.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "platform/taroplatform.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSharedPointer>
#include <QTcpSocket>
#include <QThread>

#include <sys/socket.h>

namespace {

const QByteArray kTag("net-handler");
// A client that sends its next request as soon as it has the answer (a player fetching its
// next piece, a load of requests) has it there within this time; waiting that long on the pool
// thread costs less than a round through the loop thread and back.
const int kNextRequestWait = 10;
// How often long work for a request (a media file's reading) looks whether its client closed the
// connection: a system call each time, while the reads ask far more often.
const int kPeerLookInterval = 50;

} // namespace

TaroNetHandlerRunner::TaroNetHandlerRunner(TaroNetServerLoop *loop, qintptr socketDescriptor)
    : m_loop(loop)
    , m_server(loop->server())
    , m_socketDescriptor(socketDescriptor)
{
    setAutoDelete(true);
}

TaroNetHandlerRunner::TaroNetHandlerRunner(
    TaroNetServerLoop *loop, QTcpSocket *socket, const QHostAddress &peer, bool continueSent)
    : m_loop(loop)
    , m_server(loop->server())
    , m_socketDescriptor(socket->socketDescriptor())
    , m_socket(socket)
    , m_peer(peer)
    , m_holdsShare(true)
    , m_continueSent(continueSent)
{
    setAutoDelete(true);
}

TaroNetHandlerRunner::~TaroNetHandlerRunner() = default;

bool TaroNetHandlerRunner::holdsShare() const
{
    return m_holdsShare;
}

QHostAddress TaroNetHandlerRunner::peer() const
{
    return m_peer;
}

qint64 TaroNetHandlerRunner::stalledFor() const
{
    QMutexLocker lock(&m_mutex);
    if (m_aborted.load() != 0 || !m_response)
        return 0;
    return m_response->stalledFor();
}

bool TaroNetHandlerRunner::isAborted() const
{
    return m_aborted.load() != 0;
}

void TaroNetHandlerRunner::run()
{
    QEventLoop events;
    if (m_socket) {
        m_socket->moveToThread(QThread::currentThread());
    } else {
        m_socket = new QTcpSocket;
        m_socket->setSocketDescriptor(m_socketDescriptor);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_descriptorOpen = true;
    }
    m_loop->onRunnerStarted(this);

    bool served = processRequest();
    events.processEvents(QEventLoop::ExcludeUserInputEvents);
    while (served && nextRequestCame()) {
        served = processRequest();
        events.processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    bool stays = false;
    {
        // From here on an abort no longer reaches this connection: decide under the lock.
        QMutexLocker lock(&m_mutex);
        stays = served && m_aborted.load() == 0 && !m_loop->isStopping();
        if (stays)
            m_descriptorOpen = false;
    }
    if (served && !stays) {
        // Ended after its request was answered: its handler has not been told yet.
        if (const QSharedPointer<TaroNetHandler> handler = m_lastHandler.toStrongRef())
            handler->abort();
    }
    if (stays) {
        m_loop->onRunnerFinished(this);
        m_socket->moveToThread(nullptr);
        m_loop->handBack(m_socket, m_lastHandler);
        m_socket = nullptr;
        return;
    }

    m_socket->disconnectFromHost();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->waitForDisconnected(m_loop->stallTimeout());
    events.processEvents(QEventLoop::ExcludeUserInputEvents);

    m_loop->onRunnerFinished(this);
    {
        QMutexLocker lock(&m_mutex);
        m_descriptorOpen = false;
    }
    m_loop->connectionClosed(m_socket);
    delete m_socket;
    m_socket = nullptr;
}

bool TaroNetHandlerRunner::processRequest()
{
    TaroNetRequest *request = m_server->createRequest();
    TaroNetResponse *response = m_server->createResponse();
    request->setHeadTimeout(m_loop->headTimeout());
    request->setBodyTimeout(m_loop->bodyTimeout());
    if (m_continueSent) {
        request->setContinueSent();
        m_continueSent = false;
    }
    response->setStallTimeout(m_loop->stallTimeout());
    {
        QMutexLocker lock(&m_mutex);
        m_request = request;
        m_response = response;
        m_handler.clear();
    }
    if (m_aborted.load() != 0) {
        // An abort that came before the request existed still has to stop its reads.
        request->abort();
        response->abort();
    }

    const int result = handleRequest(request, response);
    if (result < 0)
        m_aborted = 1;
    else {
        m_server->finalizeResponse(request, response);
        if (result == 0)
            m_aborted = 1;
    }

    QSharedPointer<TaroNetHandler> handler;
    {
        QMutexLocker lock(&m_mutex);
        m_request = nullptr;
        m_response = nullptr;
        handler = m_handler.toStrongRef();
        m_handler.clear();
    }
    if (!response->header(kUnboundResponseHeader).isEmpty())
        handler.clear();

    // A connection that was still queued when the stop began is served, but not kept: the
    // stop waits for it. An answer after which the connection closes says so.
    if (m_loop->isStopping())
        m_aborted = 1;
    if (m_aborted.load() != 0)
        response->setKeepAlive(false);
    request->closeBody();
    // A client that ended its sending gets all of its answer before the socket can read that
    // end, which closes it.
    if (m_socket->state() == QAbstractSocket::ConnectedState
        && socketPeerState(m_socketDescriptor) == TaroSocketPeer::SendingEnded)
        response->setClientSendingEnded();
    response->finish();
    if (request->isBodyTimedOut())
        m_loop->bodyTimedOut(m_socket);
    if (request->isAborted() || response->isAborted())
        m_aborted = 1;
    delete response;
    delete request;

    // A kept connection waits for its next request in the loop, which tells the handler
    // when the connection ends there.
    if (m_aborted.load() != 0 && handler)
        handler->abort();
    m_lastHandler = handler;
    return m_aborted.load() == 0;
}

bool TaroNetHandlerRunner::nextRequestCame()
{
    // Connections waiting for a pool thread go first, and so do its own address's requests
    // waiting for its share: this one goes back to the loop. So does one whose client has not
    // read its answers: no more are made for it until it has.
    if (m_aborted.load() != 0 || m_loop->isStopping() || !m_loop->hasIdleThread()
        || (m_holdsShare && m_loop->waitingRequestsOf(m_peer) > 0)
        || m_socket->bytesToWrite() > TaroNetServerLoop::kUnreadAnswerBytes)
        return false;
    QDeadlineTimer deadline(kNextRequestWait);
    for (;;) {
        if (TaroNetServerLoop::requestArrived(m_server, m_socket))
            return true;
        // A head or body that is still partial waits in the loop, under its own deadline.
        if (m_socket->state() != QAbstractSocket::ConnectedState || deadline.hasExpired())
            return false;
        if (!m_socket->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
            || m_aborted.load() != 0)
            return false;
    }
}

int TaroNetHandlerRunner::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    try {
        if (!m_server->parseRequest(request, response, m_socket)) {
            // The server's own checks may answer a request in full (the index page): the
            // connection then stays when that answer keeps it.
            const bool kept = response->isFinished() && response->keepAlive()
                && m_socket->state() == QAbstractSocket::ConnectedState;
            return kept ? 1 : -1;
        }
        const QString path = request->url().path();
        const QString version = QString::fromUtf8(request->version());
        const QSharedPointer<TaroNetHandler> handler = m_server->matchHandler(version, path);
        {
            QMutexLocker lock(&m_mutex);
            m_handler = handler;
        }
        if (m_aborted.load() != 0) {
            response->setStatus(503, "Service Unavailable");
            return 0;
        }
        if (m_server->answerRequest(request, response)) {
            if (handler)
                handler->requestAnswered();
        } else if (!handler) {
            response->setStatus(404, "Not Found");
            return 0;
        } else {
            // A client that closes its connection while its answer is worked out frees this
            // thread: long reads on it ask the scope and end.
            QElapsedTimer sinceLook;
            sinceLook.start();
            bool gone = false;
            bool told = false;
            const TaroCancelScope watch([this, response, &sinceLook, &gone, &told] {
                if (!gone && sinceLook.elapsed() >= kPeerLookInterval) {
                    sinceLook.restart();
                    gone = clientGone(response, &told);
                }
                return gone;
            });
            const TaroOwnerScope owner(TaroOwnerScope::addressOwner(clientAddress().toString()));
            const TaroLongWait::HostScope lending(this);
            handler->handleRequest(request, response);
        }
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            TaroNetOutputStream *stream = response->outputStream();
            return stream && stream->keepAlive() ? 1 : 0;
        }
        return 0;
    } catch (...) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("handler error, socket = ") + m_socket->errorString());
        response->setStatus(503, "Service Unavailable");
        return 0;
    }
}

bool TaroNetHandlerRunner::clientGone(TaroNetResponse *response, bool *told)
{
    // Qt closed the socket itself: nothing more can reach the client, and the descriptor may
    // be another's by now.
    if (m_socket->state() != QAbstractSocket::ConnectedState
        || m_socket->socketDescriptor() != m_socketDescriptor)
        return true;
    switch (socketPeerState(m_socketDescriptor)) {
    case TaroSocketPeer::Open:
        return false;
    case TaroSocketPeer::Gone:
        return true;
    case TaroSocketPeer::SendingEnded:
        break;
    }
    // Its end came: a client that only ended its sending (a script's shutdown after its
    // request) waits for the answer, one that closed does not. An HTTP/1.1 client is told to
    // wait, which one that closed answers with a reset, seen by a later look. Any other is
    // answered in full: nothing may go to it ahead of its answer, and writing the answer tells
    // as much.
    if (!*told) {
        *told = true;
        response->setClientSendingEnded();
        response->sendContinue();
    }
    return false;
}

QHostAddress TaroNetHandlerRunner::clientAddress() const
{
    if (!m_peer.isNull())
        return m_peer;
    const QHostAddress address = m_socket->peerAddress();
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

void TaroNetHandlerRunner::lendThread()
{
    m_loop->lendThread(this);
}

void TaroNetHandlerRunner::reclaimThread()
{
    m_loop->reclaimThread(this);
}

void TaroNetHandlerRunner::abort()
{
    QSharedPointer<TaroNetHandler> handler;
    {
        QMutexLocker lock(&m_mutex);
        m_aborted = 1;
        if (m_request)
            m_request->abort();
        if (m_response)
            m_response->abort();
        handler = m_handler.toStrongRef();
        // Wakes the pool thread out of any socket wait at once instead of after its slice.
        if (m_descriptorOpen)
            ::shutdown(int(m_socketDescriptor), SHUT_RDWR);
    }
    if (handler)
        handler->abort();
}
