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
QString loggedName(const QString &name)
{
    if (name.isEmpty())
        return kAnonymous;
    QString out = name;
    for (QChar &c : out) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    }
    return out;
}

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
    if (!TaroProcHello::writeServerFacts(server, m_users, map))
        return false;

    const QString credentials = rsaKey()->decryptText(map.value(TaroProc::kKeyAuth).toString());
    const QChar separator = credentials.contains(kTab) ? QChar(kTab) : QChar(kBar);
    const QStringList parts = credentials.split(separator, Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        map.insert(TaroProc::kKeyError, TaroProc::kErrAuthRequired);
        return false;
    }

    TaroUser user;
    QString userName;
    if (m_users && m_users->userCount() > 0) {
        // While the address waits, its attempts get the answer of a wrong password without
        // the password being looked at, so guessing learns nothing from them.
        const bool waiting = m_throttle.remainingWait(peer) > 0;
        user = m_users->findUser(parts.at(0));
        if (user.isNull()) {
            if (!waiting)
                m_throttle.recordFailure(peer);
            map.insert(TaroProc::kKeyError, TaroProc::kErrAuthInvalidUser);
            return false;
        }
        if (waiting || user.password() != parts.at(1)) {
            if (!waiting)
                m_throttle.recordFailure(peer);
            map.insert(TaroProc::kKeyError, TaroProc::kErrAuthInvalidPass);
            return false;
        }
        m_throttle.recordSuccess(peer);
        userName = parts.at(0);
    }

    if (!server)
        return false;
    const QSharedPointer<TaroNetSession> session = server->createSession();
    if (!session)
        return false;
    session->setUser(user);
    session->setProperty(TaroProc::kPropertyClientVersion, TaroProcHello::clientVersion(map));
    session->setProperty(kScreenSizeProperty, screenSize(map));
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
    const QHostAddress external = server->externalAddress();
    if (!external.isNull()) {
        map.insert(TaroProc::kKeyServerExternalAddress, external.toString());
        map.insert(TaroProc::kKeyServerExternalPort, server->externalPort());
    }

    taroLog(kTag, TaroLogInfo, QStringLiteral("user '%1' login").arg(loggedName(userName)));
    return true;
}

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
