/*
 * Makes device name texts and picks the IPv4 addresses of this computer that others may be given,
 * by filtering what the system reports for its interfaces.
 */
#include "net/taronetaddress.h"

#include "upnp/taroupnptypes.h"

#include <QNetworkInterface>

QString createUdnString()
{
    return TaroUpnp::Udn::createUdn().toString();
}

bool isUsableAddress(const QHostAddress &address)
{
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 ip = address.toIPv4Address();
    return ip != 0xFFFFFFFFu && ip != 0x7F000001u && ip != 0u;
}

QList<QHostAddress> localInterfaceAddresses()
{
    QList<QHostAddress> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            // An interface with several usable addresses adds each of them.
            if (isUsableAddress(entry.ip()))
                result.append(entry.ip());
        }
    }
    return result;
}
