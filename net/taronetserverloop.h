#ifndef TARONETSERVERLOOP_H
#define TARONETSERVERLOOP_H

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QVariant>
#include <QWeakPointer>

#include <atomic>

class QObject;
class QRunnable;
class QTcpSocket;
class QThreadPool;
class TaroHandler;
class TaroNetHandler;
class TaroNetHandlerRunner;
class TaroNetServer;
class TaroNetServerHost;

// The server's listening thread: owns the listening socket and the pool of connection runners
// (half as many threads as the connection limit). Commands arrive as queued messages; the
// outcome is reported by listeningStarted/listeningStopped.
//
// A connection holds a pool thread only while a request of it is being served: until a whole
// request head has arrived, and between the requests of a kept-alive connection, the loop
// thread holds it ("parked"). So silent, slow or idle clients cannot starve the pool. Only a
// client whose next whole head follows its answer at once stays with its runner, and only
// while the pool has a thread to spare. At most
// the connection limit are open at once: past it the oldest parked connection makes room,
// and when every open connection is being served the newcomer gets the busy answer.
class TaroNetServerLoop : public QThread
{
    Q_OBJECT
public:
    TaroNetServerLoop(TaroNetServer *server, int maxConnections);
    ~TaroNetServerLoop() override;

    TaroNetServer *server() const;
    int maxConnections() const;

    void startListening(const QHostAddress &address, int port);
    void stopListening();
    void suspendListening();
    void resumeListening();

    bool isListening() const;
    int serverPort() const;
    QHostAddress serverAddress() const;
    bool hasActiveRunners() const;
    // A stop is in progress: connections still served then are not kept open afterwards.
    bool isStopping() const;
    void startRunnable(QRunnable *job);

    // How long a kept-alive or new connection waits in one slice (11 slices in all) for its
    // next request, and how long a refused connection may take to send its request line.
    int idleWaitSlice() const;
    void setIdleWaitSlice(int msecs);
    int busyAnswerWait() const;
    void setBusyAnswerWait(int msecs);
    // How long a request head may take from its first byte to its end, however it trickles.
    int headTimeout() const;
    void setHeadTimeout(int msecs);
    // Open connections: parked and being served.
    int openConnections() const;
    // The pool has a thread without work: no connection waits for one.
    bool hasIdleThread() const;
    // `socket` holds a whole request head, or bytes its parser refuses at once: a runner may
    // read it without waiting for more.
    static bool headArrived(QTcpSocket *socket);

    // A runner's connection stays open for its next request: the loop holds it again.
    // `socket` has no thread affinity; `handler` served its last request.
    void handBack(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler);
    // A runner closed its connection.
    void connectionClosed();

Q_SIGNALS:
    void listeningStarted(QString err);
    void listeningStopped();

public Q_SLOTS:
    void onIncomingConnection(qintptr socket);
    void onHandleMessage(int what, int first, int second, QVariant value);
    void onStartListening(QHostAddress address, int port);
    void onStopListening();
    void onSuspendListening();
    void onResumeListening();
    void onRunnerStarted(TaroNetHandlerRunner *runner);
    void onRunnerFinished(TaroNetHandlerRunner *runner);

protected:
    void run() override;

private:
    struct Parked;

    void post(int what, int first = 0, const QVariant &value = QVariant());
    void park(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler, bool served);
    // `inSignal`: called from the socket's own readyRead, which must not see the socket go.
    void inspect(Parked *parked, bool inSignal);
    void dispatch(Parked *parked);
    void dropParked(Parked *parked);
    // Closes a parked connection to make room; false when none is parked.
    bool evictOldest();
    void closeSocket(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler);
    void answerBusy(qintptr descriptor);
    void sendBusyAnswer(QTcpSocket *socket);

    mutable QMutex m_loopMutex; // guards m_host, m_queue, m_pool, m_context, listening socket calls
    TaroNetServer *m_server;
    TaroNetServerHost *m_host = nullptr;
    TaroHandler *m_queue = nullptr;
    QThreadPool *m_pool = nullptr;
    QObject *m_context = nullptr; // lives on the loop thread: receives handed-back connections
    QMutex m_abortMutex; // held through a stop's abort pass; a finishing runner waits for it
    QMutex m_runnerMutex; // guards m_runners
    QList<TaroNetHandlerRunner *> m_runners;
    const int m_maxConnections;
    std::atomic<int> m_activeRunners { 0 };
    std::atomic<int> m_suspended { 0 };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_idleWaitSlice;
    std::atomic<int> m_busyAnswerWait;
    std::atomic<int> m_headTimeout;
    std::atomic<int> m_openConnections { 0 };
    QList<QTcpSocket *> m_busySockets; // refused connections awaiting their answer; loop thread
    QList<Parked *> m_parked; // oldest first; loop thread only
};

#endif // TARONETSERVERLOOP_H
