/*
 * Answers a client's first command with the server's facts and, once its protocol version is
 * accepted, with the modulus of the handshake key encrypted under the daemon key. Two keys are in
 * play: the base class's rsaKey() supplies the process-wide handshake key, while the override here
 * supplies the daemon key, which also goes to runCommand() for the request check. The facts and
 * the version test are static and work only on what they are passed, so another command can give
 * the same answer.
 */
#include "proc/taroprochello.h"

#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <climits>

namespace {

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
    if (action != TaroProc::kActionHello)
        return false;
    if (!writeServerFacts(server(), m_users, map))
        return false;

    // The qualified call skips the override and yields the handshake key; the plain rsaKey() after
    // it is the daemon key. Only the modulus, the public half, is sealed.
    TaroRsaKey *handshake = TaroProcHandler::rsaKey();
    const QByteArray sealed = rsaKey()->encrypt(hexBytes(handshake->modulusHex()));
    if (sealed.isEmpty())
        return false;
    map.insert(TaroProc::kKeyToken, QString::fromLatin1(sealed.toBase64()));
    return true;
}

TaroRsaKey *TaroProcHello::rsaKey()
{
    static QMutex mutex;
    static TaroRsaKey key; // written once under mutex before it is published
    static std::atomic<bool> loaded { false };
    // The acquire load pairs with the release store, so a thread that sees true also sees the
    // finished key. The second test, under the mutex, keeps a thread that waited there from
    // loading the key again while others already use it.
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
    // Versions are only compared and stored, so any whole number will do.
    int version = requestInt(map, TaroProc::kKeyProtocolVersion, 0, INT_MIN, INT_MAX);
    if (version == 0)
        version = requestInt(map, TaroProc::kKeyVersion, 0, INT_MIN, INT_MAX);
    return version;
}

bool TaroProcHello::writeServerFacts(
    TaroNetServer *server, TaroUserRegistry *users, QVariantMap &map)
{
    // Without a registry, or with no users in it, the server reports itself public; the first user
    // makes it private.
    const bool open = !users || users->userCount() < 1;
    map.insert(TaroProc::kKeyServerName, server ? server->serverName() : QString());
    map.insert(
        TaroProc::kKeyServerAccess, open ? TaroProc::kAccessPublic : TaroProc::kAccessPrivate);
    const QString version = server ? server->serverVersion() : QString();
    if (!version.isEmpty())
        map.insert(TaroProc::kKeyServerVersion, version);
    map.insert(TaroProc::kKeyServerProtocolVersion, kProtocolVersion);

    // The facts are already in the map here, so a refused client still learns the server's name
    // and version.
    const int client = clientVersion(map);
    const bool ignore = map.value(TaroProc::kKeyIgnoreProtocolVersion).toBool();
    if (ignore)
        return true;
    // With limits 3 and 35, versions 4 to 35 pass, 36 is too new, and 3 or less is too old, which
    // includes the 0 of a client that named no version.
    if (client <= kOldestRefusedVersion) {
        map.insert(TaroProc::kKeyError, TaroProc::kErrProtocolOld);
        return false;
    }
    if (client > kProtocolVersion) {
        map.insert(TaroProc::kKeyError, TaroProc::kErrProtocolNew);
        return false;
    }
    return true;
}
