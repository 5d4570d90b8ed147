#ifndef TARONETSERVER_H
#define TARONETSERVER_H

#include "net/taronetconfiglink.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <atomic>

class QIODevice;
class QRunnable;
class TaroNetHandler;
class TaroNetRequest;
class TaroNetResponse;
class TaroNetServerLoop;
class TaroNetSession;

// The HTTP/1.1 and RTSP/1.0 server object. Lives on the main thread and owns the listening
// thread, the handler registry, the server's identity and addresses, its timers and the link
// to the network configuration. Pool threads call the request hooks and the registry for
// every request.
class TaroNetServer : public QObject
{
    Q_OBJECT
public:
    TaroNetServer(int defaultPort, int maxConnections, QObject *parent = nullptr);
    ~TaroNetServer() override;

    // Identity: set before start, read without locking afterwards.
    QString serviceName() const;
    void setServiceName(const QString &name);
    QString serverName() const;
    QString serverVersion() const;
    void setServerVersion(const QString &version);
    QString serverUuid() const;
    void setServerUuid(const QString &uuid);
    static QString createUuid();

    QHostAddress internalAddress() const;
    QHostAddress externalAddress() const;
    void setInternalAddress(const QHostAddress &address);
    void setExternalAddress(const QHostAddress &address);
    int defaultPort() const;
    int serverPort() const;
    int externalPort() const;
    bool isListening() const;
    // Neither listening nor with its loop's stop still on the way here: the sessions it held
    // were let go by then. The loop closes its port before this thread hears of it. Main thread.
    bool isStopped() const;

    int awakePolicy() const;
    void setAwakePolicy(int policy);

    void startRunnable(QRunnable *job);
    TaroNetServerLoop *loop() const;

    void registerHandler(QSharedPointer<TaroNetHandler> handler);
    bool removeHandler(const QString &protocol, const QRegularExpression &regex);
    QSharedPointer<TaroNetHandler> findHandler(
        const QString &protocol, const QRegularExpression &regex) const;
    QSharedPointer<TaroNetHandler> matchHandler(const QString &protocol, const QString &path) const;

    QSharedPointer<TaroNetSession> createSession();
    // The session with this id, touched; null when there is none.
    QSharedPointer<TaroNetSession> session(const QByteArray &id) const;
    void removeSession(const QByteArray &id);
    void removeAllSessions();
    // The idle time after which sessions made from now on lapse, in seconds, and how often the
    // sweep looks, in ms; 0 for the defaults. Tests shorten them.
    void setSessionTimeout(int seconds, int sweepInterval);

    // How the network configuration is made; set before the first mapping or announcement.
    void setNetConfigFactory(const TaroNetConfigFactory &factory);
    // The network configuration, made and started on first use; null without a factory.
    TaroNetConfigLink *netConfig();
    bool isPortMappingOn() const;
    bool isAutoDiscoveryOn() const;

    // Asks the IP-echo service for this computer's public address over a fresh connection;
    // `localEnd` receives the local end of that connection. Blocks for up to twice the
    // service's time-out; false when the service could not be reached or said nothing.
    static bool probeAddresses(QHostAddress *localEnd, QHostAddress *publicAddress);
    // Where the IP-echo service is (the public service on port 80 by default, or the
    // environment variable PLUME_IP_ECHO as "host:port"), and how long each wait may take.
    static void setEchoService(const QString &host, int port, int timeout = 5000);

    // Hooks of the connection runner, called on pool threads for every request.
    virtual TaroNetRequest *createRequest();
    virtual TaroNetResponse *createResponse();
    virtual bool parseRequest(
        TaroNetRequest *request, TaroNetResponse *response, QIODevice *socket);
    virtual bool answerRequest(TaroNetRequest *request, TaroNetResponse *response);
    virtual void finalizeResponse(TaroNetRequest *request, TaroNetResponse *response);

public Q_SLOTS:
    virtual void start(int port = 0, const QHostAddress &address = QHostAddress::Any);
    virtual void stop();
    virtual void suspend();
    virtual void resume();
    void requestPortMapping();
    void removePortMapping();
    void registerAutoDiscovery();
    void unregisterAutoDiscovery();
    void expireSessions();

Q_SIGNALS:
    void serverStarted(QString err);
    void aboutToStop();
    void stateChanged();
    void portMappingUpdated();
    void autoDiscoveryUpdated();

protected:
    virtual void addFirewallException();
    // What the local-address check looks at: the interface list, and the local end of a
    // connection to the IP-echo service.
    virtual QList<QHostAddress> interfaceAddresses() const;
    virtual bool probeLocalAddress(QHostAddress *localEnd);

protected Q_SLOTS:
    virtual void onNetworkChanged();

private Q_SLOTS:
    void onListeningStarted(QString err);
    void onListeningStopped();
    void onLocalAddressUpdated();
    void onExternalAddressUpdated();
    void onPortMappingUpdated(bool is_udp, int port, int ext_port);
    void onPortMappingCompleted();
    void checkExternalAddress();
    void checkLocalAddress();
    void doNothing();

private:
    // Removed sessions are let go where their end holds up no one (TaroReleaser).
    static void letGo(QList<QSharedPointer<TaroNetSession>> sessions);

    TaroNetServerLoop *m_loop;
    QString m_serviceName;
    QString m_serverVersion;
    QString m_serverUuid;
    mutable QMutex m_addressMutex; // guards m_internalAddress and m_externalAddress
    QHostAddress m_internalAddress;
    const int m_defaultPort;
    QHostAddress m_externalAddress;
    std::atomic<int> m_externalPort { 0 }; // written on the main thread, read by any thread
    QList<QSharedPointer<TaroNetHandler>> m_handlers; // guarded by m_handlersLock
    mutable QReadWriteLock m_handlersLock;
    QHash<QByteArray, QSharedPointer<TaroNetSession>> m_sessions; // guarded by m_sessionsLock
    mutable QReadWriteLock m_sessionsLock;
    int m_sessionTimeout = 0; // seconds; 0: the session's own default
    int m_localCheckRetries = 0;
    QTimer m_localCheckTimer;
    QTimer m_externalCheckTimer;
    QTimer m_expiryTimer;
    TaroNetConfigFactory m_netConfigFactory;
    TaroNetConfigLink *m_netConfig = nullptr;
    bool m_autoDiscoveryOn = false;
    bool m_portMappingOn = false;
    int m_awakePolicy = 0;
    // The loop's start reached the main thread and its stop not yet. Main thread.
    bool m_listeningHeard = false;
};

#endif // TARONETSERVER_H
