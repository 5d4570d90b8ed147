#include "net/taronetserverloop.h"

#include "net/tarohandler.h"
#include "net/taronethandlerrunner.h"
#include "net/taronetserver.h"
#include "net/taronetserverhost.h"

#include <QRunnable>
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

const int kDefaultWait = 5000;
const qint64 kBusyLineLength = 1023;
const int kMinBusyPending = 16;

} // namespace

TaroNetServerLoop::TaroNetServerLoop(TaroNetServer *server, int maxConnections)
    : QThread(server)
    , m_server(server)
    , m_maxConnections(maxConnections)
    , m_idleWaitSlice(kDefaultWait)
    , m_busyAnswerWait(kDefaultWait)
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

void TaroNetServerLoop::run()
{
    {
        QMutexLocker lock(&m_loopMutex);
        m_pool = new QThreadPool;
        m_pool->setMaxThreadCount(qMax(1, m_maxConnections / 2));
        m_host = new TaroNetServerHost(this);
        m_suspended = 0;
    }

    exec();
    onStopListening();

    QMutexLocker lock(&m_loopMutex);
    delete m_pool;
    delete m_host;
    delete m_queue;
    m_pool = nullptr;
    m_host = nullptr;
    m_queue = nullptr;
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
    const QList<QTcpSocket *> busy = m_busySockets;
    for (QTcpSocket *socket : busy)
        sendBusyAnswer(socket);

    QMutexLocker lock(&m_loopMutex);
    if (QThreadPool *pool = m_pool) {
        lock.unlock();
        pool->waitForDone(-1);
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

void TaroNetServerLoop::onIncomingConnection(qintptr socket)
{
    if (m_suspended.load() == 0 && m_activeRunners.load() < m_maxConnections) {
        auto *runner = new TaroNetHandlerRunner(this, socket);
        runner->setAutoDelete(true);
        QMutexLocker lock(&m_loopMutex);
        m_pool->start(runner, 0);
        return;
    }
    answerBusy(socket);
}

void TaroNetServerLoop::answerBusy(qintptr descriptor)
{
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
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
}
