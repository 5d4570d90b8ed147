#ifndef TARONETSERVERCHECK_H
#define TARONETSERVERCHECK_H

#include <QRunnable>

class TaroNetServer;

// One public-address check on a pool thread: asks the IP-echo service and, when its answer
// differs from the address the server knows, has the server look at its network again.
class TaroNetServerCheck : public QRunnable
{
public:
    explicit TaroNetServerCheck(TaroNetServer *server);
    void run() override;

private:
    TaroNetServer *m_server;
};

#endif // TARONETSERVERCHECK_H
