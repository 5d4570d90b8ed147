#ifndef TARODNSSD_H
#define TARODNSSD_H

#include <QString>

#include <cstdint>

struct _DNSServiceRef_t;

// DNS-SD registration through the system's dns_sd client library, loaded at run time so that
// the daemon runs on without it. Replies of the library are never read.
namespace TaroDnsSd {

using ServiceRef = _DNSServiceRef_t *;

// dns_sd.h's kDNSServiceErr_Unknown: what register answers when the library or the function is
// missing.
constexpr int kErrorUnknown = -65537;

// The library file opened on first use: PLUME_DNSSD_LIBRARY when set, else "libdns_sd.so.1".
// Changing it drops the library loaded so far (tests only; no registration may be alive).
void setLibraryName(const QString &name);
QString libraryName();

// DNSServiceRegister with no name, domain, host or TXT record on every interface; `port` is
// the host-order port, sent in network order. `ref` is set to the new reference or null.
int registerService(
    ServiceRef *ref, const QByteArray &registrationType, quint16 port, void *context);
// DNSServiceRefDeallocate; nothing when `ref` is null or the library is missing.
void deallocate(ServiceRef ref);

} // namespace TaroDnsSd

#endif // TARODNSSD_H
