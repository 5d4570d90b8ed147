#include "net/taronetserverloop.h"

#include "core/tarologger.h"
#include "net/tarohandler.h"
#include "net/taronethandler.h"
#include "net/taronethandlerrunner.h"
#include "net/taronetoutputstream.h"
#include "net/taronetrequest.h"
#include "net/taronetserver.h"
#include "net/taronetserverhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRunnable>
#include <QSharedPointer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include <unistd.h>

namespace {

enum Message {
    MessageListen = 1,
    MessageStop = 2,
    MessageSuspend = 3,
    MessageResume = 4,
};

const QByteArray kTag("net-loop");
const int kDefaultWait = 5000;
const qint64 kBusyLineLength = 1023;
const int kMinBusyPending = 16;
// A kept-alive or new connection may stay silent for this many idle-wait slices.
const int kIdleWaits = 11;
// Generous for any real client: a head is a few hundred bytes sent at once.
const int kDefaultHeadTimeout = 30000;
// The largest head the parser could accept (every line at its bound, a stray empty line
// before it): a parked connection that buffered this much without an end goes to a runner,
// whose parser refuses it. It also bounds what a parked connection may buffer.
const qint64 kMaxHeadBytes
    = qint64(TaroNetRequest::kMaxHeaderLines + 3) * (TaroNetRequest::kMaxLineLength + 2);
// Addresses remembered as refused, so each run of refusals is logged once; past this many the
// memory starts afresh rather than grow with every address that ever tried.
const int kMaxRefusedPeers = 1024;
// After running out of descriptors, accepting is tried again after this pause.
const int kAcceptRetryWait = 100;

// True once `head` holds a whole request head, or bytes the parser refuses at once (a lone
// LF, a CR not before LF, a NUL, a line past its bound): either way a runner should read it.
// `from` is where the previous scan stopped.
bool headReady(const QByteArray &head, int from)
{
    int lineStart = head.lastIndexOf("\r\n", qMax(0, from - 1));
    lineStart = lineStart < 0 ? 0 : lineStart + 2;
    for (int i = qMax(0, from - 3); i < head.size(); ++i) {
        const char c = head.at(i);
        if (c == '\0')
            return true;
        if (c == '\n') {
            if (i == 0 || head.at(i - 1) != '\r')
                return true;
            if (i >= 3 && head.at(i - 2) == '\n' && head.at(i - 3) == '\r')
                return true;
            lineStart = i + 1;
        } else if (i > 0 && head.at(i - 1) == '\r') {
            return true;
        }
        if (i - lineStart >= TaroNetRequest::kMaxLineLength)
            return true;
    }
    return false;
}

// One client is one address, whichever form the listening socket reports it in.
QHostAddress clientAddress(const QTcpSocket *socket)
{
    const QHostAddress address = socket->peerAddress();
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

} // namespace

// A connection the loop holds while no request of it is being served.
struct TaroNetServerLoop::Parked
{
    QTcpSocket *socket = nullptr;
    QTimer deadline; // idle wait, then the head's deadline; also the context of the signals
    bool served = false; // a request of it was answered before
    bool headStarted = false;
    bool dispatching = false; // handed to a runner once the socket's signal has returned
    // Its client has not read enough of its answers: no request of it is read meanwhile, and
    // the deadline is the stall time, renewed by every byte the client takes.
    bool draining = false;
    // Its head has come while its address holds its share of the pool: it waits for one of
    // that address's threads, with no deadline of its own.
    bool waiting = false;
    int scanned = 0;
    QHostAddress peer;
    QWeakPointer<TaroNetHandler> handler; // served the last request; told when the connection ends
};

TaroNetServerLoop::TaroNetServerLoop(TaroNetServer *server, int maxConnections)
    : QThread(server)
    , m_server(server)
    , m_maxConnections(maxConnections)
    , m_idleWaitSlice(kDefaultWait)
    , m_busyAnswerWait(kDefaultWait)
    , m_headTimeout(kDefaultHeadTimeout)
    , m_stallTimeout(TaroNetOutputStream::kStallTimeout)
    , m_addressLimit(kAddressLimit)
    , m_addressThreadShare(kAddressThreadShare)
    , m_bodyTimeout(TaroNetRequest::kBodyTimeout)
{
    QMutexLocker lock(&m_loopMutex);
    m_queue = new TaroHandler(nullptr);
    m_queue->moveToThread(this);
    connect(m_queue, &TaroHandler::messageOccured, this, &TaroNetServerLoop::onHandleMessage,
        Qt::DirectConnection);
}

TaroNetServerLoop::~TaroNetServerLoop()
{
    quit();
    if (QThread::currentThread() != this)
        wait();
    // The thread never ran, or ran and left the queue to us.
    delete m_queue;
    m_queue = nullptr;
}

TaroNetServer *TaroNetServerLoop::server() const
{
    return m_server;
}

int TaroNetServerLoop::maxConnections() const
{
    return m_maxConnections;
}

void TaroNetServerLoop::post(int what, int first, const QVariant &value)
{
    QMutexLocker lock(&m_loopMutex);
    if (m_queue)
        m_queue->sendMessage(what, first, 0, value);
}

void TaroNetServerLoop::startListening(const QHostAddress &address, int port)
{
    post(MessageListen, port, address.toString());
}

void TaroNetServerLoop::stopListening()
{
    post(MessageStop);
}

void TaroNetServerLoop::suspendListening()
{
    post(MessageSuspend);
}

void TaroNetServerLoop::resumeListening()
{
    post(MessageResume);
}

bool TaroNetServerLoop::isListening() const
{
    QMutexLocker lock(&m_loopMutex);
    return m_host && m_host->isListening();
}

int TaroNetServerLoop::serverPort() const
{
    QMutexLocker lock(&m_loopMutex);
    return m_host ? m_host->serverPort() : 0;
}

QHostAddress TaroNetServerLoop::serverAddress() const
{
    QMutexLocker lock(&m_loopMutex);
    return m_host ? m_host->serverAddress() : QHostAddress();
}

bool TaroNetServerLoop::hasActiveRunners() const
{
    return m_activeRunners.load() > 0;
}

bool TaroNetServerLoop::isStopping() const
{
    return m_stopping.load();
}

void TaroNetServerLoop::startRunnable(QRunnable *job)
{
    QMutexLocker lock(&m_loopMutex);
    if (m_pool) {
        m_pool->start(job, 0);
        return;
    }
    lock.unlock();
    const bool autoDelete = job->autoDelete();
    job->run();
    if (autoDelete)
        delete job;
}

int TaroNetServerLoop::idleWaitSlice() const
{
    return m_idleWaitSlice.load();
}

void TaroNetServerLoop::setIdleWaitSlice(int msecs)
{
    m_idleWaitSlice = msecs;
}

int TaroNetServerLoop::busyAnswerWait() const
{
    return m_busyAnswerWait.load();
}

void TaroNetServerLoop::setBusyAnswerWait(int msecs)
{
    m_busyAnswerWait = msecs;
}

int TaroNetServerLoop::headTimeout() const
{
    return m_headTimeout.load();
}

void TaroNetServerLoop::setHeadTimeout(int msecs)
{
    m_headTimeout = msecs;
}

int TaroNetServerLoop::stallTimeout() const
{
    return m_stallTimeout.load();
}

void TaroNetServerLoop::setStallTimeout(int msecs)
{
    m_stallTimeout = msecs;
}

int TaroNetServerLoop::bodyTimeout() const
{
    return m_bodyTimeout.load();
}

void TaroNetServerLoop::setBodyTimeout(int msecs)
{
    m_bodyTimeout = msecs;
}

int TaroNetServerLoop::addressThreadShare() const
{
    return m_addressThreadShare.load();
}

void TaroNetServerLoop::setAddressThreadShare(int count)
{
    m_addressThreadShare = count;
}

int TaroNetServerLoop::threadsHeldBy(const QHostAddress &peer) const
{
    QMutexLocker lock(&m_addressMutex);
    return m_addressThreads.value(peer);
}

int TaroNetServerLoop::threadsHeld() const
{
    QMutexLocker lock(&m_addressMutex);
    return m_threadsHeld;
}

int TaroNetServerLoop::waitingRequestsOf(const QHostAddress &peer) const
{
    QMutexLocker lock(&m_addressMutex);
    return m_addressWaiting.value(peer);
}

int TaroNetServerLoop::addressLimit() const
{
    return m_addressLimit.load();
}

void TaroNetServerLoop::setAddressLimit(int count)
{
    m_addressLimit = count;
}

int TaroNetServerLoop::openConnections() const
{
    return m_openConnections.load();
}

bool TaroNetServerLoop::hasIdleThread() const
{
    QMutexLocker lock(&m_loopMutex);
    return m_pool && m_pool->activeThreadCount() < m_pool->maxThreadCount();
}

bool TaroNetServerLoop::headArrived(QTcpSocket *socket)
{
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return false;
    return available >= kMaxHeadBytes || headReady(socket->peek(available), 0);
}

void TaroNetServerLoop::run()
{
    {
        QMutexLocker lock(&m_loopMutex);
        m_pool = new QThreadPool;
        m_pool->setMaxThreadCount(qMax(1, m_maxConnections / 2));
        m_host = new TaroNetServerHost(this);
        m_context = new QObject;
        m_suspended = 0;
        // Qt stops accepting for good when descriptors run out: free one and try again.
        TaroNetServerHost *host = m_host;
        connect(
            m_host, &QTcpServer::acceptError, m_host, [this, host](QAbstractSocket::SocketError) {
                evictOldest();
                QTimer::singleShot(kAcceptRetryWait, host, [host] { host->resumeAccepting(); });
            });
    }

    exec();
    onStopListening();

    QMutexLocker lock(&m_loopMutex);
    delete m_pool;
    delete m_host;
    delete m_queue;
    delete m_context;
    m_pool = nullptr;
    m_host = nullptr;
    m_queue = nullptr;
    m_context = nullptr;
}

void TaroNetServerLoop::onHandleMessage(int what, int first, int, QVariant value)
{
    switch (what) {
    case MessageListen:
        onStartListening(QHostAddress(value.toString()), first);
        break;
    case MessageStop:
        onStopListening();
        break;
    case MessageSuspend:
        onSuspendListening();
        break;
    case MessageResume:
        onResumeListening();
        break;
    default:
        break;
    }
}

void TaroNetServerLoop::onStartListening(QHostAddress address, int port)
{
    QString err;
    {
        QMutexLocker lock(&m_loopMutex);
        if (!m_host) {
            err = QStringLiteral("not inited");
        } else if (port < 1 || port > 65535) {
            // Never cut an out-of-range port to 16 bits and listen somewhere unexpected.
            err = QStringLiteral("invalid port %1").arg(port);
        } else if (!m_host->listen(address, quint16(port))) {
            err = m_host->errorString();
            if (err.isEmpty())
                err = QStringLiteral("unknown error");
        }
    }
    Q_EMIT listeningStarted(err);
}

void TaroNetServerLoop::onStopListening()
{
    const int previous = m_suspended.exchange(1);
    m_stopping = true;
    {
        // Held through the pass so that no listed runner can finish and be deleted under us.
        QMutexLocker abortLock(&m_abortMutex);
        QList<TaroNetHandlerRunner *> runners;
        {
            QMutexLocker lock(&m_runnerMutex);
            runners = m_runners;
        }
        for (TaroNetHandlerRunner *runner : qAsConst(runners))
            runner->abort();
    }
    while (!m_parked.isEmpty())
        dropParked(m_parked.first());
    const QList<QTcpSocket *> busy = m_busySockets;
    for (QTcpSocket *socket : busy)
        sendBusyAnswer(socket);

    QMutexLocker lock(&m_loopMutex);
    if (QThreadPool *pool = m_pool) {
        lock.unlock();
        pool->waitForDone(-1);
        lock.relock();
    }
    // Connections handed back before the runners ended are closed now, while stopping.
    if (QObject *context = m_context) {
        lock.unlock();
        QCoreApplication::sendPostedEvents(context, QEvent::MetaCall);
        lock.relock();
    }
    bool wasListening = false;
    if (m_host) {
        wasListening = m_host->isListening();
        m_host->close();
    }
    lock.unlock();

    {
        QMutexLocker runnerLock(&m_runnerMutex);
        m_runners.clear();
    }
    m_activeRunners = 0;
    m_suspended = previous;
    m_stopping = false;
    if (wasListening)
        Q_EMIT listeningStopped();
}

void TaroNetServerLoop::onSuspendListening()
{
    m_suspended = 1;
}

void TaroNetServerLoop::onResumeListening()
{
    m_suspended = 0;
}

void TaroNetServerLoop::onIncomingConnection(qintptr descriptor)
{
    if (m_suspended.load() != 0) {
        answerBusy(descriptor);
        return;
    }
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Past a limit an idle connection makes room, of the same client when its own limit is
    // reached; when none is idle, the newcomer is told the server is busy.
    const QHostAddress peer = clientAddress(socket);
    if (connectionsFrom(peer) >= m_addressLimit.load() && !evictOldest(&peer)) {
        // Once per run of refusals: a client that keeps trying must not flood the log.
        if (!m_refusedPeers.contains(peer)) {
            if (m_refusedPeers.size() >= kMaxRefusedPeers)
                m_refusedPeers.clear();
            m_refusedPeers.insert(peer);
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("refuse connections from %1: it holds %2 busy connections")
                    .arg(peer.toString())
                    .arg(connectionsFrom(peer)));
        }
        answerBusy(socket);
        return;
    }
    if (m_openConnections.load() >= m_maxConnections && !evictOldest()) {
        answerBusy(socket);
        return;
    }
    m_refusedPeers.remove(peer);
    countConnection(socket, peer);
    park(socket, QWeakPointer<TaroNetHandler>(), false);
}

void TaroNetServerLoop::countConnection(QTcpSocket *socket, const QHostAddress &peer)
{
    ++m_openConnections;
    QMutexLocker lock(&m_addressMutex);
    m_peers.insert(socket, peer);
    ++m_addressCounts[peer];
}

int TaroNetServerLoop::connectionsFrom(const QHostAddress &peer) const
{
    QMutexLocker lock(&m_addressMutex);
    return m_addressCounts.value(peer);
}

void TaroNetServerLoop::handBack(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler)
{
    QMutexLocker lock(&m_loopMutex);
    if (m_context) {
        QMetaObject::invokeMethod(
            m_context, [this, socket, handler] { park(socket, handler, true); },
            Qt::QueuedConnection);
        return;
    }
    lock.unlock();
    // The loop thread is gone: nobody can hold the connection any more.
    socket->moveToThread(QThread::currentThread());
    closeSocket(socket, handler);
}

void TaroNetServerLoop::connectionClosed(QTcpSocket *socket)
{
    --m_openConnections;
    QMutexLocker lock(&m_addressMutex);
    const auto found = m_peers.find(socket);
    if (found == m_peers.end())
        return;
    const auto count = m_addressCounts.find(found.value());
    if (count != m_addressCounts.end() && --count.value() <= 0) {
        m_waitLogged.remove(found.value());
        m_slowBodyLogged.remove(found.value());
        m_addressCounts.erase(count);
    }
    m_peers.erase(found);
}

void TaroNetServerLoop::bodyTimedOut(QTcpSocket *socket)
{
    QHostAddress peer;
    {
        QMutexLocker lock(&m_addressMutex);
        peer = m_peers.value(socket);
        if (m_slowBodyLogged.contains(peer))
            return;
        m_slowBodyLogged.insert(peer);
    }
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("close connection from %1: its request body did not arrive within %2 ms")
            .arg(peer.toString())
            .arg(m_bodyTimeout.load()));
}

void TaroNetServerLoop::park(
    QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler, bool served)
{
    if (socket->thread() != QThread::currentThread())
        socket->moveToThread(QThread::currentThread());
    bool listening = false;
    {
        QMutexLocker lock(&m_loopMutex);
        listening = m_host && m_host->isListening();
    }
    if (m_stopping.load() || !listening) {
        closeSocket(socket, handler);
        return;
    }
    auto *parked = new Parked;
    parked->socket = socket;
    parked->handler = handler;
    parked->served = served;
    {
        QMutexLocker lock(&m_addressMutex);
        parked->peer = m_peers.value(socket);
    }
    socket->setReadBufferSize(kMaxHeadBytes);
    connect(socket, &QIODevice::readyRead, &parked->deadline,
        [this, parked] { inspect(parked, true); });
    connect(socket, &QAbstractSocket::disconnected, &parked->deadline,
        [this, parked] { dropParked(parked); });
    connect(socket, &QIODevice::bytesWritten, &parked->deadline,
        [this, parked] { onParkedBytesWritten(parked); });
    parked->deadline.setSingleShot(true);
    connect(&parked->deadline, &QTimer::timeout, &parked->deadline, [this, parked] {
        if (parked->draining) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("close connection from %1: its answers were not read for %2 ms")
                    .arg(parked->peer.toString())
                    .arg(m_stallTimeout.load()));
            // What it did not read is dropped with the connection.
            parked->socket->abort();
            dropParked(parked);
            return;
        }
        // The handler of its last request may need the connection longer: an RTSP session
        // lives on its control connection. Once a head began, that handler is forgotten.
        const QSharedPointer<TaroNetHandler> last = parked->handler.toStrongRef();
        const int grace = last ? last->idleGrace() : 0;
        if (grace > 0)
            parked->deadline.start(grace);
        else
            dropParked(parked);
    });
    if (socket->bytesToWrite() > 0)
        socket->flush(); // the rest goes out from this thread's event loop
    parked->draining = socket->bytesToWrite() > kUnreadAnswerBytes;
    parked->deadline.start(
        parked->draining ? m_stallTimeout.load() : kIdleWaits * m_idleWaitSlice.load());
    m_parked.append(parked);
    // Bytes of the next request may have come with the last one.
    inspect(parked, false);
}

void TaroNetServerLoop::onParkedBytesWritten(Parked *parked)
{
    if (!parked->draining)
        return;
    if (parked->socket->bytesToWrite() > kUnreadAnswerBytes) {
        parked->deadline.start(m_stallTimeout.load());
        return;
    }
    // The client reads again: its next request is read now, and it waits idle as after an
    // answer.
    parked->draining = false;
    parked->deadline.start(kIdleWaits * m_idleWaitSlice.load());
    inspect(parked, true);
}

void TaroNetServerLoop::inspect(Parked *parked, bool inSignal)
{
    if (parked->dispatching || parked->draining || parked->waiting)
        return;
    QTcpSocket *socket = parked->socket;
    const qint64 available = socket->bytesAvailable();
    if (available <= 0) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            dropParked(parked);
        return;
    }
    if (!parked->headStarted) {
        // The wait for a request is over: its head now has a deadline of its own, which
        // further bytes do not extend.
        parked->headStarted = true;
        parked->handler.clear();
        parked->deadline.start(m_headTimeout.load());
    }
    const QByteArray head = socket->peek(qMin(available, kMaxHeadBytes));
    const bool ready = headReady(head, parked->scanned) || available >= kMaxHeadBytes;
    parked->scanned = head.size();
    if (!ready)
        return;
    if (!inSignal) {
        dispatch(parked);
        return;
    }
    // The socket still works in its readyRead after this returns, while a runner may already
    // have served and deleted it: it goes to the runner from the event loop instead. A parked
    // connection dropped meanwhile takes the call with its timer.
    parked->dispatching = true;
    QMetaObject::invokeMethod(
        &parked->deadline, [this, parked] { dispatch(parked); }, Qt::QueuedConnection);
}

void TaroNetServerLoop::dispatch(Parked *parked)
{
    parked->dispatching = false;
    if (!takeThread(parked->peer)) {
        holdBack(parked);
        return;
    }
    const QHostAddress peer = parked->peer;
    if (parked->waiting) {
        QMutexLocker lock(&m_addressMutex);
        if (--m_addressWaiting[peer] <= 0)
            m_addressWaiting.remove(peer);
    }
    m_parked.removeOne(parked);
    QTcpSocket *socket = parked->socket;
    delete parked; // its connections and timer go with it
    socket->setReadBufferSize(0);
    socket->moveToThread(nullptr); // the runner takes it on its own thread
    auto *runner = new TaroNetHandlerRunner(this, socket, peer);
    runner->setAutoDelete(true);
    QMutexLocker lock(&m_loopMutex);
    m_pool->start(runner, 0);
}

bool TaroNetServerLoop::takeThread(const QHostAddress &peer)
{
    const int pool = qMax(1, m_maxConnections / 2);
    const int reserved = pool / kReservedThreadPart;
    const int share = m_addressThreadShare.load();
    QMutexLocker lock(&m_addressMutex);
    const int held = m_addressThreads.value(peer);
    if (held >= share)
        return false;
    // A share of the whole pool makes one address the only client: nothing is kept from it.
    if (held > 0 && share < pool && reserved > 0 && m_threadsHeld >= pool - reserved)
        return false;
    ++m_addressThreads[peer];
    ++m_threadsHeld;
    return true;
}

void TaroNetServerLoop::releaseThread(const QHostAddress &peer)
{
    bool anyWaiting = false;
    {
        QMutexLocker lock(&m_addressMutex);
        const auto held = m_addressThreads.find(peer);
        if (held != m_addressThreads.end() && --held.value() <= 0)
            m_addressThreads.erase(held);
        --m_threadsHeld;
        anyWaiting = !m_addressWaiting.isEmpty();
    }
    if (!anyWaiting)
        return;
    QMutexLocker lock(&m_loopMutex);
    if (m_context)
        QMetaObject::invokeMethod(
            m_context, [this] { serveWaiting(); }, Qt::QueuedConnection);
}

void TaroNetServerLoop::holdBack(Parked *parked)
{
    if (parked->waiting)
        return;
    parked->waiting = true;
    parked->deadline.stop();
    int held = 0;
    {
        QMutexLocker lock(&m_addressMutex);
        ++m_addressWaiting[parked->peer];
        held = m_addressThreads.value(parked->peer);
        if (m_waitLogged.contains(parked->peer))
            return;
        m_waitLogged.insert(parked->peer);
    }
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("hold back requests from %1: it holds %2 pool threads already")
            .arg(parked->peer.toString())
            .arg(held));
}

void TaroNetServerLoop::serveWaiting()
{
    if (m_stopping.load())
        return;
    const QList<Parked *> parked = m_parked;
    for (Parked *one : parked) {
        if (one->waiting && m_parked.contains(one))
            dispatch(one);
    }
}

void TaroNetServerLoop::refuseWaiting(Parked *parked)
{
    m_parked.removeOne(parked);
    {
        QMutexLocker lock(&m_addressMutex);
        if (--m_addressWaiting[parked->peer] <= 0)
            m_addressWaiting.remove(parked->peer);
    }
    QTcpSocket *socket = parked->socket;
    delete parked;
    socket->disconnect();
    connectionClosed(socket);
    answerBusy(socket);
}

void TaroNetServerLoop::dropParked(Parked *parked)
{
    if (!m_parked.removeOne(parked))
        return;
    if (parked->waiting) {
        QMutexLocker lock(&m_addressMutex);
        if (--m_addressWaiting[parked->peer] <= 0)
            m_addressWaiting.remove(parked->peer);
    }
    QTcpSocket *socket = parked->socket;
    const QWeakPointer<TaroNetHandler> handler = parked->handler;
    delete parked;
    closeSocket(socket, handler);
}

bool TaroNetServerLoop::evictOldest(const QHostAddress *peer)
{
    // For any address, a request waiting for its own address's share goes first: that address
    // is being served already. Then a connection that never made a request: a flood of those
    // must not cost clients that are being served their kept-alive connections (an RTSP
    // control link). One still sending the rest of its last answer is not idle and is never
    // taken, and an address's own waiting requests never make room for another of its own.
    Parked *oldestWaiting = nullptr;
    Parked *oldestSilent = nullptr;
    Parked *oldestServed = nullptr;
    for (Parked *parked : qAsConst(m_parked)) {
        if (peer && parked->peer != *peer)
            continue;
        if (parked->waiting) {
            if (!peer && !oldestWaiting)
                oldestWaiting = parked;
        } else if (!parked->served) {
            if (!oldestSilent)
                oldestSilent = parked;
        } else if (!oldestServed && parked->socket->bytesToWrite() == 0) {
            oldestServed = parked;
        }
    }
    if (oldestWaiting)
        refuseWaiting(oldestWaiting);
    else if (oldestSilent)
        dropParked(oldestSilent);
    else if (oldestServed)
        dropParked(oldestServed);
    else
        return false;
    return true;
}

void TaroNetServerLoop::closeSocket(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler)
{
    socket->disconnect();
    connectionClosed(socket);
    if (QThread::currentThread() != this) {
        // A pool thread after the loop ended: nothing can wait for the socket any more.
        socket->abort();
        delete socket;
    } else {
        // The rest of the last answer may still be on its way: it goes out first, for a
        // bounded time. This also runs inside the socket's own signals, so it is deleted
        // later.
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
        } else {
            // Owned by the loop until then, so a loop that ends first still deletes it.
            QMutexLocker lock(&m_loopMutex);
            socket->setParent(m_context);
            lock.unlock();
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kDefaultWait, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
        }
    }
    if (const QSharedPointer<TaroNetHandler> last = handler.toStrongRef())
        last->abort();
}

void TaroNetServerLoop::answerBusy(qintptr descriptor)
{
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    answerBusy(socket);
}

void TaroNetServerLoop::answerBusy(QTcpSocket *socket)
{
    m_busySockets.append(socket);
    // The answer is sent from the event loop, so a silent client never holds up accepting.
    const auto lineCame = [this, socket] {
        if (socket->canReadLine() || socket->bytesAvailable() >= kBusyLineLength)
            sendBusyAnswer(socket);
    };
    connect(socket, &QIODevice::readyRead, socket, lineCame);
    connect(
        socket, &QAbstractSocket::disconnected, socket, [this, socket] { sendBusyAnswer(socket); });
    QTimer::singleShot(m_busyAnswerWait.load(), socket, [this, socket] { sendBusyAnswer(socket); });
    if (m_busySockets.size() > qMax(kMinBusyPending, m_maxConnections))
        sendBusyAnswer(socket);
    else
        lineCame();
}

void TaroNetServerLoop::sendBusyAnswer(QTcpSocket *socket)
{
    if (!m_busySockets.removeOne(socket))
        return; // answered already
    QByteArray line = socket->readLine(kBusyLineLength + 1);
    line.replace('\r', QByteArray());
    const QList<QByteArray> words = line.split(' ');
    QByteArray version = "HTTP/1.0";
    if (words.size() == 3) {
        QByteArray word = words.at(2);
        if (word.endsWith('\n'))
            word.chop(1);
        if (!word.isEmpty())
            version = word;
    }
    socket->write(
        version + " 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kDefaultWait, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

void TaroNetServerLoop::onRunnerStarted(TaroNetHandlerRunner *runner)
{
    ++m_activeRunners;
    QMutexLocker lock(&m_runnerMutex);
    m_runners.append(runner);
}

void TaroNetServerLoop::onRunnerFinished(TaroNetHandlerRunner *runner)
{
    {
        QMutexLocker abortLock(&m_abortMutex);
        QMutexLocker lock(&m_runnerMutex);
        m_runners.removeOne(runner);
    }
    --m_activeRunners;
    if (runner->holdsShare())
        releaseThread(runner->peer());
}
