#include "proc/taroprochello.h"

#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace {

int intValue(const QVariantMap &map, const char *key)
{
    bool ok = false;
    const int value = map.value(QLatin1String(key)).toInt(&ok);
    return ok ? value : 0;
}

// Hex text to bytes, most significant first; an odd count gets its leading zero back.
QByteArray hexBytes(QByteArray hex)
{
    if (hex.size() % 2 != 0)
        hex.prepend('0');
    return QByteArray::fromHex(hex);
}

} // namespace

TaroProcHello::TaroProcHello(const QRegularExpression &path, TaroUserRegistry *users)
    : TaroProcHandler(path)
    , m_users(users)
{
}

TaroProcHello::~TaroProcHello() = default;

void TaroProcHello::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    runCommand(request, response, rsaKey());
}

bool TaroProcHello::handleAction(const QUrl &, const QString &action, QVariantMap &map)
{
    if (action != QLatin1String(kActionHello))
        return false;
    if (!writeServerFacts(server(), m_users, map))
        return false;

    TaroRsaKey *handshake = TaroProcHandler::rsaKey();
    const QByteArray sealed = rsaKey()->encrypt(hexBytes(handshake->modulusHex()));
    if (sealed.isEmpty())
        return false;
    map.insert(QLatin1String(kKeyToken), QString::fromLatin1(sealed.toBase64()));
    return true;
}

TaroRsaKey *TaroProcHello::rsaKey()
{
    static QMutex mutex;
    static TaroRsaKey key; // written once under mutex before it is published
    static std::atomic<bool> loaded { false };
    if (!loaded.load(std::memory_order_acquire)) {
        QMutexLocker lock(&mutex);
        if (!loaded.load(std::memory_order_relaxed)) {
            key.loadPrivateKey(TaroUserRegistry::privateKeyText());
            loaded.store(true, std::memory_order_release);
        }
    }
    return &key;
}

int TaroProcHello::clientVersion(const QVariantMap &map)
{
    int version = intValue(map, kKeyProtocolVersion);
    if (version == 0)
        version = intValue(map, kKeyVersion);
    return version;
}

bool TaroProcHello::writeServerFacts(
    TaroNetServer *server, TaroUserRegistry *users, QVariantMap &map)
{
    const bool open = !users || users->userCount() < 1;
    map.insert(QLatin1String(kKeyServerName), server ? server->serverName() : QString());
    map.insert(
        QLatin1String(kKeyServerAccess), QLatin1String(open ? kAccessPublic : kAccessPrivate));
    const QString version = server ? server->serverVersion() : QString();
    if (!version.isEmpty())
        map.insert(QLatin1String(kKeyServerVersion), version);
    map.insert(QLatin1String(kKeyServerProtocolVersion), kProtocolVersion);

    const int client = clientVersion(map);
    const bool ignore = map.value(QLatin1String(kKeyIgnoreProtocolVersion)).toBool();
    if (ignore)
        return true;
    if (client <= kOldestRefusedVersion) {
        map.insert(QLatin1String(kKeyError), QLatin1String(kErrProtocolOld));
        return false;
    }
    if (client > kProtocolVersion) {
        map.insert(QLatin1String(kKeyError), QLatin1String(kErrProtocolNew));
        return false;
    }
    return true;
}
