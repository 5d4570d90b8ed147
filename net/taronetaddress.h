#ifndef TARONETADDRESS_H
#define TARONETADDRESS_H

#include <QHostAddress>
#include <QList>
#include <QString>

// A new unique device name text ("uuid:" and a fresh UUID).
QString createUdnString();
// A non-null IPv4 address other than 255.255.255.255, 127.0.0.1 and 0.0.0.0.
bool isUsableAddress(const QHostAddress &address);
// The usable addresses of the interfaces that are up and not loopback, in the system's order.
QList<QHostAddress> localInterfaceAddresses();

#endif // TARONETADDRESS_H
