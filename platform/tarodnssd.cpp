/*
 * Forwards registration and release to functions looked up by name in a library that is loaded
 * when one of them is first needed. One process-wide Library holds the file name, the handle and
 * the two function pointers, guarded by its mutex. Lookups happen once, and a failed one is
 * remembered until setLibraryName clears the state. The mutex is held for the lookup but not for
 * the call into the library, so a slow call does not hold up other threads. A reference must go
 * back through deallocate before the library is changed.
 */
#include "platform/tarodnssd.h"

#include "core/tarologger.h"

#include <QLibrary>
#include <QMutex>
#include <QtEndian>

#include <dns_sd.h>

namespace {

const char *const kDefaultLibrary = "libdns_sd.so.1";

using RegisterFunction = DNSServiceErrorType(DNSSD_API *)(DNSServiceRef *, DNSServiceFlags,
    uint32_t, const char *, const char *, const char *, const char *, uint16_t, uint16_t,
    const void *, DNSServiceRegisterReply, void *);
using DeallocateFunction = void(DNSSD_API *)(DNSServiceRef);

struct Library
{
    QMutex mutex; // guards everything below
    // Tests point a whole daemon at a stand-in library through the environment.
    QString name
        = qEnvironmentVariable("PLUME_DNSSD_LIBRARY", QString::fromLatin1(kDefaultLibrary));
    QLibrary library;
    // Set before the attempt, so a missing library is tried and logged once and not at each
    // lookup.
    bool loadTried = false;
    RegisterFunction registerFunction = nullptr;
    // Tells a function not looked up yet from one looked up and not found; the pointer is null in
    // both cases.
    bool registerResolved = false;
    DeallocateFunction deallocateFunction = nullptr;
    bool deallocateResolved = false;

    static Library &instance()
    {
        // Built at the first call, which is when the environment variable is read. C++ makes this
        // initialization thread-safe, so the mutex is not needed for it.
        static Library library;
        return library;
    }

    // Caller holds the mutex.
    QFunctionPointer resolve(const char *symbol)
    {
        if (!loadTried) {
            loadTried = true;
            // Avahi's compatibility layer otherwise warns on stderr at every call.
            qputenv("AVAHI_COMPAT_NOWARN", "1");
            library.setFileName(name);
            if (!library.load())
                taroLog("sys", TaroLogWarning,
                    QStringLiteral("dns-sd library not loaded: %1").arg(library.errorString()));
        }
        return library.isLoaded() ? library.resolve(symbol) : nullptr;
    }
};

// Never runs: replies are not processed, the reference's socket is never read.
void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char *,
    const char *, const char *, void *)
{
}

} // namespace

namespace TaroDnsSd {

// The cached pointers lead into the unloaded code, so they are dropped together with the library.
// The new name is only stored here; the next lookup loads it. No call into the old library may be
// running, as the mutex does not cover those.
void setLibraryName(const QString &name)
{
    Library &lib = Library::instance();
    QMutexLocker lock(&lib.mutex);
    if (lib.library.isLoaded())
        lib.library.unload();
    lib.name = name;
    lib.loadTried = false;
    lib.registerFunction = nullptr;
    lib.registerResolved = false;
    lib.deallocateFunction = nullptr;
    lib.deallocateResolved = false;
}

QString libraryName()
{
    Library &lib = Library::instance();
    QMutexLocker lock(&lib.mutex);
    return lib.name;
}

int registerService(
    ServiceRef *ref, const QByteArray &registrationType, quint16 port, void *context)
{
    *ref = nullptr;
    // Copied out under the mutex and called after it is released.
    RegisterFunction function;
    {
        Library &lib = Library::instance();
        QMutexLocker lock(&lib.mutex);
        if (!lib.registerResolved) {
            lib.registerResolved = true;
            lib.registerFunction
                = reinterpret_cast<RegisterFunction>(lib.resolve("DNSServiceRegister"));
        }
        function = lib.registerFunction;
    }
    if (!function)
        return kErrorUnknown;
    // The library writes to a local first, so the caller's reference stays null until the call has
    // returned.
    DNSServiceRef made = nullptr;
    // The port goes in as network-order bytes: 8080 is 0x1F90 and is laid out as 1F 90 on any
    // host.
    const int result = function(&made, 0, 0, nullptr, registrationType.constData(), nullptr,
        nullptr, qToBigEndian(port), 0, nullptr, registerReply, context);
    *ref = made;
    // 0 is success; other values are the library's own error codes.
    return result;
}

void deallocate(ServiceRef ref)
{
    // Checked before the lookup, so releasing nothing does not load the library.
    if (!ref)
        return;
    DeallocateFunction function;
    {
        Library &lib = Library::instance();
        QMutexLocker lock(&lib.mutex);
        // Kept apart from the register lookup, so one function missing from the library does not
        // rule out the other.
        if (!lib.deallocateResolved) {
            lib.deallocateResolved = true;
            lib.deallocateFunction
                = reinterpret_cast<DeallocateFunction>(lib.resolve("DNSServiceRefDeallocate"));
        }
        function = lib.deallocateFunction;
    }
    if (function)
        function(ref);
}

} // namespace TaroDnsSd
