/*
 * Listens on a netlink route socket for IPv4 address changes and reports how many arrived, not
 * which ones. open makes and binds the socket, the owner waits on the descriptor, and readChanges
 * then empties it. The descriptor is -1 whenever the watch is closed.
 */
#include "platform/taroaddresswatch.h"

#include "core/tarologger.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

TaroAddressWatch::~TaroAddressWatch()
{
    close();
}

bool TaroAddressWatch::open()
{
    // Opening again replaces the earlier socket instead of leaking it.
    close();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        taroLog("sys", TaroLogWarning,
            QStringLiteral("can't open the address watch: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    sockaddr_nl local;
    std::memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        taroLog("sys", TaroLogWarning,
            QStringLiteral("can't bind the address watch: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        return false;
    }
    // Stored only once bound, so isOpen never reports a socket that failed halfway.
    m_fd = fd;
    return true;
}

void TaroAddressWatch::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int TaroAddressWatch::readChanges()
{
    if (m_fd < 0)
        return 0;
    int changes = 0;
    // Aligned because the bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t size = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            // ENOBUFS: the kernel dropped messages; something did change.
            if (errno == ENOBUFS)
                ++changes;
            // Normally EAGAIN: the socket is non-blocking and nothing is left to read.
            break;
        }
        if (size == 0)
            break;
        // One read can carry several messages; NLMSG_NEXT lowers left by each one's aligned length
        // until NLMSG_OK finds no whole message.
        int left = int(size);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR)
                ++changes;
        }
    }
    return changes;
}
