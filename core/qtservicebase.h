#ifndef QTSERVICEBASE_H
#define QTSERVICEBASE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QtServiceController;
class QtServiceBasePrivate;

// Lets one program run as a service of the system's service manager or as a console program,
// and install, remove and control its own service from the command line. The program derives
// from it, supplies the work through the virtual operations (all called on the main thread)
// and returns exec()'s result from main(). One per process.
class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error = 1, Warning = 2, Information = 3 };
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };
    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    static QtServiceBase *instance();

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    StartupType startupType() const;
    void setStartupType(StartupType type);
    int serviceFlags() const;
    void setServiceFlags(int flags);
    QStringList serviceOptions() const;
    void setServiceOptions(const QStringList &options);

    // Runs the command line: a control switch, the console program ("-exec") or the service.
    int exec();
    // True while it runs as the console program outside the service manager: a user watches
    // its standard output and error.
    bool isConsoleRun() const;

    // One record in the system log, with the service name as its source.
    void logMessage(const QString &message, MessageType type = Success, int id = 0,
        uint category = 0, const QByteArray &data = QByteArray());

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);
    // Must create the application object from the arguments, which stay valid until it is
    // deleted.
    virtual void createApplication(int &argc, char **argv) = 0;
    // Runs the application's event loop and returns its exit code.
    virtual int executeApplication() = 0;

private:
    QtServiceBase(const QtServiceBase &) = delete;
    QtServiceBase &operator=(const QtServiceBase &) = delete;

    friend class QtServiceBasePrivate;
    std::unique_ptr<QtServiceBasePrivate> d;
};

#endif // QTSERVICEBASE_H
