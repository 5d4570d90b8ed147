/*
 * Logs clients in and out. The base handler passes handleAction() no request, so handleRequest()
 * first leaves the peer address in a thread-local that login() picks up. Login unseals the
 * credentials, asks the throttle, checks the account and reports the outcome to the throttle; only
 * then does it create a session and fill the reply map with the sealed session id and the server's
 * addresses. Logout finds the session again by the id in the map and closes it.
 */
#include "proc/taroprocauth.h"

#include "core/tarologger.h"
#include "core/tarorsakey.h"
#include "handlers/tarocoremediahandler.h"
#include "library/tarouser.h"
#include "library/tarouserregistry.h"
#include "net/taronetrequest.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprochello.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"

#include <QSize>

namespace {

const QByteArray kTag("proc-auth");
const QString kAnonymous = QStringLiteral("anonymous");
const QLatin1Char kTab('\t');
const QLatin1Char kBar('|');

// The peer of the request the calling thread answers; one handler serves many threads.
thread_local QHostAddress t_peer;

// Clears the address on every way out, so the next request on this worker thread can't inherit it.
// Scopes must not be nested: the inner one would leave a null address, not the outer one's.
class PeerScope
{
public:
    explicit PeerScope(const QHostAddress &peer) { t_peer = peer; }
    ~PeerScope() { t_peer = QHostAddress(); }
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;
};

// A name as the log may show it: its records are split at TAB and 0x1E, and a client must
// not be able to forge or break them.
QString printable(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        // TAB and 0x1E are both control characters. Each one is replaced by a single mark, so
        // "a<TAB>b" becomes "a?b" and the length stays.
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    }
    return out;
}

// An empty name is what a login on a server without accounts leaves behind.
QString loggedName(const QString &name)
{
    return name.isEmpty() ? kAnonymous : printable(name);
}

// Failed logins are kept in the log so that an administrator can see guessing.
void logRefusal(const QString &name, const QHostAddress &peer, const QString &why)
{
    // An IPv4 client seen through an IPv6 socket is logged in plain dotted form.
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    const QString address = isV4 ? QHostAddress(v4).toString() : peer.toString();
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("user '%1' login refused from %2: %3").arg(printable(name), address, why));
}

// Always landscape: 1080 by 1920 is kept as 1920 by 1080. If either side is missing or zero, the
// default replaces both.
QSize screenSize(const QVariantMap &map)
{
    const int width
        = requestInt(map, TaroProc::kKeyScreenWidth, 0, 0, TaroProcAuth::kMaxScreenSide);
    const int height
        = requestInt(map, TaroProc::kKeyScreenHeight, 0, 0, TaroProcAuth::kMaxScreenSide);
    if (width < 1 || height < 1)
        return QSize(TaroProcAuth::kDefaultScreenWidth, TaroProcAuth::kDefaultScreenHeight);
    return QSize(qMax(width, height), qMin(width, height));
}

// 0 stands for a level that was not told; login() relies on that.
int androidLevel(const QVariantMap &map, QLatin1String key)
{
    return requestInt(map, key, 0, 0, TaroProcAuth::kMaxAndroidSdk);
}

} // namespace

TaroProcAuth::TaroProcAuth(const QRegularExpression &path, TaroUserRegistry *users)
    : TaroProcHandler(path)
    , m_users(users)
{
}

TaroProcAuth::~TaroProcAuth() = default;

void TaroProcAuth::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    // Has to be a named local, so that it lives until runCommand() has returned. Passing the key
    // makes runCommand() check the request's magic before any action runs.
    const PeerScope peer(request->peerAddress());
    runCommand(request, response, rsaKey());
}

bool TaroProcAuth::handleAction(const QUrl &, const QString &action, QVariantMap &map)
{
    if (action == TaroProc::kActionLogin)
        return login(map);
    if (action == TaroProc::kActionLogout)
        return logout(map);
    return false;
}

bool TaroProcAuth::login(QVariantMap &map)
{
    return login(map, t_peer);
}

bool TaroProcAuth::login(QVariantMap &map, const QHostAddress &peer)
{
    TaroNetServer *server = this->server();
    // Comes before the credentials are looked at, so a refused login also carries what this put
    // into the map.
    if (!TaroProcHello::writeServerFacts(server, m_users, map))
        return false;

    const QString credentials = rsaKey()->decryptText(map.value(TaroProc::kKeyAuth).toString());
    // TAB wins if present, so a password may then contain a bar: "ann<TAB>p|w" gives "ann" and
    // "p|w", while "ann|p|w" gives three parts and is refused. Empty parts are kept, so an empty
    // password still counts as one. Text that did not unseal to two parts is refused even on a
    // server without accounts.
    const QChar separator = credentials.contains(kTab) ? QChar(kTab) : QChar(kBar);
    const QStringList parts = credentials.split(separator, Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        map.insert(TaroProc::kKeyError, TaroProc::kErrAuthRequired);
        return false;
    }

    TaroUser user;
    QString userName;
    // Without accounts this block is skipped: the user stays null, the name empty, and the
    // throttle is not involved.
    if (m_users && m_users->userCount() > 0) {
        const QString &name = parts.at(0);
        // While the address or the name waits, neither the name nor the password is looked
        // at, and every such attempt gets the same answer: guessing learns nothing from it.
        if (m_throttle.remainingWait(peer, name) > 0) {
            // Not recorded as a failure, so attempts made during the wait don't lengthen it.
            logRefusal(name, peer, QStringLiteral("too many failures, not checked"));
            map.insert(TaroProc::kKeyError, TaroProc::kErrAuthInvalidPass);
            return false;
        }
        user = m_users->findUser(name);
        if (user.isNull()) {
            m_throttle.recordFailure(peer, name);
            logRefusal(name, peer, QStringLiteral("no such user"));
            map.insert(TaroProc::kKeyError, TaroProc::kErrAuthInvalidUser);
            return false;
        }
        if (user.password() != parts.at(1)) {
            m_throttle.recordFailure(peer, name);
            logRefusal(name, peer, QStringLiteral("wrong password"));
            map.insert(TaroProc::kKeyError, TaroProc::kErrAuthInvalidPass);
            return false;
        }
        m_throttle.recordSuccess(peer, name);
        userName = name;
    }

    // No error key is set here or after a failed createSession(), so runCommand() reports the
    // action as failed.
    if (!server)
        return false;
    const QSharedPointer<TaroNetSession> session = server->createSession();
    if (!session)
        return false;
    session->setUser(user);
    session->setProperty(TaroProc::kPropertyClientVersion, TaroProcHello::clientVersion(map));
    // Later commands read this back; the audio reply, for one, sizes its cover preview with it.
    session->setProperty(kScreenSizeProperty, screenSize(map));
    // A stated SDK level wins. Otherwise a client naming Android as its platform gets the property
    // from its platform version, possibly as 0, so its presence alone marks the platform.
    const int sdk = androidLevel(map, TaroProc::kKeyAndroidSdk);
    if (sdk != 0) {
        session->setProperty(kPlatformAndroidProperty, sdk);
    } else if (map.value(TaroProc::kKeyPlatform).toString().toLower()
        == TaroProc::kPlatformAndroid) {
        session->setProperty(
            kPlatformAndroidProperty, androidLevel(map, TaroProc::kKeyPlatformVersion));
    }

    map.insert(TaroProc::kKeyToken, rsaKey()->encryptText(QString::fromLatin1(session->id())));
    if (auto *stream = qobject_cast<TaroStreamServer *>(server)) {
        const QString pin = stream->serverPin();
        if (!pin.isEmpty())
            map.insert(TaroProc::kKeyServerPin, pin);
    }
    map.insert(TaroProc::kKeyServerLocalAddress, server->internalAddress().toString());
    map.insert(TaroProc::kKeyServerLocalPort, server->serverPort());
    // The external keys are set only when an external address is known.
    const QHostAddress external = server->externalAddress();
    if (!external.isNull()) {
        map.insert(TaroProc::kKeyServerExternalAddress, external.toString());
        map.insert(TaroProc::kKeyServerExternalPort, server->externalPort());
    }

    taroLog(kTag, TaroLogInfo, QStringLiteral("user '%1' login").arg(loggedName(userName)));
    return true;
}

// Succeeds even when no session is found, but the error that checkSession() put into the map still
// goes out with the reply.
bool TaroProcAuth::logout(QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (session) {
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("user '%1' logout").arg(loggedName(session->user().name())));
        session->close();
    }
    return true;
}
