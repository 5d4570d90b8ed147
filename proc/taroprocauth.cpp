#include "proc/taroprocauth.h"

#include "core/tarologger.h"
#include "core/tarorsakey.h"
#include "library/tarouser.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprochello.h"

#include <QSize>

namespace {

const QByteArray kTag("proc-auth");
const QString kAnonymous = QStringLiteral("anonymous");
const QLatin1Char kTab('\t');
const QLatin1Char kBar('|');
const QLatin1String kAndroid("android");
// The screen assumed for a client that does not tell its own.
const QSize kDefaultScreen(800, 480);

int intValue(const QVariantMap &map, const char *key)
{
    bool ok = false;
    const int value = map.value(QLatin1String(key)).toInt(&ok);
    return ok ? value : 0;
}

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
    const int width = intValue(map, TaroProcAuth::kKeyScreenWidth);
    const int height = intValue(map, TaroProcAuth::kKeyScreenHeight);
    if (width < 1 || height < 1)
        return kDefaultScreen;
    return QSize(qMax(width, height), qMin(width, height));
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
    runCommand(request, response, rsaKey());
}

bool TaroProcAuth::handleAction(const QUrl &, const QString &action, QVariantMap &map)
{
    if (action == QLatin1String(kActionLogin))
        return login(map);
    if (action == QLatin1String(kActionLogout))
        return logout(map);
    return false;
}

bool TaroProcAuth::login(QVariantMap &map)
{
    TaroNetServer *server = this->server();
    if (!TaroProcHello::writeServerFacts(server, m_users, map))
        return false;

    const QString credentials
        = rsaKey()->decryptText(map.value(QLatin1String(kKeyAuth)).toString());
    const QChar separator = credentials.contains(kTab) ? QChar(kTab) : QChar(kBar);
    const QStringList parts = credentials.split(separator, Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        map.insert(QLatin1String(kKeyError), QLatin1String(kErrAuthRequired));
        return false;
    }

    TaroUser user;
    QString userName;
    if (m_users && m_users->userCount() > 0) {
        user = m_users->findUser(parts.at(0));
        if (user.isNull()) {
            map.insert(QLatin1String(kKeyError), QLatin1String(kErrAuthInvalidUser));
            return false;
        }
        if (user.password() != parts.at(1)) {
            map.insert(QLatin1String(kKeyError), QLatin1String(kErrAuthInvalidPass));
            return false;
        }
        userName = parts.at(0);
    }

    if (!server)
        return false;
    const QSharedPointer<TaroNetSession> session = server->createSession();
    if (!session)
        return false;
    session->setUser(user);
    session->setProperty(kPropertyClientVersion, TaroProcHello::clientVersion(map));
    session->setProperty(kPropertyScreenSize, screenSize(map));
    const int sdk = intValue(map, kKeyAndroidSdk);
    if (sdk != 0) {
        session->setProperty(kPropertyPlatformAndroid, sdk);
    } else if (map.value(QLatin1String(kKeyPlatform)).toString().toLower() == kAndroid) {
        session->setProperty(kPropertyPlatformAndroid, intValue(map, kKeyPlatformVersion));
    }

    map.insert(QLatin1String(TaroProcHello::kKeyToken),
        rsaKey()->encryptText(QString::fromLatin1(session->id())));
    if (auto *stream = qobject_cast<TaroStreamServer *>(server)) {
        const QString pin = stream->serverPin();
        if (!pin.isEmpty())
            map.insert(QLatin1String(kKeyServerPin), pin);
    }
    map.insert(QLatin1String(kKeyServerLocalAddress), server->internalAddress().toString());
    map.insert(QLatin1String(kKeyServerLocalPort), server->serverPort());
    const QHostAddress external = server->externalAddress();
    if (!external.isNull()) {
        map.insert(QLatin1String(kKeyServerExternalAddress), external.toString());
        map.insert(QLatin1String(kKeyServerExternalPort), server->externalPort());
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
