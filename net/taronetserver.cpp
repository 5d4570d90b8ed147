/*
 * Ties the listening loop to what surrounds it: the tables of handlers and sessions, the address
 * checks, port mapping and discovery. start() and stop() merely ask the loop; its signals then
 * lead to onListeningStarted() and onListeningStopped(), which set up or wind down the rest.
 * Handlers, sessions and addresses are guarded by separate locks, and sessions leave their table
 * under the lock but are released outside it, on another thread, as their end may take long.
 * Addresses come from the interfaces, an echo service or the network link, and a change of the
 * internal one renews the announcements made through that link.
 */
#include "net/taronetserver.h"

#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "core/taroreleaser.h"
#include "net/taronetaddress.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetservercheck.h"
#include "net/taronetserverloop.h"
#include "net/taronetsession.h"
#include "platform/tarofirewallbackend.h"
#include "platform/taroplatform.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QMutex>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

const QByteArray kTag("net-server");
// Timer intervals in milliseconds: 20 minutes between external checks, one minute between sweeps
// for expired sessions.
const int kExternalCheckInterval = 1200000;
const int kExpiryInterval = 60000;
// Both tails begin with a space because parseRequest() puts the version text directly in front.
const char kBadRequestTail[] = " 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNotImplementedTail[]
    = " 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const int kLingerWait = 2000;
const qint64 kLingerBytes = 1 << 20;
const int kSessionGroups = 4;
const int kLocalCheckRetries = 9;
const int kRetryStepSeconds = 10;
const int kLocalChangeDelay = 5000;

// The public IP-echo service: plain HTTP, the caller's address after "Current IP Address:".
const char kEchoHost[] = "checkip.example.com";
const int kEchoPort = 80;
const int kEchoTimeout = 5000;
const char kEchoVariable[] = "PLUME_IP_ECHO";
const char kEchoRequest[] = "GET / HTTP/1.0\r\n\r\n";

// Settings shared by the whole process, filled on first use or by setEchoService(), whichever
// comes first.
struct EchoService
{
    QMutex mutex; // guards the fields below
    bool set = false;
    QString host;
    int port = kEchoPort;
    int timeout = kEchoTimeout;
};

EchoService &echoService()
{
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static EchoService service;
    return service;
}

void currentEchoService(QString *host, int *port, int *timeout)
{
    EchoService &service = echoService();
    QMutexLocker lock(&service.mutex);
    // The environment is read a single time. A call to setEchoService() before that sets the flag
    // too, so its values are not overridden.
    if (!service.set) {
        service.set = true;
        service.host = QString::fromLatin1(kEchoHost);
        // Deployments and test runs may point the probe elsewhere ("host:port").
        const QString configured = qEnvironmentVariable(kEchoVariable);
        // The last colon splits the text: "localhost:8080" gives colon 9 and port 8080. A bare
        // "8080" gives colon -1 and ":8080" gives 0; both are refused for lack of a host, and the
        // built-in service stays.
        const int colon = configured.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const int configuredPort = configured.mid(colon + 1).toInt(&ok);
        if (colon > 0 && ok && configuredPort > 0 && configuredPort < 65536) {
            service.host = configured.left(colon);
            service.port = configuredPort;
        }
    }
    *host = service.host;
    *port = service.port;
    *timeout = service.timeout;
}

// Closing a socket that still holds unread bytes resets the connection and can destroy the
// answer before the client reads it: stop sending, then read and drop for a short while.
void lingerAfterAnswer(QIODevice *device)
{
    // Devices that are not sockets, and connections already gone, have nothing to linger for.
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->flush();
    // The answer has to leave before the sending side is shut down. A round that gets nothing
    // written within two seconds ends the wait.
    while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(kLingerWait)) { }
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    QElapsedTimer clock;
    clock.start();
    qint64 dropped = 0;
    // Bounded in bytes and in time, so a client that keeps sending cannot hold the thread: about 1
    // MiB or two seconds, or earlier when the client disconnects or falls silent.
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
    // The timers are members that also have a parent: they move threads together with the server
    // and can be found by name. Members are destroyed before the QObject base, so the parent does
    // not delete them a second time.
    m_localCheckTimer.setParent(this);
    m_localCheckTimer.setObjectName(QStringLiteral("localCheckTimer"));
    // Single shot, as checkLocalAddress() decides itself whether and when another round is needed.
    m_localCheckTimer.setSingleShot(true);
    m_externalCheckTimer.setParent(this);
    m_externalCheckTimer.setObjectName(QStringLiteral("externalCheckTimer"));
    m_externalCheckTimer.setInterval(kExternalCheckInterval);
    m_expiryTimer.setParent(this);
    m_expiryTimer.setObjectName(QStringLiteral("expiryTimer"));
    m_expiryTimer.setInterval(kExpiryInterval);

    m_loop = new TaroNetServerLoop(this, maxConnections);
    // Connected before the thread starts, so that no signal of the loop is missed. The thread runs
    // from here on, but listening begins with start().
    connect(m_loop, &TaroNetServerLoop::listeningStarted, this, &TaroNetServer::onListeningStarted);
    connect(m_loop, &TaroNetServerLoop::listeningStopped, this, &TaroNetServer::onListeningStopped);
    m_loop->start(QThread::HighPriority);

    connect(&m_localCheckTimer, &QTimer::timeout, this, &TaroNetServer::checkLocalAddress);
    connect(&m_externalCheckTimer, &QTimer::timeout, this, &TaroNetServer::checkExternalAddress);
    connect(&m_expiryTimer, &QTimer::timeout, this, &TaroNetServer::expireSessions);
}

TaroNetServer::~TaroNetServer()
{
    // Named with its class because a destructor does not reach an override in a derived class
    // anyway.
    TaroNetServer::stop();
    // The loop's thread has to be over before the handlers, which live in it, are dropped.
    m_loop->quit();
    m_loop->wait();
    if (m_netConfig)
        m_netConfig->stop();
    {
        QWriteLocker lock(&m_handlersLock);
        m_handlers.clear();
    }
    // Sessions let go earlier may still reach the server as they end; the owner waited for
    // them with a deadline before it destroyed the server.
    TaroReleaser::waitForInstalled(QDeadlineTimer(QDeadlineTimer::Forever));
    // Swapped out under the lock and destroyed after it, since a session that ends may call back
    // into the server and need the same lock.
    QHash<QByteArray, QSharedPointer<TaroNetSession>> removed;
    {
        QWriteLocker lock(&m_sessionsLock);
        removed.swap(m_sessions);
    }
    removed.clear();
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
    // Cuts a qualified name down to its first label: "studio.local" becomes "studio". A name that
    // starts with a dot stays whole rather than becoming empty.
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
    // Told after the mutex is released: a call from there back into internalAddress() would
    // otherwise lock it a second time and hang.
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
    // Restarts the countdown for an unchanged address as well, so the next check comes a full
    // interval after the latest report. A QTimer has to be started from its own thread, which
    // binds callers to the server's thread while mapping is on.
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
    // 0 means that no mapping was reported, and the local port stands in. One load serves both the
    // test and the result, so a change in between cannot return 0.
    const int port = m_externalPort.load();
    return port != 0 ? port : serverPort();
}

bool TaroNetServer::isListening() const
{
    return m_loop->isListening();
}

bool TaroNetServer::isStopped() const
{
    // The loop stops listening before onListeningStopped() has cleaned up; until that is done the
    // server does not count as stopped.
    return !m_listeningHeard && !isListening();
}

int TaroNetServer::awakePolicy() const
{
    return m_awakePolicy;
}

void TaroNetServer::setAwakePolicy(int policy)
{
    m_awakePolicy = policy;
    // Policy 0 asks for nothing, 1 holds while the server listens, and other values follow whether
    // runners are active.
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
    // A handler with the same protocol and pattern is replaced, so registering twice leaves one
    // entry.
    removeHandler(handler->protocol(), handler->pathPattern());
    handler->setServer(this);
    // Done before the handler enters the table, so a request cannot find one that has no server or
    // sits in the wrong thread. Qt wants moveToThread() called from the thread the object lives
    // in, which is the caller's duty.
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
        // The protocol must be equal here, while the lookups below accept a prefix.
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
    // Searched from the newest entry back, so a later registration takes precedence over an
    // earlier one.
    for (int i = m_handlers.size() - 1; i >= 0; --i) {
        const QSharedPointer<TaroNetHandler> &entry = m_handlers.at(i);
        // The handler's protocol is a prefix of the request's: one registered for "HTTP" also
        // serves "HTTP/1.1".
        if (protocol.startsWith(entry->protocol()) && entry->pathPattern() == regex)
            return entry;
    }
    return {};
}

QSharedPointer<TaroNetHandler> TaroNetServer::matchHandler(
    const QString &protocol, const QString &path) const
{
    QReadLocker lock(&m_handlersLock);
    // Newest first here as well: when two patterns fit the same path, the handler registered last
    // gets the request.
    for (int i = m_handlers.size() - 1; i >= 0; --i) {
        const QSharedPointer<TaroNetHandler> &entry = m_handlers.at(i);
        if (!protocol.startsWith(entry->protocol()))
            continue;
        // Anchored at both ends: "$" cannot stop before a final line feed of the path.
        if (entry->matchPath(path).hasMatch())
            return entry;
    }
    return {};
}

QSharedPointer<TaroNetSession> TaroNetServer::createSession()
{
    // Held from the draw to the insertion, so two threads cannot settle on the same id.
    QWriteLocker lock(&m_sessionsLock);
    QByteArray id;
    do {
        id = TaroNetSession::drawGroups(kSessionGroups);
    } while (m_sessions.contains(id));
    QSharedPointer<TaroNetSession> created(new TaroNetSession(this, id));
    // Zero or less leaves the session with its own default.
    if (m_sessionTimeout > 0)
        created->setTimeout(m_sessionTimeout);
    m_sessions.insert(id, created);
    return created;
}

QSharedPointer<TaroNetSession> TaroNetServer::session(const QByteArray &id) const
{
    QReadLocker lock(&m_sessionsLock);
    QSharedPointer<TaroNetSession> found = m_sessions.value(id);
    // Touched while the read lock is held. The expiry sweep needs the write lock, so a session is
    // either gone before this lookup or has its time renewed before the sweep tests it.
    if (found)
        found->touch();
    return found;
}

void TaroNetServer::removeSession(const QByteArray &id)
{
    QSharedPointer<TaroNetSession> removed;
    {
        QWriteLocker lock(&m_sessionsLock);
        removed = m_sessions.take(id);
    }
    if (removed) {
        QList<QSharedPointer<TaroNetSession>> sessions { removed };
        // This local reference has to go before the hand-over, or it could be the last one and end
        // the session on the calling thread.
        removed.reset();
        letGo(std::move(sessions));
    }
}

void TaroNetServer::removeAllSessions()
{
    QHash<QByteArray, QSharedPointer<TaroNetSession>> removed;
    {
        QWriteLocker lock(&m_sessionsLock);
        removed.swap(m_sessions);
    }
    // Nothing here may keep a reference past the hand-over: the last one would end the
    // session on this thread.
    QList<QSharedPointer<TaroNetSession>> sessions = removed.values();
    removed.clear();
    letGo(std::move(sessions));
}

void TaroNetServer::expireSessions()
{
    // One reading of the clock judges the whole sweep by the same moment.
    const QDateTime now = TaroNetSession::currentTime();
    QList<QSharedPointer<TaroNetSession>> removed;
    {
        QWriteLocker lock(&m_sessionsLock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (!it.value()->isExpired(now)) {
                ++it;
                continue;
            }
            // The copy in the list keeps the session alive through the erase; logging and release
            // wait until the lock is free.
            removed.append(it.value());
            it = m_sessions.erase(it);
        }
    }
    for (const QSharedPointer<TaroNetSession> &session : qAsConst(removed)) {
        const QString name = session->user().name();
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("remove expired session for '%1'")
                .arg(name.isEmpty() ? QStringLiteral("anonymous") : name));
    }
    letGo(std::move(removed));
}

void TaroNetServer::letGo(QList<QSharedPointer<TaroNetSession>> sessions)
{
    // One release each: a session's end waits for its media's threads, and many lapse at once.
    for (QSharedPointer<TaroNetSession> &session : sessions) {
        // The reference moves into the job and leaves the list entry empty, so this thread does
        // not keep the session alive. The lambda is mutable because it resets what it holds.
        TaroReleaser::release([held = std::move(session)]() mutable { held.reset(); });
    }
}

void TaroNetServer::setSessionTimeout(int seconds, int sweepInterval)
{
    // Applies to sessions created from now on; those already in the table keep their timeout.
    m_sessionTimeout = seconds;
    // Zero or less falls back to the default of one minute.
    m_expiryTimer.setInterval(sweepInterval > 0 ? sweepInterval : kExpiryInterval);
}

void TaroNetServer::setEchoService(const QString &host, int port, int timeout)
{
    EchoService &service = echoService();
    QMutexLocker lock(&service.mutex);
    service.set = true;
    service.host = host;
    service.port = port;
    service.timeout = timeout;
}

bool TaroNetServer::probeAddresses(QHostAddress *localEnd, QHostAddress *publicAddress)
{
    QString host;
    int port = 0;
    int timeout = 0;
    currentEchoService(&host, &port, &timeout);

    QTcpSocket socket;
    // Through a proxy, the local end and the address the service reports would belong to the way
    // to the proxy, not to this host's own route.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(host, quint16(port));
    // Blocks the calling thread, here for the connection and below for the answer: with the
    // default of 5 seconds, up to about 10 in total.
    if (!socket.waitForConnected(timeout))
        return false;
    socket.write(kEchoRequest);
    socket.flush();
    if (!socket.waitForReadyRead(timeout))
        return false;
    const QString text = QString::fromUtf8(socket.readAll());
    // The local end of a connected socket shows which of this host's addresses the system chose
    // for the way out.
    if (localEnd)
        *localEnd = socket.localAddress();
    if (publicAddress) {
        static const QRegularExpression pattern(QStringLiteral("Current IP Address:\\s*([0-9.]+)"));
        const QRegularExpressionMatch match = pattern.match(text);
        // Without a match the caller's value stays untouched and the result is still true: true
        // tells that the service answered, not that an address was found.
        if (match.hasMatch())
            *publicAddress = QHostAddress(match.captured(1));
    }
    return true;
}

QList<QHostAddress> TaroNetServer::interfaceAddresses() const
{
    return localInterfaceAddresses();
}

bool TaroNetServer::probeLocalAddress(QHostAddress *localEnd)
{
    return probeAddresses(localEnd, nullptr);
}

void TaroNetServer::setNetConfigFactory(const TaroNetConfigFactory &factory)
{
    m_netConfigFactory = factory;
}

TaroNetConfigLink *TaroNetServer::netConfig()
{
    // Created on first demand and then reused; null when no factory was set. The settings below
    // are read at that moment, so names, version, uuid and properties must be in place before port
    // mapping or discovery is first requested.
    if (m_netConfig || !m_netConfigFactory)
        return m_netConfig;
    const QString modelName = property("upnp-model-name").toString();
    QVariantMap settings;
    settings.insert(QStringLiteral("upnp-domain-name"), property("upnp-domain-name").toString());
    settings.insert(QStringLiteral("upnp-type-name"), serviceName());
    // Reads like "Model [host]", with the service name standing in for a missing model name.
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

    m_netConfig = m_netConfigFactory(settings, this);
    // Connected before the link starts, so its first reports are not missed.
    connect(m_netConfig, &TaroNetConfigLink::localAddressUpdated, this,
        &TaroNetServer::onLocalAddressUpdated);
    connect(m_netConfig, &TaroNetConfigLink::externalAddressUpdated, this,
        &TaroNetServer::onExternalAddressUpdated);
    connect(m_netConfig, &TaroNetConfigLink::portMappingUpdated, this,
        &TaroNetServer::onPortMappingUpdated);
    connect(m_netConfig, &TaroNetConfigLink::portMappingCompleted, this,
        &TaroNetServer::onPortMappingCompleted);
    connect(m_netConfig, &TaroNetConfigLink::autoDiscoveryUpdated, this,
        &TaroNetServer::autoDiscoveryUpdated);
    // Gives the link the address known so far; setInternalAddress() forwards later ones.
    m_netConfig->setLocalAddress(internalAddress());
    m_netConfig->start();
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
    // The response is bound only after the head was read, because it needs the request's
    // keep-alive decision.
    if (request->open(socket) && response->open(socket, request->keepAlive())) {
        response->setVersion(request->version());
        response->setStatus(200, "OK");
        return true;
    }
    // A lost or aborted connection is owed nothing; a malformed head is owed a 400, a body in
    // a coding not implemented here a 501.
    const bool unknownCoding = request->isUnknownCoding();
    if (request->isAborted() && !request->isBadRequest() && !unknownCoding)
        return false;
    // Empty when reading failed before a version was known; the refusal then uses the oldest form,
    // which a client of either version can read.
    QByteArray version = request->version();
    if (version.isEmpty())
        version = "HTTP/1.0";
    socket->write(version + (unknownCoding ? kNotImplementedTail : kBadRequestTail));
    lingerAfterAnswer(socket);
    return false;
}

bool TaroNetServer::answerRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    // The token is compared without case, and the interim answer is skipped when the loop sent it
    // already, as the client should get it once.
    if (request->header("Expect").toLower() == "100-continue" && !request->isContinueSent())
        response->sendContinue();
    return false;
}

void TaroNetServer::finalizeResponse(TaroNetRequest *, TaroNetResponse *response)
{
    const int code = response->status();
    // Has to run before the head is settled, since outputStream() reads this header to decide on
    // the connection: 500 to 599 end it.
    if (code >= 500 && code <= 599)
        response->setHeader("Connection", "close");
}

void TaroNetServer::start(int port, const QHostAddress &address)
{
    // Port 0 selects the default port, not one picked by the system.
    if (port == 0)
        port = m_defaultPort;
    taroLog(kTag, TaroLogInfo, QStringLiteral("server is listening on port: %1").arg(port));
    {
        // Forgets the address of an earlier run, so that checkLocalAddress() takes the next one as
        // the first and not as a network change.
        QMutexLocker lock(&m_addressMutex);
        m_internalAddress = QHostAddress();
    }
    // The outcome arrives later, in onListeningStarted(), for success and failure alike.
    m_loop->startListening(address, port);
}

void TaroNetServer::stop()
{
    // Makes a repeated stop harmless: aboutToStop() is not emitted again once listening has ended.
    if (!isListening())
        return;
    // Emitted while the server still listens, so receivers can act before connections are cut off.
    Q_EMIT aboutToStop();
    m_localCheckTimer.stop();
    m_externalCheckTimer.stop();
    m_expiryTimer.stop();
    // Sessions, mapping and discovery are wound down in onListeningStopped(), after the loop has
    // confirmed.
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
    // Recorded even when there is no link, because setExternalAddress() and the shutdown go by
    // this flag.
    m_portMappingOn = true;
    // Drops the port of an earlier mapping; until a new one is reported, externalPort() gives the
    // local port.
    m_externalPort = 0;
    TaroNetConfigLink *config = netConfig();
    if (!config)
        return;
    // Cleared first, so a repeated request replaces the entry instead of adding another.
    config->clearPortMappings();
    config->addPortMapping(serviceName(), serverPort(), false);
    config->updatePortMappings(false);
}

void TaroNetServer::removePortMapping()
{
    m_portMappingOn = false;
    m_externalCheckTimer.stop();
    // Tests the member rather than calling netConfig(), which would create a link just to withdraw
    // nothing from it.
    if (!m_netConfig)
        return;
    m_netConfig->clearPortMappings();
    m_netConfig->updatePortMappings(false);
}

void TaroNetServer::registerAutoDiscovery()
{
    m_autoDiscoveryOn = true;
    TaroNetConfigLink *config = netConfig();
    if (!config)
        return;
    // The same order as for port mappings: an entry from an earlier registration, perhaps with
    // another port, must not stay beside the new one.
    config->clearDiscoveryServices();
    config->addDiscoveryService(serviceName(), serverName(), serverPort());
    config->updateDiscovery(false);
}

void TaroNetServer::unregisterAutoDiscovery()
{
    m_autoDiscoveryOn = false;
    // As in removePortMapping(), no link is created for a withdrawal.
    if (!m_netConfig)
        return;
    m_netConfig->clearDiscoveryServices();
    m_netConfig->updateDiscovery(false);
}

void TaroNetServer::addFirewallException()
{
    TaroFirewallBackend *firewall = firewallBackend();
    // The steps build on each other: policy, profile, then the list of applications. The first
    // that fails ends the attempt with a log entry, and the server runs on without the exception.
    if (!firewall->openPolicy()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("windows firewall is not installed - can't get firewall policy - skip"));
        return;
    }
    if (!firewall->openProfile()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral(
                "windows firewall is not installed - can't get firewall profile - skip"));
        return;
    }
    if (!firewall->isEnabled()) {
        taroLog(kTag, TaroLogInfo, QStringLiteral("windows firewall is not enabled - skip"));
        return;
    }
    // While exceptions are barred altogether, an entry for this program would have no effect.
    if (firewall->exceptionsNotAllowed()) {
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("windows firewall can not accept app exception - turn it on"));
        firewall->setExceptionsNotAllowed(false);
    }
    if (!firewall->openAuthorizedApplications()) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't get firewall authorized apps"));
        return;
    }
    const QString program = QCoreApplication::applicationFilePath();
    bool enabled = false;
    // An entry that is already enabled is left alone, a disabled one is switched on again, and a
    // missing one is added. Entries are found by the program's path, so a moved program gets a new
    // one.
    if (firewall->findApplication(program, &enabled)) {
        if (!enabled) {
            firewall->setApplicationScope(program, 0);
            firewall->setApplicationEnabled(program, true);
        }
    } else {
        TaroFirewallBackend::Application application;
        application.name = TaroConfig::option("daemon.name");
        application.imageFileName = program;
        if (!firewall->addApplication(application)) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't get firewall authorized apps - no IDispatch"));
            return;
        }
    }
    taroLog(kTag, TaroLogInfo, QStringLiteral("firewall exception added"));
}

void TaroNetServer::onListeningStarted(QString err)
{
    // A text means failure: it is passed on, and neither the sweep nor the address check begins.
    if (!err.isEmpty()) {
        taroLog(kTag, TaroLogError, QStringLiteral("server fails to start, error = %1").arg(err));
        Q_EMIT serverStarted(err);
        return;
    }
    // Stays set until onListeningStopped() has finished; isStopped() builds on it.
    m_listeningHeard = true;
    m_expiryTimer.start();
    addFirewallException();
    // Runs before serverStarted() is emitted, so receivers find the internal address filled in if
    // one was found. The check may probe the echo service and delay that signal.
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
        // Cleared directly rather than through setInternalAddress(), which would hand the empty
        // address to the network link.
        m_internalAddress = QHostAddress();
    }
    // The network is told first: releasing a session waits for its threads, which may never end.
    // What was withdrawn already is not asked again: the answer to a request that changes
    // nothing may come while the first withdrawal is still under way.
    if (m_autoDiscoveryOn)
        unregisterAutoDiscovery();
    if (m_portMappingOn)
        removePortMapping();
    removeAllSessions();
    // Comes after the withdrawals and the hand-over of the sessions, so isStopped() does not turn
    // true while they are still to be done.
    m_listeningHeard = false;
    taroLog(kTag, TaroLogInfo, QStringLiteral("server is stopped"));
    Q_EMIT stateChanged();
    applyAwakePolicy(false);
}

void TaroNetServer::onLocalAddressUpdated()
{
    taroLog(
        kTag, TaroLogWarning, QStringLiteral("local address changed, try to update in 5 seconds"));
    // Starting a running timer begins its 5 seconds anew, so a burst of changes ends in a single
    // check once things are quiet.
    m_localCheckTimer.start(kLocalChangeDelay);
}

void TaroNetServer::onExternalAddressUpdated()
{
    if (!m_netConfig)
        return;
    const QHostAddress external = m_netConfig->mappedExternalAddress();
    // An unusable external address drops the whole report, the internal address included.
    if (!isUsableAddress(external))
        return;
    const QHostAddress internal = m_netConfig->mappedInternalAddress();
    // The link knows the internal address from its mapping, which makes a pending local check
    // needless.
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
    // Only the TCP mapping of the server's own port counts; reports for other ports or UDP leave
    // the external port as it is.
    if (!is_udp && port == serverPort())
        m_externalPort = ext_port;
}

void TaroNetServer::onPortMappingCompleted()
{
    if (!m_netConfig)
        return;
    const QHostAddress external = m_netConfig->mappedExternalAddress();
    if (isUsableAddress(external))
        setExternalAddress(external);
    // Emitted even without a usable external address, unlike in onExternalAddressUpdated().
    Q_EMIT portMappingUpdated();
}

void TaroNetServer::checkExternalAddress()
{
    // Handed to the loop's runners, so the wait for an outside service does not block the server's
    // thread.
    startRunnable(new TaroNetServerCheck(this));
}

void TaroNetServer::checkLocalAddress()
{
    const QList<QHostAddress> interfaces = interfaceAddresses();
    // Candidates are tried in order: the address the loop is bound to, the local end of a probe
    // connection, then the first fitting IPv4 address of the interfaces.
    QHostAddress candidate = m_loop->serverAddress();
    if (!isUsableAddress(candidate)) {
        QHostAddress localEnd;
        if (probeLocalAddress(&localEnd))
            candidate = localEnd;
        if (!isUsableAddress(candidate)) {
            candidate = QHostAddress();
            // Hosts give themselves addresses from this range when no configuration reaches them,
            // so such an address says nothing about a working network.
            const auto linkLocal = QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16"));
            for (const QHostAddress &address : interfaces) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol && isUsableAddress(address)
                    && !address.isInSubnet(linkLocal)) {
                    candidate = address;
                    break;
                }
            }
        }
    }

    // An address the interfaces don't carry (a tunnel's, say) gives way to the interface
    // address that shares the longest prefix with it.
    if (isUsableAddress(candidate) && !interfaces.contains(candidate)) {
        bool replaced = false;
        // Goes from the longest prefix down, so the first hit is the closest. A candidate ending
        // in .6 and an interface address ending in .5, otherwise equal, differ at length 31 and
        // meet at 30. With fewer than 8 common bits the candidate stays as it is.
        for (int length = 31; length >= 8 && !replaced; --length) {
            for (const QHostAddress &address : interfaces) {
                if (address.isInSubnet(candidate, length)) {
                    candidate = address;
                    replaced = true;
                    break;
                }
            }
        }
    }

    if (!isUsableAddress(candidate)) {
        candidate = QHostAddress();
    } else {
        const QHostAddress current = internalAddress();
        // The first address after a start is just recorded; a different one later counts as a
        // network change.
        if (current.isNull()) {
            setInternalAddress(candidate);
        } else if (current != candidate) {
            setInternalAddress(candidate);
            // Called after the new address is set, so the renewed announcements go out with the
            // link already knowing it.
            onNetworkChanged();
        }
    }

    if (candidate.isNull()) {
        const int retries = m_localCheckRetries;
        // Counting from 0, the waits are 10, 20 and so on up to 100 seconds, ten retries in about
        // nine minutes; at 10 the check gives up. The counter then stays there, so a later failed
        // check gives up at once until an address has been found.
        if (retries > kLocalCheckRetries) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("no valid network found, give up after %1 attempts").arg(retries));
        } else {
            m_localCheckRetries = retries + 1;
            const int wait = (retries + 1) * kRetryStepSeconds;
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("no valid network found, retry in %1 seconds").arg(wait));
            m_localCheckTimer.start(wait * 1000);
        }
    } else if (m_localCheckRetries > 0) {
        // A success gives the next outage the full row of retries again.
        m_localCheckRetries = 0;
        taroLog(kTag, TaroLogInfo, QStringLiteral("resume networking"));
    }
}

void TaroNetServer::onNetworkChanged()
{
    Q_EMIT stateChanged();
    // The state signal above goes out regardless, but there is nothing to announce while the
    // server is not listening or has no link.
    if (!isListening() || !m_netConfig)
        return;
    if (m_autoDiscoveryOn)
        m_netConfig->updateDiscovery(true);
    if (m_portMappingOn)
        m_netConfig->updatePortMappings(true);
}

void TaroNetServer::doNothing() { }
