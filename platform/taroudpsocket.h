#ifndef TAROUDPSOCKET_H
#define TAROUDPSOCKET_H

#include <QHostAddress>
#include <QtGlobal>

// One UDP socket bound to a local port of every address of one family, sending datagrams
// without blocking. Not a QObject: usable from any one thread at a time without an event loop.
class TaroUdpSocket
{
public:
    TaroUdpSocket() = default;
    ~TaroUdpSocket();

    // Binds to `port` (0: one the system picks) on the wildcard address of the family. The port
    // is exclusive: a port in use fails. False on failure, with the socket closed.
    bool bind(int port, bool ipv6);
    void close();
    bool isBound() const { return m_fd >= 0; }
    bool isIpv6() const { return m_ipv6; }
    int localPort() const { return m_port; }
    // The whole datagram or nothing; -1 on failure (a full send buffer counts as failure).
    qint64 sendTo(const char *data, int size, const QHostAddress &address, int port);
    // One waiting datagram, cut at `size`, without blocking: its length and sender, or -1 when
    // none waits.
    qint64 receiveFrom(char *data, int size, QHostAddress *from);
    void swap(TaroUdpSocket &other);

private:
    Q_DISABLE_COPY(TaroUdpSocket)

    int m_fd = -1;
    int m_port = 0;
    bool m_ipv6 = false;
};

#endif // TAROUDPSOCKET_H
