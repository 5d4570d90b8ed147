#ifndef TAROAPP_H
#define TAROAPP_H

#include "manager/taroawaitedcalls.h"
#include "manager/taropages.h"

#include <QBasicTimer>
#include <QDBusConnection>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QSharedPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>

class QAction;
class QActionGroup;
class QMenu;
class QMessageBox;
class QProgressDialog;
class TaroMain;
class TaroStreamServerInterface;

// The facts the window works with; the defaults are the program's, tests shorten them.
struct TaroAppFacts
{
    // Supervision: checks come this often until one finds the daemon, then slower.
    int fastCheckMsec = 2000;
    int slowCheckMsec = 15000;
    // How long quitting waits for the daemon process to end before ending it.
    int quitWaitMsec = 5000;
    // Reply time-out of every call to the daemon, the window's and its pages' alike.
    int callTimeoutMsec = kDaemonCallTimeoutMsec;
    // The daemon program to start; empty: findDaemonPath of the option "daemon.app".
    QString daemonProgram;
    // Whether a system tray is there; unset: ask the system.
    std::optional<bool> trayAvailable;
    // Waits of the run-mode change for the elevated programs, which run unwatched, after the
    // uninstall, a successful install and the launch.
    int uninstallWaitMsec = 2500;
    int installWaitMsec = 5000;
    int launchWaitMsec = 2000;
    // Shows a balloon; unset: the tray icon's.
    std::function<void(const QString &text, QSystemTrayIcon::MessageIcon icon)> balloon;
};

// One icon of every picture in a resource folder (one per size), or of the one file.
QIcon loadIcon(const QString &path, QIcon::Mode mode, QIcon::State state);
QIcon loadIcon(const QString &path);

// The window rectangle to restore from `stored` on the `available` area: unchanged when it lies
// inside; else cut to the area's size and centred on it. Invalid: left invalid.
QRect fitWindowRect(const QRect &stored, const QRect &available);

// The socket path of a daemon address when it is a "unix:path=" address of a socket directly
// inside `runFolder` (guid allowed); empty otherwise: the link goes nowhere else.
QString daemonSocketPath(const QString &address, const QString &runFolder);

// Opens the peer connection `name` to the address the daemon published under "server/dbus";
// a connection that is not connected when there is none or it can't be reached.
QDBusConnection connectToDaemon(const QString &name);

// The manager's one window, its tray icon and the link to the daemon: connects to the daemon or
// launches it (child process with "-exec", or the installed service), supervises it and ends it.
class TaroApp : public QMainWindow
{
    Q_OBJECT
public:
    explicit TaroApp(const TaroAppFacts &facts = TaroAppFacts());
    ~TaroApp() override;

    static bool isServiceMode();
    // The daemon program beside the manager (or in the debug build's folder), as an absolute
    // path; empty when there is none: it is never looked for on the PATH.
    static QString findDaemonPath(const QString &name);
    static QString findDaemonPath(const QString &name, const QString &managerPath);

    // What the window shows and holds; tests read them.
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QMenu *trayMenu() const { return m_trayMenu; }
    TaroMain *form() const { return m_form; }
    QList<QAction *> pageActions() const { return m_pageActions; }
    QProcess *daemonProcess() const { return m_daemon; }
    bool isServerStarted() const { return m_serverStarted; }
    bool isDaemonConnected() const { return m_daemonConnected; }
    // The supervision interval in ms; 0 while the timer is stopped.
    int checkInterval() const { return m_checkTimer.isActive() ? m_checkInterval : 0; }
    // Why the last launch or start of the daemon failed, as the daemon said it (its last error
    // line, its exit code); empty once its server has answered started.
    QString lastFailure() const { return m_lastFailure; }
    // Tells the user, in a notice not waited for, that the settings file could not be read and
    // was kept as `kept`, and whether what was read of it before was written back (`restored`)
    // or the file started anew.
    void noticeSettingsSetAside(const QString &kept, bool restored);

Q_SIGNALS:
    void dbusChanged(const QDBusConnection &conn);
    void stateChanged(bool ok, bool busy, bool started);
    // A launch or start of the daemon failed for `reason`; empty `reason`: the server started.
    void failureChanged(const QString &reason);

public Q_SLOTS:
    void showMainWindow();
    void toggleVisibility();
    void activateFromTray(QSystemTrayIcon::ActivationReason reason);
    void showServerPage();
    void showFoldersPage();
    void showUsersPage();
    void showLogPage();
    void showPrefsPage();
    void showAboutPage();
    void showMessage(const QString &text, QSystemTrayIcon::MessageIcon icon);

    void initServer();
    void init(const QDBusConnection &conn);
    void checkServer();
    void refresh();
    void startServer();
    void stopServer();
    void toggleServer();
    void restartServer();
    // The settings changed the port: restarts the server and says so when it fails.
    void changeServerPort();
    void updateServerConfig();
    void setupServerAwake(bool state);
    void launchServer();
    void onLaunchSuccess();
    void onLaunchError();
    void onDaemonError(QProcess::ProcessError error);
    void onDaemonFinished(int exitCode, QProcess::ExitStatus status);
    void readDaemonOutput();
    void killServer();
    // The run-mode change: ends the daemon, removes the service, installs it for service mode,
    // stores the mode and launches the daemon in it, one timed step after the other.
    void setupServer(bool asService, const QString &serviceUser, const QString &servicePass);
    void doSetupServer();
    void doQuit();
    void shutdown();

protected:
    void timerEvent(QTimerEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private:
    // Tells of a damaged settings file this process kept aside, once.
    void noticeKeptAside();
    QAction *addPageAction(
        QActionGroup *group, const QString &iconPath, const QString &text, void (TaroApp::*slot)());
    // A proxy exists and its connection is up; calls on a dead one fail at once.
    bool linkUp() const;
    // Asks the daemon on `conn` whether its server is started, and gives `done` whether it
    // answered and what; one such question at a time.
    void probe(const QDBusConnection &conn, std::function<void(bool answered, bool started)> done);
    // A check that found the daemon answering on `conn`, or none (`muted`: connected, silent).
    void passCheck(const QDBusConnection &conn, bool started);
    void failCheck(bool muted);
    void launchLater();
    // The child process answered: from now on, one that stops answering is ended for a new one.
    void noteAnswer();
    // Ends the child that stopped answering. One whose server never answered started is a
    // failed launch; after one that served, a new one is launched once it has ended.
    void endSilentDaemon();
    // Counts a failed launch for `reason` and says so; the checks launch again or give up.
    void failLaunch(const QString &reason);
    // Shows in the tray whether the server is started, as the daemon `answered` it.
    void showServerState(bool answered, bool started);
    void startChecks(int msec);
    void stopChecks();
    bool trayAvailable() const;
    QString daemonProgram() const;
    void uninstallService();
    bool installService(const QString &program, const QString &account);
    void endSetup();
    // `reason`: why the install failed, shown under the message when known.
    void failSetup(const QString &reason = QString());
    void followDataFolder();
    // The daemon process ended or the link broke: every page is told at once.
    void loseDaemon();
    void setFailure(const QString &reason);
    void announceStarted();
    void noteDaemonLine(const QByteArray &line);

    const TaroAppFacts m_facts;
    TaroStreamServerInterface *m_server = nullptr;
    QSharedPointer<TaroStreamServerInterface> m_serverOwner;
    QProcess *m_daemon = nullptr;
    TaroMain *m_form = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    QAction *m_trayTitle = nullptr;
    QAction *m_trayShow = nullptr;
    QAction *m_trayStart = nullptr;
    QAction *m_trayStop = nullptr;
    QAction *m_trayExit = nullptr;
    QList<QAction *> m_pageActions;
    QBasicTimer m_checkTimer;
    int m_checkInterval = 0;
    int m_failedChecks = 0;
    int m_launches = 0;
    bool m_closeNoticePending = true;
    bool m_serverStarted = false;
    bool m_daemonConnected = false;
    // X11 has no system menu to extend; the flag stays false.
    bool m_systemMenuAdded = false;
    // A launch or start was asked for: the first refresh that finds the server started says so.
    bool m_startNoticePending = false;
    // The daemon process's link has come up since it was launched (program mode).
    bool m_daemonLinked = false;
    // The daemon process has answered a call since it was launched.
    bool m_daemonAnswered = false;
    // The daemon process's server has answered started since it was launched.
    bool m_daemonServed = false;
    // A silent daemon process is being ended; the next launch waits for its end.
    bool m_endingDaemon = false;
    // The questions to the daemon still awaited: its server's state, a check's or a start's.
    TaroAwaitedCalls m_stateCalls { this };
    TaroAwaitedCalls m_checkCalls { this };
    TaroAwaitedCalls m_startCalls { this };
    // The daemon process's last error line on its console, and its unfinished last line.
    QString m_daemonErrorLine;
    bool m_daemonSaidError = false; // m_daemonErrorLine is an error record
    QByteArray m_daemonErrorTail;
    QString m_lastFailure;
    // A port change from the settings is under way; a failure is then shown in a box.
    bool m_portChangePending = false;
    QPointer<QMessageBox> m_failureBox;
    // The run-mode change under way: its dialog (null when none runs), the mode and the
    // account it sets up (empty for the system account).
    QProgressDialog *m_setupDialog = nullptr;
    bool m_setupAsService = false;
    QString m_serviceUser;
};

#endif // TAROAPP_H
