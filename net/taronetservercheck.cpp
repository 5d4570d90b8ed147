#include "net/taronetservercheck.h"

#include "net/taronetserver.h"

TaroNetServerCheck::TaroNetServerCheck(TaroNetServer *server)
    : m_server(server)
{
    setAutoDelete(true);
}

void TaroNetServerCheck::run()
{
    // The probed address is never stored: the router's (or the PIN service's) stays.
    QHostAddress probed = m_server->externalAddress();
    TaroNetServer::probeAddresses(nullptr, &probed);
    if (probed != m_server->externalAddress())
        QMetaObject::invokeMethod(m_server, "onNetworkChanged", Qt::QueuedConnection);
}
