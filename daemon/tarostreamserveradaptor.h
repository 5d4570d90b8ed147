#ifndef TAROSTREAMSERVERADAPTOR_H
#define TAROSTREAMSERVERADAPTOR_H

#include <QDBusAbstractAdaptor>
#include <QString>

class TaroDaemon;
class TaroStreamServer;

// "taro.StreamServer" at "/server": start, stop and configure the server from the manager.
// Setters only write the settings file; the values apply at updateConfig or the next start.
// Runs on the main thread with the server.
class TaroStreamServerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.StreamServer")
public:
    TaroStreamServerAdaptor(TaroDaemon *daemon, TaroStreamServer *server);
    ~TaroStreamServerAdaptor() override;

public Q_SLOTS:
    bool isStarted();
    bool start();
    bool stop();
    bool getServerName(QString &name, QString &version);
    bool getServerPIN(QString &pin, bool &enable);
    bool enableServerPIN(bool use);
    bool getServerAddress(QString &address, int &port);
    // Refuses ports outside 1 to 65535.
    bool setServerPort(int port);
    bool getExternalAddress(QString &address, int &port, bool &mapping);
    bool enablePortMapping(bool use);
    void updateConfig();
    bool getAwakePolicy(int &policy);
    bool setAwakePolicy(int policy);
    // Stops the server and ends the process.
    void quit();

Q_SIGNALS:
    void aboutToStop();
    void stateChanged();
    void portMappingUpdated();
    void autoDiscoveryUpdated();
    void serverPinUpdated();

private:
    TaroDaemon *const m_daemon;
    TaroStreamServer *const m_server;
};

#endif // TAROSTREAMSERVERADAPTOR_H
