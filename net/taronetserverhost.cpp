/*
 * Accepts connections without QTcpServer's queue of pending sockets.
 */
#include "net/taronetserverhost.h"

#include "net/taronetserverloop.h"

TaroNetServerHost::TaroNetServerHost(TaroNetServerLoop *loop)
    : QTcpServer(nullptr)
    , m_loop(loop)
{
}

TaroNetServerHost::~TaroNetServerHost() = default;

void TaroNetServerHost::incomingConnection(qintptr descriptor)
{
    // No socket owns the descriptor yet: the loop must adopt or close it.
    m_loop->onIncomingConnection(descriptor);
}
