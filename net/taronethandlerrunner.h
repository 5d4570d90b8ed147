#ifndef TARONETHANDLERRUNNER_H
#define TARONETHANDLERRUNNER_H

#include "core/tarolongwait.h"

#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QWeakPointer>

#include <atomic>

class QTcpSocket;
class TaroNetHandler;
class TaroNetRequest;
class TaroNetResponse;
class TaroNetServer;
class TaroNetServerLoop;

// Serves a request of one connection on a pool thread. A connection that stays open for its
// next request goes back to the loop, which holds it until that request's head has come.
// abort() may come from the loop thread while the runner reads or writes. Its handler works for
// the client's address (TaroOwnerScope), and while it waits long for others' work
// (TaroLongWait) the loop counts its thread as free.
class TaroNetHandlerRunner : public QObject, public QRunnable, private TaroLongWait::Host
{
    Q_OBJECT
public:
    TaroNetHandlerRunner(TaroNetServerLoop *loop, qintptr socketDescriptor);
    // Takes over a connection the loop held; `socket` has no thread affinity. The runner holds
    // one of the pool threads of `peer`'s share until it ends. `continueSent`: the loop told
    // the client to go on with the body of the first request.
    TaroNetHandlerRunner(TaroNetServerLoop *loop, QTcpSocket *socket, const QHostAddress &peer,
        bool continueSent = false);
    ~TaroNetHandlerRunner() override;

    bool holdsShare() const;
    QHostAddress peer() const;
    // How long the answer being written has waited for its client to take any byte; 0 when
    // none waits or the runner was aborted. Called from the loop thread.
    qint64 stalledFor() const;
    bool isAborted() const;

    void run() override;

public Q_SLOTS:
    virtual void abort();

public:
    // Serves one request; false when the connection is to end.
    virtual bool processRequest();
    // -1 no usable request, 0 close after the response, 1 the connection may stay open.
    int handleRequest(TaroNetRequest *request, TaroNetResponse *response);

private:
    // The client's next whole request head came within a moment of the answer.
    bool nextRequestCame();
    // Whether the client of the request being answered closed or reset its connection; on the
    // first sign that its sending ended, asks it to wait when it can be asked (`told`).
    bool clientGone(TaroNetResponse *response, bool *told);
    // The client's address, one form for IPv4 whichever way the socket reports it.
    QHostAddress clientAddress() const;
    void lendThread() override;
    void reclaimThread() override;

    TaroNetServerLoop *m_loop;
    TaroNetServer *m_server;
    qintptr m_socketDescriptor;
    QTcpSocket *m_socket = nullptr;
    const QHostAddress m_peer;
    const bool m_holdsShare = false;
    bool m_continueSent = false; // for the first request; runner thread
    mutable QMutex m_mutex; // guards m_request, m_response, m_handler and m_descriptorOpen
    TaroNetRequest *m_request = nullptr;
    TaroNetResponse *m_response = nullptr;
    QWeakPointer<TaroNetHandler> m_handler;
    QWeakPointer<TaroNetHandler> m_lastHandler; // chose for the request just served; runner thread
    bool m_descriptorOpen = false;
    std::atomic<int> m_aborted { 0 };
};

#endif // TARONETHANDLERRUNNER_H
