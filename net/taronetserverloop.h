#ifndef TARONETSERVERLOOP_H
#define TARONETSERVERLOOP_H

#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QVariant>
#include <QWeakPointer>

#include <atomic>

class QObject;
class QRunnable;
class QTcpSocket;
class QThreadPool;
class QTimer;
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
// never one whose handler keeps it past the idle wait (an RTSP session's control link), and
// when no open connection can make room the newcomer gets the busy answer. One client
// address holds at most its own limit, so that one host cannot take the pool or every
// connection; past it only that address's idle connections make room.
//
// A client that does not read its answers is not served further: once a connection's unsent
// answers pass a bound it goes back to the loop, which reads no more requests from it until
// the client has taken them, and closes it when the client takes nothing for the stall time.
//
// One client address is served on a share of the pool's threads only, and on no more than it
// holds once the pool is nearly taken: its further requests wait in the loop meanwhile, so
// that a few hosts whose requests take long (streams nobody reads) cannot hold every thread.
// Those waiting requests are the first to make room when the server is full.
//
// A request body of a command's size is read whole in the loop before the request takes a
// thread, so a body that trickles in costs a buffer and its deadline, not a thread. When
// requests wait for a thread, or every connection is taken, an answer whose client has taken
// nothing for a while (a stream nobody reads) is cut to make room; a newcomer the server still
// cannot hold is answered 503, and a body late at its deadline 408.
class TaroNetServerLoop : public QThread
{
    Q_OBJECT
public:
    // Unsent answer bytes past which a connection's next request waits until the client reads:
    // a few answers' worth, so pipelining clients keep their pace.
    static const qint64 kUnreadAnswerBytes = 65536;
    // Connections one client address may hold open: a household's devices together use far
    // fewer, and the rest of the limit stays for other hosts.
    static const int kAddressLimit = 32;
    // Pool threads one client address may hold at once, runners queued for a thread included:
    // a household's players ask for a few things at a time, and requests that hold a thread
    // long (a body that trickles in, an answer nobody reads) from a few hosts leave the rest
    // of the pool to the others.
    static const int kAddressThreadShare = 8;
    // One pool thread in this many is kept for addresses that hold none yet: a host that holds
    // some waits for its next one once the rest of the pool is taken, so that even several
    // hosts at their share leave threads to newcomers.
    static const int kReservedThreadPart = 5;
    // Largest request body read whole in the loop before its request takes a thread: the
    // largest command body. A larger one goes to its handler, which refuses it at once.
    static const int kBufferedBodyBytes = 1024 * 1024;
    // An answer whose client has taken no byte for this long is cut when its thread or its
    // connection is needed: a player that reads takes bytes far more often, and a newcomer
    // may wait this long for a thread behind a wave of fresh streams nobody reads.
    static const int kStalledStreamAge = 1000;
    // How long an address whose answer was cut for that waits behind others while every
    // connection or thread is taken: its next connections are refused then, so that hosts
    // that keep coming back do not take every place that frees up.
    static const int kStalledPeerWait = 10000;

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
    // How long a peer may take no byte of its answers before its connection is closed.
    int stallTimeout() const;
    void setStallTimeout(int msecs);
    // How long a request body may take to arrive whole after its head.
    int bodyTimeout() const;
    void setBodyTimeout(int msecs);
    // Open connections one client address may hold.
    int addressLimit() const;
    void setAddressLimit(int count);
    // Pool threads one client address may hold at once.
    int addressThreadShare() const;
    void setAddressThreadShare(int count);
    // How long an answer's client must have taken nothing before it is cut to make room.
    int stalledStreamAge() const;
    void setStalledStreamAge(int msecs);
    // Requests whose head has come and whose body the loop still waits for.
    int bodiesComing() const;
    // Pool threads held now by the requests of `peer`, and by all addresses.
    int threadsHeldBy(const QHostAddress &peer) const;
    int threadsHeld() const;
    // Requests of `peer` whose head has come, waiting for its share of the pool.
    int waitingRequestsOf(const QHostAddress &peer) const;
    // Open connections: parked and being served.
    int openConnections() const;
    // The pool has a thread without work: no connection waits for one.
    bool hasIdleThread() const;
    // `socket` holds a whole request, its body included, or bytes refused at once; false for a
    // chunked body, which the loop reads.
    static bool requestArrived(TaroNetServer *server, QTcpSocket *socket);

    // A runner's connection stays open for its next request: the loop holds it again.
    // `socket` has no thread affinity; `handler` served its last request.
    void handBack(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler);
    // A runner closed `socket`, which is still valid.
    void connectionClosed(QTcpSocket *socket);
    // A runner's thread waits long for others' work (its turn at a vetting child): the pool
    // and its address's share count the thread as free until it is reclaimed, so that others
    // are served meanwhile. Called on the runner's thread, in pairs. The threads this adds
    // are bounded by the connections open, each serving one request at most.
    void lendThread(TaroNetHandlerRunner *runner);
    void reclaimThread(TaroNetHandlerRunner *runner);
    // Runner threads lent now.
    int lentThreads() const;
    // A request body on `socket` did not arrive in time: logged once for its client address.
    void bodyTimedOut(QTcpSocket *socket);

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
    // True once the whole head has come and, when it has a body of a command's size, that too.
    bool inspectHead(Parked *parked);
    void dispatch(Parked *parked);
    // The head has come whole: waits for its body when it has one of a command's size. True
    // when the request can go to a runner now.
    bool frameRequest(Parked *parked, const QByteArray &head);
    // The body has come whole, or can no longer come as the loop waits for it.
    bool bodyArrived(Parked *parked);
    void bodyDone(Parked *parked);
    // The body did not come whole by its deadline: the client is told so.
    void refuseLateBody(Parked *parked);
    // Cuts the answer whose client has taken nothing the longest, for at least the stalled
    // stream age; false when there is none.
    bool evictStalledStream();
    // Requests wait for a pool thread: as many stalled answers are cut, now or once they are
    // old enough.
    void makeRoomOnPool();
    // `peer` waits behind others while the server is full, for the stalled-peer wait.
    void makeWait(const QHostAddress &peer);
    // Holds a request whose address is at its share until one of its threads is free.
    void holdBack(Parked *parked);
    // Hands waiting requests to runners, oldest first, as far as their shares allow.
    void serveWaiting();
    // Counts a pool thread for `peer` when its share allows one; false when it must wait.
    bool takeThread(const QHostAddress &peer);
    // A runner of `peer` that held a share ended: any thread.
    void releaseThread(const QHostAddress &peer);
    void dropParked(Parked *parked);
    // A waiting request, or a connection whose request has not come whole, makes room: it is
    // told the server is busy.
    void refuseWaiting(Parked *parked);
    void onParkedBytesWritten(Parked *parked);
    // Closes a parked connection to make room, of `peer` only when given; false when none is
    // parked idle.
    bool evictOldest(const QHostAddress *peer = nullptr);
    // Counts an accepted connection for its client address.
    void countConnection(QTcpSocket *socket, const QHostAddress &peer);
    int connectionsFrom(const QHostAddress &peer) const;
    void closeSocket(QTcpSocket *socket, const QWeakPointer<TaroNetHandler> &handler);
    void answerBusy(qintptr descriptor);
    void answerBusy(QTcpSocket *socket);
    void sendBusyAnswer(QTcpSocket *socket);
    // Sends `answer` and ends the connection once the client has read it: what it still sends
    // is read and dropped for a while, so that no reset overtakes the answer.
    void answerAndClose(QTcpSocket *socket, const QByteArray &answer);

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
    std::atomic<int> m_stallTimeout;
    std::atomic<int> m_addressLimit;
    std::atomic<int> m_addressThreadShare;
    std::atomic<int> m_bodyTimeout;
    std::atomic<int> m_stalledStreamAge;
    std::atomic<int> m_bodiesComing { 0 };
    QTimer *m_roomTimer = nullptr; // made by run(); loop thread only
    std::atomic<int> m_openConnections { 0 };
    std::atomic<int> m_lentThreads { 0 };
    // guards m_addressCounts, m_peers, m_addressThreads, m_threadsHeld, m_addressWaiting,
    // m_waitLogged, m_slowBodyLogged and m_stalledLogged; never held together with another lock
    mutable QMutex m_addressMutex;
    QHash<QHostAddress, int> m_addressCounts; // open connections per client address
    QHash<QTcpSocket *, QHostAddress> m_peers; // client address of every open connection
    QHash<QHostAddress, int> m_addressThreads; // pool threads held per client address
    int m_threadsHeld = 0; // pool threads held by all addresses
    QHash<QHostAddress, int> m_addressWaiting; // requests waiting for their address's share
    // Addresses whose cut was logged, forgotten with their last connection: one line for each
    // host that keeps on, not one for each request.
    QSet<QHostAddress> m_waitLogged;
    QSet<QHostAddress> m_slowBodyLogged;
    QSet<QHostAddress> m_stalledLogged;
    QList<QTcpSocket *> m_busySockets; // refused connections awaiting their answer; loop thread
    QList<Parked *> m_parked; // oldest first; loop thread only
    QSet<QHostAddress> m_refusedPeers; // at their limit since the last refusal; loop thread only
    // Addresses whose answers were cut as stalled, until when they wait; loop thread only.
    QHash<QHostAddress, QDeadlineTimer> m_stalledPeers;
};

#endif // TARONETSERVERLOOP_H
