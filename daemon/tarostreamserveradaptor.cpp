/*
 * Gives a D-Bus client control of the stream server: starting and stopping go through the daemon,
 * while names, addresses and the PIN are read from the server itself. Configuration values are
 * written to the settings file by storeSetting, whose result becomes the setter's answer. Getters
 * therefore may mix two sources, the server's present state and the stored settings, and a stored
 * value can differ from the one in use until the configuration is applied. The server's signals
 * are relayed unchanged.
 */
#include "daemon/tarostreamserveradaptor.h"

#include "core/tarologger.h"
#include "core/tarosettings.h"
#include "daemon/tarodaemon.h"
#include "net/tarostreamserver.h"

#include <QCoreApplication>

namespace {

const char kPortKey[] = "server/port";
const char kAwakePolicyKey[] = "server/awake.policy";
const char kUseAutoMapKey[] = "server/use.auto.map";
const char kUsePinKey[] = "server/use.pin";
const int kDefaultPort = 8888;
const int kLowestPort = 1;
const int kHighestPort = 65535;
const QByteArray kTag("daemon");

// A setting that can't be stored is not taken as set: false, logged with why.
bool storeSetting(const char *key, const QVariant &value)
{
    TaroSettings settings;
    settings.setValue(QLatin1String(key), value);
    QString reason;
    // setValue alone reports no outcome; writeThrough does, and supplies the reason that is
    // logged.
    if (settings.writeThrough(&reason))
        return true;
    taroLog(kTag, TaroLogError,
        QStringLiteral("can't store %1 in %2 : %3")
            .arg(QLatin1String(key), settings.fileName(), reason));
    return false;
}

} // namespace

TaroStreamServerAdaptor::TaroStreamServerAdaptor(TaroDaemon *daemon, TaroStreamServer *server)
    : QDBusAbstractAdaptor(server)
    , m_daemon(daemon)
    , m_server(server)
{
    // Signal-to-signal connections: the adaptor re-emits what the server reports and keeps no
    // state of its own. The server is also its parent, so the adaptor goes when the server is
    // deleted.
    connect(server, &TaroNetServer::aboutToStop, this, &TaroStreamServerAdaptor::aboutToStop);
    connect(server, &TaroNetServer::stateChanged, this, &TaroStreamServerAdaptor::stateChanged);
    connect(server, &TaroNetServer::portMappingUpdated, this,
        &TaroStreamServerAdaptor::portMappingUpdated);
    connect(server, &TaroNetServer::autoDiscoveryUpdated, this,
        &TaroStreamServerAdaptor::autoDiscoveryUpdated);
    connect(server, &TaroStreamServer::serverPinUpdated, this,
        &TaroStreamServerAdaptor::serverPinUpdated);
}

TaroStreamServerAdaptor::~TaroStreamServerAdaptor() = default;

bool TaroStreamServerAdaptor::isStarted()
{
    return m_daemon->isListening();
}

bool TaroStreamServerAdaptor::start()
{
    // Listening begins on the server's own thread: stateChanged reports the outcome, and until
    // then the answer is false, even while a listening that a stop ends is still up.
    m_daemon->startServer();
    return m_daemon->isListening();
}

bool TaroStreamServerAdaptor::stop()
{
    // The answer is true whatever the outcome; a client learns of the actual change through the
    // relayed signals.
    m_daemon->stopServer();
    return true;
}

bool TaroStreamServerAdaptor::getServerName(QString &name, QString &version)
{
    name = m_server->serverName();
    version = m_server->serverVersion();
    return true;
}

bool TaroStreamServerAdaptor::getServerPIN(QString &pin, bool &enable)
{
    pin = m_server->serverPin();
    // The PIN comes from the server, the flag from the settings, where a missing entry counts as
    // enabled.
    enable = TaroSettings().value(QLatin1String(kUsePinKey), true).toBool();
    return true;
}

bool TaroStreamServerAdaptor::enableServerPIN(bool use)
{
    return storeSetting(kUsePinKey, use);
}

bool TaroStreamServerAdaptor::getServerAddress(QString &address, int &port)
{
    const QHostAddress internal = m_server->internalAddress();
    address = internal.isNull() ? QString() : internal.toString();
    // The stored port, or 8888 when none is stored. After setServerPort it shows the new number
    // even if the server has not taken it up yet.
    port = TaroSettings().value(QLatin1String(kPortKey), kDefaultPort).toInt();
    return true;
}

bool TaroStreamServerAdaptor::setServerPort(int port)
{
    // Both limits are accepted: 1 and 65535 pass, 0 and 65536 are refused before anything is
    // written.
    if (port < kLowestPort || port > kHighestPort)
        return false;
    return storeSetting(kPortKey, port);
}

bool TaroStreamServerAdaptor::getExternalAddress(QString &address, int &port, bool &mapping)
{
    const QHostAddress external = m_server->externalAddress();
    // A null address is handed out as an empty string, which a client can take as "not known".
    address = external.isNull() ? QString() : external.toString();
    port = m_server->externalPort();
    mapping = TaroSettings().value(QLatin1String(kUseAutoMapKey), true).toBool();
    return true;
}

bool TaroStreamServerAdaptor::enablePortMapping(bool use)
{
    return storeSetting(kUseAutoMapKey, use);
}

void TaroStreamServerAdaptor::updateConfig()
{
    m_daemon->updateConfig();
}

bool TaroStreamServerAdaptor::getAwakePolicy(int &policy)
{
    policy = m_server->awakePolicy();
    return true;
}

bool TaroStreamServerAdaptor::setAwakePolicy(int policy)
{
    // Any non-zero value becomes 1, so 5 and -1 are both stored as 1.
    const int p = policy != 0 ? 1 : 0;
    if (!storeSetting(kAwakePolicyKey, p))
        return false;
    // Unlike the other setters this one also takes effect at once, but only after the value is
    // stored, so a failed write leaves the server's policy alone.
    m_server->setAwakePolicy(p);
    return true;
}

void TaroStreamServerAdaptor::quit()
{
    // The server is told to stop before the event loop is asked to end. quit() only makes that
    // request, so this call still returns to its caller.
    m_daemon->stopServer();
    QCoreApplication::quit();
}
