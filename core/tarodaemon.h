#ifndef TARODAEMON_H
#define TARODAEMON_H

#include <QByteArrayList>
#include <QObject>

#include <vector>

class QGuiApplication;
class TaroCoreLogger;
class TaroDaemonLogger;
class TaroLocalPeer;

// The daemon itself: makes the application, refuses to run twice on one data folder, and on
// its first start sets up every part of the server in a fixed order. Lives on the main thread.
class TaroDaemon : public QObject
{
    Q_OBJECT
public:
    // `earlyLog` holds what was logged before the daemon's own log exists; not owned.
    TaroDaemon(int argc, char **argv, TaroCoreLogger *earlyLog);
    ~TaroDaemon() override;

    // Runs the command line: "-exec" or "-e" runs the daemon in the foreground until it is
    // told to end (SIGTERM, SIGINT); the system service controls are not available yet and
    // report so. Returns the process exit code.
    int exec();

    // The daemon opens no windows: without a chosen Qt platform it runs on the minimal one (with
    // fonts, which subtitles need), so it needs no display and does not end with the session.
    static void useHeadlessPlatform();

    // The daemon's log once the first start made it; null before.
    TaroDaemonLogger *log() const;
    bool isStarted() const;

public Q_SLOTS:
    void startServer();
    void stopServer();

protected:
    virtual void start();
    virtual void stop();
    virtual void createApplication(int &argc, char **argv);
    virtual int executeApplication();

private:
    int runConsole();
    bool setup();
    void takeOverEarlyLog();
    void writeDefaultSettings();

    TaroLocalPeer *m_peer = nullptr;
    QGuiApplication *m_application = nullptr;
    TaroDaemonLogger *m_log = nullptr;
    TaroCoreLogger *m_earlyLog = nullptr;
    bool m_started = false;

    // The command line; the application keeps referring to it while it lives.
    QByteArrayList m_arguments;
    std::vector<char *> m_argv;
    int m_argc = 0;
};

#endif // TARODAEMON_H
