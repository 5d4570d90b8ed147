#include "net/taronetserverloop.h"

#include "core/tarologger.h"
#include "net/tarohandler.h"
#include "net/taronethandler.h"
#include "net/taronethandlerrunner.h"
#include "net/taronetoutputstream.h"
#include "net/taronetrequest.h"
#include "net/taronetserver.h"
#include "net/taronetserverhost.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRunnable>
#include <QSharedPointer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include <iterator>
#include <memory>

#include <sys/socket.h>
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

// Heads and bodies as the request parser frames them.
struct Framing
{
    qint64 headBytes = 0; // 0 when the parser refuses the head: its runner answers it
    qint64 length = 0; // declared body length
    bool chunked = false;
    bool expectsContinue = false;
    QByteArray version;
};

// Frames the head at the start of `bytes`, which headReady() found ready, with the server's own
// request parser, so that the loop and the runner find the same end of the request.
Framing frameHead(TaroNetServer *server, const QByteArray &bytes)
{
    Framing framing;
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return framing;
    QBuffer head;
    head.setData(bytes.left(end + 4));
    head.open(QIODevice::ReadOnly);
    std::unique_ptr<TaroNetRequest> request(server->createRequest());
    if (request->open(&head) && request->inputStream()) {
        framing.headBytes = end + 4;
        framing.chunked = request->inputStream()->isChunked();
        framing.length = qMax<qint64>(0, request->inputStream()->declaredLength());
        framing.version = request->version();
        framing.expectsContinue = framing.version == "HTTP/1.1"
            && request->header("Expect").toLower() == "100-continue";
    }
    // Nothing more comes from the head alone: the body stream must not wait for it.
    request->abort();
    return framing;
}

// Framing beyond a head and a command's body, which tiny chunks may carry: past it a chunked
// body goes to its runner whatever it holds.
const qint64 kMaxTakenBytes = kMaxHeadBytes + 4 * qint64(TaroNetServerLoop::kBufferedBodyBytes);
const int kTakePiece = 16384;
// While requests wait for a pool thread, stalled answers are looked for this often.
const int kRoomCheckInterval = 200;
// What a refused client may still send while its answer goes out, and for how long.
const qint64 kLingerBytes = 1 << 20;
const int kLingerWait = 2000;

// A chunked body that the loop takes out of the socket as it comes, through the decoder its
// runner will use, to learn where it ends; every byte taken goes back before the runner reads.
class ChunkedBody
{
public:
    explicit ChunkedBody(qint64 headBytes)
        : m_headBytes(headBytes)
    {
        m_buffer.setBuffer(&m_taken);
        m_buffer.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_stream = std::make_unique<TaroNetInputStream>(&m_buffer, -1, true, false, nullptr);
    }
    ~ChunkedBody()
    {
        m_stream->abort(); // closing it must not wait for the rest
        m_stream.reset();
    }
    // Takes what the socket holds; true once the body is whole, malformed or past its bounds:
    // the runner finds which.
    bool take(QTcpSocket *socket)
    {
        m_taken.append(socket->readAll());
        if (!m_started) {
            if (m_taken.size() < m_headBytes)
                return false;
            m_buffer.seek(m_headBytes);
            m_started = true;
        }
        char piece[kTakePiece];
        for (;;) {
            const qint64 n = m_stream->read(piece, sizeof piece);
            if (n < 0)
                return true;
            if (n == 0)
                break;
            m_dataBytes += n;
            if (m_dataBytes > TaroNetServerLoop::kBufferedBodyBytes)
                return true;
        }
        return m_taken.size() > kMaxTakenBytes;
    }
    const QByteArray &taken() const { return m_taken; }

private:
    QByteArray m_taken; // everything read out of the socket, the head first
    QBuffer m_buffer;
    std::unique_ptr<TaroNetInputStream> m_stream;
    const qint64 m_headBytes;
    qint64 m_dataBytes = 0;
    bool m_started = false;
};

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
    // Its head has come and the loop waits for its body, under the body's deadline.
    bool bodyComing = false;
    qint64 requestEnd = 0; // head and declared body together, in bytes
    bool continueSent = false;
    QByteArray version; // of the request whose body comes
    std::unique_ptr<ChunkedBody> chunked; // holds what was taken out of the socket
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
    , m_stalledStreamAge(kStalledStreamAge)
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

int TaroNetServerLoop::stalledStreamAge() const
{
    return m_stalledStreamAge.load();
}

void TaroNetServerLoop::setStalledStreamAge(int msecs)
{
    m_stalledStreamAge = msecs;
}

int TaroNetServerLoop::bodiesComing() const
{
    return m_bodiesComing.load();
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

bool TaroNetServerLoop::requestArrived(TaroNetServer *server, QTcpSocket *socket)
{
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return false;
    if (available >= kMaxHeadBytes)
        return true;
    const QByteArray bytes = socket->peek(available);
    if (!headReady(bytes, 0))
        return false;
    const Framing framing = frameHead(server, bytes);
    if (framing.headBytes == 0 || framing.length > kBufferedBodyBytes)
        return true;
    if (framing.chunked)
        return false;
    return available >= framing.headBytes + framing.length;
}

void TaroNetServerLoop::run()
{
    {
        QMutexLocker lock(&m_loopMutex);
        m_pool = new QThreadPool;
        m_pool->setMaxThreadCount(qMax(1, m_maxConnections / 2));
        m_host = new TaroNetServerHost(this);
        m_context = new QObject;
        m_roomTimer = new QTimer(m_context);
        m_roomTimer->setInterval(kRoomCheckInterval);
        connect(m_roomTimer, &QTimer::timeout, m_context, [this] { makeRoomOnPool(); });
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
    m_roomTimer = nullptr;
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
    // A host whose stream was cut lately waits while every connection or every thread is
    // taken: places that free up go to others first.
    const bool full = m_openConnections.load() >= m_maxConnections;
    const auto stalled = m_stalledPeers.constFind(peer);
    if (stalled != m_stalledPeers.cend() && !stalled.value().hasExpired()
        && (full || threadsHeld() >= qMax(1, m_maxConnections / 2))) {
        answerBusy(socket);
        return;
    }
    // A stream whose client takes nothing goes before a newcomer is refused; its connection
    // ends in a moment.
    if (full && !evictOldest() && !evictStalledStream()) {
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
        m_stalledLogged.remove(found.value());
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
    // A request sent with the connection is taken now, before more newcomers are accepted: a
    // connection that holds one is not taken for silent when room is made.
    if (!served && socket->bytesAvailable() == 0)
        socket->waitForReadyRead(0);
    connect(socket, &QIODevice::readyRead, &parked->deadline,
        [this, parked] { inspect(parked, true); });
    connect(socket, &QAbstractSocket::disconnected, &parked->deadline,
        [this, parked] { dropParked(parked); });
    connect(socket, &QIODevice::bytesWritten, &parked->deadline,
        [this, parked] { onParkedBytesWritten(parked); });
    parked->deadline.setSingleShot(true);
    connect(&parked->deadline, &QTimer::timeout, &parked->deadline, [this, parked] {
        if (parked->bodyComing) {
            refuseLateBody(parked);
            return;
        }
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
    if (parked->bodyComing) {
        if (!bodyArrived(parked)) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                dropParked(parked);
            return;
        }
        bodyDone(parked);
    } else if (!inspectHead(parked)) {
        return;
    }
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

bool TaroNetServerLoop::inspectHead(Parked *parked)
{
    QTcpSocket *socket = parked->socket;
    const qint64 available = socket->bytesAvailable();
    if (available <= 0) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            dropParked(parked);
        return false;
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
        return false;
    return available >= kMaxHeadBytes || frameRequest(parked, head);
}

bool TaroNetServerLoop::frameRequest(Parked *parked, const QByteArray &head)
{
    const Framing framing = frameHead(m_server, head);
    // A refused head, no body or one too large for a command: its runner deals with it now.
    if (framing.headBytes == 0 || framing.length > kBufferedBodyBytes
        || (!framing.chunked && framing.length == 0))
        return true;
    QTcpSocket *socket = parked->socket;
    parked->bodyComing = true;
    ++m_bodiesComing;
    parked->version = framing.version;
    // The body as a whole has a deadline from the end of its head, however it trickles.
    parked->deadline.start(m_bodyTimeout.load());
    if (framing.chunked) {
        parked->chunked = std::make_unique<ChunkedBody>(framing.headBytes);
    } else {
        parked->requestEnd = framing.headBytes + framing.length;
        socket->setReadBufferSize(qMax(kMaxHeadBytes, parked->requestEnd));
    }
    if (bodyArrived(parked)) {
        bodyDone(parked);
        return true;
    }
    if (framing.expectsContinue) {
        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        socket->flush();
        parked->continueSent = true;
    }
    return false;
}

void TaroNetServerLoop::bodyDone(Parked *parked)
{
    if (!parked->bodyComing)
        return;
    parked->bodyComing = false;
    --m_bodiesComing;
}

bool TaroNetServerLoop::bodyArrived(Parked *parked)
{
    if (parked->chunked)
        return parked->chunked->take(parked->socket);
    return parked->socket->bytesAvailable() >= parked->requestEnd;
}

void TaroNetServerLoop::refuseLateBody(Parked *parked)
{
    QTcpSocket *socket = parked->socket;
    bodyTimedOut(socket);
    const QByteArray version = parked->version.isEmpty() ? QByteArray("HTTP/1.0") : parked->version;
    m_parked.removeOne(parked);
    bodyDone(parked);
    delete parked;
    socket->disconnect();
    connectionClosed(socket);
    socket->setReadBufferSize(0);
    answerAndClose(
        socket, version + " 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
    const bool continueSent = parked->continueSent;
    bodyDone(parked);
    if (parked->chunked) {
        // The runner reads the request from its start.
        const QByteArray &taken = parked->chunked->taken();
        for (int i = taken.size() - 1; i >= 0; --i)
            socket->ungetChar(taken.at(i));
    }
    delete parked; // its connections and timer go with it
    socket->setReadBufferSize(0);
    socket->moveToThread(nullptr); // the runner takes it on its own thread
    auto *runner = new TaroNetHandlerRunner(this, socket, peer, continueSent);
    runner->setAutoDelete(true);
    {
        QMutexLocker lock(&m_loopMutex);
        m_pool->start(runner, 0);
    }
    makeRoomOnPool();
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

void TaroNetServerLoop::lendThread(TaroNetHandlerRunner *runner)
{
    {
        QMutexLocker lock(&m_loopMutex);
        if (m_pool)
            m_pool->releaseThread();
    }
    ++m_lentThreads;
    // Its address's next request may take the thread's place in the share.
    if (runner->holdsShare())
        releaseThread(runner->peer());
}

void TaroNetServerLoop::reclaimThread(TaroNetHandlerRunner *runner)
{
    {
        QMutexLocker lock(&m_loopMutex);
        if (m_pool)
            m_pool->reserveThread();
    }
    --m_lentThreads;
    // Back whatever the share holds now: the request goes on where it was.
    if (runner->holdsShare()) {
        QMutexLocker lock(&m_addressMutex);
        ++m_addressThreads[runner->peer()];
        ++m_threadsHeld;
    }
}

int TaroNetServerLoop::lentThreads() const
{
    return m_lentThreads.load();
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
    bodyDone(parked);
    if (parked->waiting) {
        QMutexLocker lock(&m_addressMutex);
        if (--m_addressWaiting[parked->peer] <= 0)
            m_addressWaiting.remove(parked->peer);
    }
    QTcpSocket *socket = parked->socket;
    // The busy answer takes the version from the request line.
    if (parked->chunked) {
        const QByteArray &taken = parked->chunked->taken();
        for (int i = taken.size() - 1; i >= 0; --i)
            socket->ungetChar(taken.at(i));
    }
    delete parked;
    socket->disconnect();
    connectionClosed(socket);
    socket->setReadBufferSize(0);
    answerBusy(socket);
}

void TaroNetServerLoop::dropParked(Parked *parked)
{
    if (!m_parked.removeOne(parked))
        return;
    bodyDone(parked);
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
    // must not cost clients that are being served their kept-alive connections. One still
    // sending the rest of its last answer is not idle and is never taken, nor is one whose
    // handler keeps it past the idle wait: an RTSP control link is silent while its stream
    // plays, and its end would end the stream. An address's own waiting requests never make
    // room for another of its own.
    Parked *oldestWaiting = nullptr;
    Parked *oldestSilent = nullptr;
    for (Parked *parked : qAsConst(m_parked)) {
        if (peer && parked->peer != *peer)
            continue;
        if (parked->waiting) {
            if (!peer && !oldestWaiting)
                oldestWaiting = parked;
        } else if (!parked->served && !oldestSilent) {
            oldestSilent = parked;
        }
    }
    // A client that asked nothing yet, or whose request is still on its way, is told the
    // server is busy; one idle after its answers just sees its connection end.
    if (oldestWaiting) {
        refuseWaiting(oldestWaiting);
        return true;
    }
    if (oldestSilent) {
        refuseWaiting(oldestSilent);
        return true;
    }
    for (Parked *parked : qAsConst(m_parked)) {
        if ((peer && parked->peer != *peer) || parked->waiting || !parked->served
            || parked->socket->bytesToWrite() > 0)
            continue;
        const QSharedPointer<TaroNetHandler> last = parked->handler.toStrongRef();
        if (last && last->idleGrace() > 0)
            continue;
        dropParked(parked);
        return true;
    }
    return false;
}

bool TaroNetServerLoop::evictStalledStream()
{
    const qint64 age = m_stalledStreamAge.load();
    // Held through the pass so that no listed runner can finish and be deleted under us.
    QMutexLocker abortLock(&m_abortMutex);
    QList<TaroNetHandlerRunner *> runners;
    {
        QMutexLocker lock(&m_runnerMutex);
        runners = m_runners;
    }
    TaroNetHandlerRunner *stalled = nullptr;
    qint64 longest = 0;
    for (TaroNetHandlerRunner *runner : qAsConst(runners)) {
        const qint64 idle = runner->stalledFor();
        if (idle >= age && idle > longest) {
            longest = idle;
            stalled = runner;
        }
    }
    if (!stalled)
        return false;
    const QHostAddress peer = stalled->peer();
    stalled->abort();
    abortLock.unlock();
    makeWait(peer);
    {
        QMutexLocker lock(&m_addressMutex);
        if (m_stalledLogged.contains(peer))
            return true;
        m_stalledLogged.insert(peer);
    }
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("close connection from %1: it took nothing of its answer for %2 ms while "
                       "the server is full")
            .arg(peer.toString())
            .arg(longest));
    return true;
}

void TaroNetServerLoop::makeWait(const QHostAddress &peer)
{
    if (m_stalledPeers.size() >= kMaxRefusedPeers) {
        for (auto it = m_stalledPeers.begin(); it != m_stalledPeers.end();)
            it = it.value().hasExpired() ? m_stalledPeers.erase(it) : std::next(it);
        if (m_stalledPeers.size() >= kMaxRefusedPeers)
            m_stalledPeers.clear();
    }
    m_stalledPeers.insert(peer, QDeadlineTimer(kStalledPeerWait));
}

void TaroNetServerLoop::makeRoomOnPool()
{
    if (!m_roomTimer || m_stopping.load())
        return;
    const int pool = qMax(1, m_maxConnections / 2);
    const int queued = threadsHeld() - pool;
    if (queued <= 0) {
        m_roomTimer->stop();
        return;
    }
    // Runners already told to end free their threads in a moment.
    int leaving = 0;
    {
        QMutexLocker abortLock(&m_abortMutex);
        QMutexLocker lock(&m_runnerMutex);
        for (const TaroNetHandlerRunner *runner : qAsConst(m_runners))
            leaving += runner->isAborted() ? 1 : 0;
    }
    for (int i = leaving; i < queued; ++i) {
        if (!evictStalledStream())
            break;
    }
    if (!m_roomTimer->isActive())
        m_roomTimer->start();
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
    answerAndClose(socket,
        version + " 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

void TaroNetServerLoop::answerAndClose(QTcpSocket *socket, const QByteArray &answer)
{
    socket->disconnect();
    {
        // Owned by the loop until it is done, so a loop that ends first still deletes it.
        QMutexLocker lock(&m_loopMutex);
        if (m_context)
            socket->setParent(m_context);
    }
    socket->write(answer);
    socket->flush();
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Closing while the client's request is still unread would reset the connection, and the
    // reset could overtake the answer: this side ends its sending once the answer is out, and
    // drops what comes until the client closes, for a bounded time and amount.
    const auto endSending = [socket] {
        if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    };
    auto dropped = std::make_shared<qint64>(0);
    connect(socket, &QIODevice::bytesWritten, socket, endSending);
    connect(socket, &QIODevice::readyRead, socket, [socket, dropped] {
        *dropped += socket->readAll().size();
        if (*dropped > kLingerBytes) {
            socket->abort();
            socket->deleteLater();
        }
    });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kLingerWait, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->readAll();
    endSending();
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
