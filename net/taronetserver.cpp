#include "net/taronetserver.h"

#include "core/tarologger.h"
#include "net/taronetconfig.h"
#include "net/taronetconfigautodiscovery.h"
#include "net/taronetconfigportmapping.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserverloop.h"
#include "platform/taroplatform.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostInfo>

#include <sys/socket.h>

namespace {

const QByteArray kTag("net-server");
const int kExternalCheckInterval = 1200000;
const int kExpiryInterval = 60000;
const char kBadRequestTail[] = " 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const int kLingerWait = 2000;
const qint64 kLingerBytes = 1 << 20;

// Closing a socket that still holds unread bytes resets the connection and can destroy the
// answer before the client reads it: stop sending, then read and drop for a short while.
void lingerAfterAnswer(QIODevice *device)
{
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->flush();
    while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(kLingerWait)) { }
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    QElapsedTimer clock;
    clock.start();
    qint64 dropped = 0;
    while (dropped < kLingerBytes && clock.elapsed() < kLingerWait) {
        dropped += socket->readAll().size();
        if (socket->state() != QAbstractSocket::ConnectedState)
            break;
        if (!socket->waitForReadyRead(int(kLingerWait - clock.elapsed())))
            break;
    }
}

} // namespace

TaroNetServer::TaroNetServer(int defaultPort, int maxConnections, QObject *parent)
    : QObject(parent)
    , m_defaultPort(defaultPort)
{
    m_localCheckTimer.setSingleShot(true);
    m_externalCheckTimer.setInterval(kExternalCheckInterval);
    m_expiryTimer.setInterval(kExpiryInterval);

    m_loop = new TaroNetServerLoop(this, maxConnections);
    connect(m_loop, &TaroNetServerLoop::listeningStarted, this, &TaroNetServer::onListeningStarted);
    connect(m_loop, &TaroNetServerLoop::listeningStopped, this, &TaroNetServer::onListeningStopped);
    m_loop->start(QThread::HighPriority);

    connect(&m_localCheckTimer, &QTimer::timeout, this, &TaroNetServer::checkLocalAddress);
    connect(&m_externalCheckTimer, &QTimer::timeout, this, &TaroNetServer::checkExternalAddress);
}

TaroNetServer::~TaroNetServer()
{
    TaroNetServer::stop();
    m_loop->quit();
    m_loop->wait();
    if (m_netConfig) {
        m_netConfig->quit();
        m_netConfig->wait();
    }
    QWriteLocker lock(&m_handlersLock);
    m_handlers.clear();
}

QString TaroNetServer::serviceName() const
{
    return m_serviceName;
}

void TaroNetServer::setServiceName(const QString &name)
{
    m_serviceName = name;
}

QString TaroNetServer::serverName() const
{
    const QString host = QHostInfo::localHostName();
    const int dot = host.indexOf(QLatin1Char('.'));
    return dot > 0 ? host.left(dot) : host;
}

QString TaroNetServer::serverVersion() const
{
    return m_serverVersion;
}

void TaroNetServer::setServerVersion(const QString &version)
{
    m_serverVersion = version;
}

QString TaroNetServer::serverUuid() const
{
    return m_serverUuid;
}

void TaroNetServer::setServerUuid(const QString &uuid)
{
    m_serverUuid = uuid;
}

QString TaroNetServer::createUuid()
{
    return createUdnString();
}

QHostAddress TaroNetServer::internalAddress() const
{
    QMutexLocker lock(&m_addressMutex);
    return m_internalAddress;
}

QHostAddress TaroNetServer::externalAddress() const
{
    QMutexLocker lock(&m_addressMutex);
    return m_externalAddress;
}

void TaroNetServer::setInternalAddress(const QHostAddress &address)
{
    {
        QMutexLocker lock(&m_addressMutex);
        if (address == m_internalAddress)
            return;
        m_internalAddress = address;
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("update internal address = %1").arg(address.toString()));
    }
    if (m_netConfig)
        m_netConfig->setLocalAddress(address);
}

void TaroNetServer::setExternalAddress(const QHostAddress &address)
{
    {
        QMutexLocker lock(&m_addressMutex);
        if (address != m_externalAddress) {
            m_externalAddress = address;
            taroLog(kTag, TaroLogInfo,
                QStringLiteral("update external address = %1").arg(address.toString()));
        }
    }
    if (m_portMappingOn)
        m_externalCheckTimer.start();
}

int TaroNetServer::defaultPort() const
{
    return m_defaultPort;
}

int TaroNetServer::serverPort() const
{
    return m_loop->serverPort();
}

int TaroNetServer::externalPort() const
{
    const int port = m_externalPort.load();
    return port != 0 ? port : serverPort();
}

bool TaroNetServer::isListening() const
{
    return m_loop->isListening();
}

int TaroNetServer::awakePolicy() const
{
    return m_awakePolicy;
}

void TaroNetServer::setAwakePolicy(int policy)
{
    m_awakePolicy = policy;
    if (policy == 0)
        applyAwakePolicy(false);
    else if (policy == 1)
        applyAwakePolicy(isListening());
    else
        applyAwakePolicy(m_loop->hasActiveRunners());
}

void TaroNetServer::startRunnable(QRunnable *job)
{
    m_loop->startRunnable(job);
}

TaroNetServerLoop *TaroNetServer::loop() const
{
    return m_loop;
}

void TaroNetServer::registerHandler(QSharedPointer<TaroNetHandler> handler)
{
    if (!handler)
        return;
    removeHandler(handler->protocol(), handler->pathPattern());
    handler->setServer(this);
    handler->moveToThread(m_loop);
    QWriteLocker lock(&m_handlersLock);
    m_handlers.append(handler);
}

bool TaroNetServer::removeHandler(const QString &protocol, const QRegularExpression &regex)
{
    QSharedPointer<TaroNetHandler> removed; // released after the lock
    QWriteLocker lock(&m_handlersLock);
    for (int i = 0; i < m_handlers.size(); ++i) {
        const QSharedPointer<TaroNetHandler> &entry = m_handlers.at(i);
        if (entry->protocol() == protocol && entry->pathPattern() == regex) {
            removed = m_handlers.takeAt(i);
            return true;
        }
    }
    return false;
}

QSharedPointer<TaroNetHandler> TaroNetServer::findHandler(
    const QString &protocol, const QRegularExpression &regex) const
{
    QReadLocker lock(&m_handlersLock);
    for (int i = m_handlers.size() - 1; i >= 0; --i) {
        const QSharedPointer<TaroNetHandler> &entry = m_handlers.at(i);
        if (protocol.startsWith(entry->protocol()) && entry->pathPattern() == regex)
            return entry;
    }
    return {};
}

QSharedPointer<TaroNetHandler> TaroNetServer::matchHandler(
    const QString &protocol, const QString &path) const
{
    QReadLocker lock(&m_handlersLock);
    for (int i = m_handlers.size() - 1; i >= 0; --i) {
        const QSharedPointer<TaroNetHandler> &entry = m_handlers.at(i);
        if (!protocol.startsWith(entry->protocol()))
            continue;
        const QRegularExpressionMatch match = entry->pathPattern().match(path);
        if (match.hasMatch() && match.capturedLength(0) == path.length())
            return entry;
    }
    return {};
}

TaroNetConfig *TaroNetServer::netConfig()
{
    if (m_netConfig)
        return m_netConfig;
    const QString modelName = property("upnp-model-name").toString();
    QVariantMap settings;
    settings.insert(QStringLiteral("upnp-domain-name"), property("upnp-domain-name").toString());
    settings.insert(QStringLiteral("upnp-type-name"), serviceName());
    settings.insert(QStringLiteral("upnp-friendly-name"),
        QStringLiteral("%1 [%2]").arg(
            modelName.isEmpty() ? serviceName() : modelName, serverName()));
    settings.insert(
        QStringLiteral("upnp-manufacturer-name"), property("upnp-manufacturer-name").toString());
    settings.insert(
        QStringLiteral("upnp-manufacturer-url"), property("upnp-manufacturer-url").toString());
    settings.insert(
        QStringLiteral("upnp-model-name"), modelName.isEmpty() ? serviceName() : modelName);
    settings.insert(QStringLiteral("upnp-model-desc"), property("upnp-model-desc").toString());
    settings.insert(QStringLiteral("upnp-model-version"), serverVersion());
    settings.insert(QStringLiteral("upnp-uuid"), serverUuid());
    settings.insert(
        QStringLiteral("upnp-bonjour-mapping"), property("upnp-bonjour-mapping").toString());

    m_netConfig = createNetConfig(settings);
    connect(m_netConfig, &TaroNetConfig::localAddressUpdated, this,
        &TaroNetServer::onLocalAddressUpdated);
    connect(m_netConfig, &TaroNetConfig::externalAddressUpdated, this,
        &TaroNetServer::onExternalAddressUpdated);
    connect(m_netConfig, &TaroNetConfig::portMappingUpdated, this,
        &TaroNetServer::onPortMappingUpdated);
    connect(m_netConfig, &TaroNetConfig::portMappingCompleted, this,
        &TaroNetServer::onPortMappingCompleted);
    connect(m_netConfig, &TaroNetConfig::autoDiscoveryUpdated, this,
        &TaroNetServer::autoDiscoveryUpdated);
    m_netConfig->setLocalAddress(internalAddress());
    m_netConfig->start(QThread::InheritPriority);
    return m_netConfig;
}

bool TaroNetServer::isPortMappingOn() const
{
    return m_portMappingOn;
}

bool TaroNetServer::isAutoDiscoveryOn() const
{
    return m_autoDiscoveryOn;
}

TaroNetConfig *TaroNetServer::createNetConfig(const QVariantMap &settings)
{
    return new TaroNetConfig(settings, this);
}

TaroNetRequest *TaroNetServer::createRequest()
{
    return new TaroNetRequest;
}

TaroNetResponse *TaroNetServer::createResponse()
{
    return new TaroNetResponse;
}

bool TaroNetServer::parseRequest(
    TaroNetRequest *request, TaroNetResponse *response, QIODevice *socket)
{
    if (request->open(socket) && response->open(socket, request->keepAlive())) {
        response->setVersion(request->version());
        response->setStatus(200, "OK");
        return true;
    }
    // A lost or aborted connection is owed nothing; a malformed head is owed a 400.
    if (request->isAborted() && !request->isBadRequest())
        return false;
    QByteArray version = request->version();
    if (version.isEmpty())
        version = "HTTP/1.0";
    socket->write(version + kBadRequestTail);
    lingerAfterAnswer(socket);
    return false;
}

bool TaroNetServer::answerRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    if (request->header("Expect").toLower() == "100-continue")
        response->sendContinue();
    return false;
}

void TaroNetServer::finalizeResponse(TaroNetRequest *, TaroNetResponse *response)
{
    const int code = response->status();
    if (code >= 500 && code <= 599)
        response->setHeader("Connection", "close");
}

void TaroNetServer::start(int port, const QHostAddress &address)
{
    if (port == 0)
        port = m_defaultPort;
    taroLog(kTag, TaroLogInfo, QStringLiteral("server is listening on port: %1").arg(port));
    {
        QMutexLocker lock(&m_addressMutex);
        m_internalAddress = QHostAddress();
    }
    m_loop->startListening(address, port);
}

void TaroNetServer::stop()
{
    if (!isListening())
        return;
    Q_EMIT aboutToStop();
    m_localCheckTimer.stop();
    m_externalCheckTimer.stop();
    m_expiryTimer.stop();
    m_loop->stopListening();
}

void TaroNetServer::suspend()
{
    m_loop->suspendListening();
}

void TaroNetServer::resume()
{
    m_loop->resumeListening();
}

void TaroNetServer::requestPortMapping()
{
    m_portMappingOn = true;
    m_externalPort = 0;
    TaroNetConfigPortMapping *mapping = netConfig()->portMapping();
    mapping->clearMappings();
    mapping->addMapping(serviceName(), serverPort(), false);
    mapping->update(false);
}

void TaroNetServer::removePortMapping()
{
    m_portMappingOn = false;
    m_externalCheckTimer.stop();
    if (!m_netConfig)
        return;
    m_netConfig->portMapping()->clearMappings();
    m_netConfig->portMapping()->update(false);
}

void TaroNetServer::registerAutoDiscovery()
{
    m_autoDiscoveryOn = true;
    TaroNetConfigAutoDiscovery *discovery = netConfig()->autoDiscovery();
    discovery->clearServices();
    discovery->addService(serviceName(), serverName(), serverPort());
    discovery->update(false);
}

void TaroNetServer::unregisterAutoDiscovery()
{
    m_autoDiscoveryOn = false;
    if (!m_netConfig)
        return;
    m_netConfig->autoDiscovery()->clearServices();
    m_netConfig->autoDiscovery()->update(false);
}

void TaroNetServer::addFirewallException() { }

void TaroNetServer::onListeningStarted(QString err)
{
    if (!err.isEmpty()) {
        taroLog(kTag, TaroLogError, QStringLiteral("server fails to start, error = %1").arg(err));
        Q_EMIT serverStarted(err);
        return;
    }
    m_expiryTimer.start();
    addFirewallException();
    checkLocalAddress();
    taroLog(kTag, TaroLogInfo, QStringLiteral("server is started"));
    Q_EMIT serverStarted(QString());
    Q_EMIT stateChanged();
    if (m_awakePolicy == 1)
        applyAwakePolicy(true);
}

void TaroNetServer::onListeningStopped()
{
    {
        QMutexLocker lock(&m_addressMutex);
        m_internalAddress = QHostAddress();
    }
    unregisterAutoDiscovery();
    removePortMapping();
    taroLog(kTag, TaroLogInfo, QStringLiteral("server is stopped"));
    Q_EMIT stateChanged();
    applyAwakePolicy(false);
}

void TaroNetServer::onLocalAddressUpdated()
{
    taroLog(
        kTag, TaroLogWarning, QStringLiteral("local address changed, try to update in 5 seconds"));
    m_localCheckTimer.start(5000);
}

void TaroNetServer::onExternalAddressUpdated()
{
    if (!m_netConfig)
        return;
    TaroNetConfigPortMapping *mapping = m_netConfig->portMapping();
    const QHostAddress external = mapping->externalAddress();
    if (!isUsableAddress(external))
        return;
    const QHostAddress internal = mapping->internalAddress();
    if (isUsableAddress(internal)) {
        setInternalAddress(internal);
        m_localCheckTimer.stop();
    }
    setExternalAddress(external);
    Q_EMIT portMappingUpdated();
}

void TaroNetServer::onPortMappingUpdated(bool is_udp, int port, int ext_port)
{
    if (!m_netConfig)
        return;
    if (!is_udp && port == serverPort())
        m_externalPort = ext_port;
}

void TaroNetServer::onPortMappingCompleted()
{
    if (!m_netConfig)
        return;
    const QHostAddress external = m_netConfig->portMapping()->externalAddress();
    if (isUsableAddress(external))
        setExternalAddress(external);
    Q_EMIT portMappingUpdated();
}

void TaroNetServer::checkExternalAddress() { }

void TaroNetServer::checkLocalAddress() { }

void TaroNetServer::onNetworkChanged()
{
    Q_EMIT stateChanged();
    if (!isListening() || !m_netConfig)
        return;
    if (m_autoDiscoveryOn)
        m_netConfig->autoDiscovery()->update(true);
    if (m_portMappingOn)
        m_netConfig->portMapping()->update(true);
}

void TaroNetServer::doNothing() { }
