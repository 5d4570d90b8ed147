#ifndef TARONETHANDLERRUNNER_H
#define TARONETHANDLERRUNNER_H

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

// Serves one accepted connection on a pool thread, one request after the other, until the
// connection ends. abort() may come from the loop thread while the runner waits or writes.
class TaroNetHandlerRunner : public QObject, public QRunnable
{
    Q_OBJECT
public:
    TaroNetHandlerRunner(TaroNetServerLoop *loop, qintptr socketDescriptor);
    ~TaroNetHandlerRunner() override;

    void run() override;

public Q_SLOTS:
    virtual void abort();

public:
    // Serves one request; false when the connection is to end.
    virtual bool processRequest();
    // -1 no usable request, 0 close after the response, 1 the connection may stay open.
    int handleRequest(TaroNetRequest *request, TaroNetResponse *response);

private:
    bool waitForNextRequest();

    TaroNetServerLoop *m_loop;
    TaroNetServer *m_server;
    qintptr m_socketDescriptor;
    QTcpSocket *m_socket = nullptr;
    QMutex m_mutex; // guards m_request, m_response, m_handler and m_descriptorOpen
    TaroNetRequest *m_request = nullptr;
    TaroNetResponse *m_response = nullptr;
    QWeakPointer<TaroNetHandler> m_handler;
    bool m_descriptorOpen = false;
    std::atomic<int> m_aborted { 0 };
};

#endif // TARONETHANDLERRUNNER_H
