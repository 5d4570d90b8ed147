#ifndef TARONETSERVERHOST_H
#define TARONETSERVERHOST_H

#include <QTcpServer>

class TaroNetServerLoop;

// The loop's listening socket: hands every accepted descriptor straight to the loop.
class TaroNetServerHost : public QTcpServer
{
    Q_OBJECT
public:
    explicit TaroNetServerHost(TaroNetServerLoop *loop);
    ~TaroNetServerHost() override;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TaroNetServerLoop *m_loop;
};

#endif // TARONETSERVERHOST_H
