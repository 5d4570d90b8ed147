/*
 * Opens, uses and closes one non-blocking UDP descriptor through the POSIX socket calls. A
 * successful bind stores the descriptor, the family and the real port together, and both transfer
 * calls return -1 while no descriptor is held. The stored family decides which address structure a
 * send builds, and so which destinations it accepts.
 */
#include "platform/taroudpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

TaroUdpSocket::~TaroUdpSocket()
{
    close();
}

bool TaroUdpSocket::bind(int port, bool ipv6)
{
    // Closing comes before the port check, so even a call with a bad port drops the earlier
    // socket.
    close();
    if (port < 0 || port > 65535)
        return false;
    const int fd
        = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_storage storage;
    // Zeroing also clears the fields not set below, such as the IPv6 scope and flow label.
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length;
    if (ipv6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_any;
        address->sin6_port = htons(quint16(port));
        length = sizeof(sockaddr_in6);
        // IPv4 clients get sockets of their own family.
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_ANY);
        address->sin_port = htons(quint16(port));
        length = sizeof(sockaddr_in);
    }
    // getsockname() writes the address really bound over the requested one, so a request for port
    // 0 ends with the port the system picked. The members change only once both calls succeed.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_ipv6 = ipv6;
    m_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return true;
}

void TaroUdpSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The reset makes a repeated close harmless: bind() and the destructor both call this without
    // checking.
    m_fd = -1;
    m_port = 0;
}

qint64 TaroUdpSocket::sendTo(const char *data, int size, const QHostAddress &address, int port)
{
    if (m_fd < 0 || size < 0 || port <= 0 || port > 65535)
        return -1;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length;
    bool isV4 = false;
    // An IPv4-mapped IPv6 address converts too, so an IPv4 socket can send to it.
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!m_ipv6) {
        if (!isV4)
            return -1;
        auto *target = reinterpret_cast<sockaddr_in *>(&storage);
        target->sin_family = AF_INET;
        target->sin_addr.s_addr = htonl(v4);
        target->sin_port = htons(quint16(port));
        length = sizeof(sockaddr_in);
    } else {
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return -1;
        auto *target = reinterpret_cast<sockaddr_in6 *>(&storage);
        target->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&target->sin6_addr, bytes.c, 16);
        target->sin6_port = htons(quint16(port));
        target->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    }
    ssize_t sent;
    // Only an interrupted call is repeated; a full buffer ends the loop, which keeps the call from
    // blocking.
    do {
        sent = ::sendto(m_fd, data, size_t(size), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr *>(&storage), length);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : qint64(sent);
}

qint64 TaroUdpSocket::receiveFrom(char *data, int size, QHostAddress *from)
{
    if (m_fd < 0 || size < 0)
        return -1;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length = sizeof(storage);
    ssize_t received;
    do {
        received = ::recvfrom(m_fd, data, size_t(size), MSG_DONTWAIT,
            reinterpret_cast<sockaddr *>(&storage), &length);
    } while (received < 0 && errno == EINTR);
    // Zero is not a failure: an empty datagram is valid in UDP and gives length 0.
    if (received < 0)
        return -1;
    if (from)
        from->setAddress(reinterpret_cast<const sockaddr *>(&storage));
    return qint64(received);
}

void TaroUdpSocket::swap(TaroUdpSocket &other)
{
    // The descriptor changes owner without being closed, so port and family must move with it.
    std::swap(m_fd, other.m_fd);
    std::swap(m_port, other.m_port);
    std::swap(m_ipv6, other.m_ipv6);
}
