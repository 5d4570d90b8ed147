#ifndef QTSERVICECONTROLLER_H
#define QTSERVICECONTROLLER_H

#include <QString>
#include <QStringList>

// Names one service and asks the system's service manager about it or drives it. Every call
// asks the service manager afresh; nothing is cached.
class QtServiceController
{
public:
    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController();

    QString serviceName() const;

    bool isInstalled() const;
    // Also true while the service is starting, stopping or paused.
    bool isRunning() const;
    QString serviceFilePath() const;

    bool start(const QStringList &arguments = QStringList());
    // Asks for the stop and waits up to about 2 s for the service to end.
    bool stop();
    bool pause();
    bool resume();
    // Codes 0 to 127, and only to a running service.
    bool sendCommand(int code);
    bool uninstall();
    // Installs the running program under this name with the description, startup type and
    // options of the process's QtServiceBase.
    bool install(const QString &account = QString(), const QString &password = QString());

private:
    QString m_serviceName;
};

#endif // QTSERVICECONTROLLER_H
