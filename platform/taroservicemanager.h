#ifndef TAROSERVICEMANAGER_H
#define TAROSERVICEMANAGER_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The system's service manager, here systemd: a service is a unit file in the unit folder,
// driven through the systemctl program (always with argument lists, never a shell). Both the
// folder and the program can be pointed elsewhere, which the tests do.
class TaroServiceManager
{
public:
    // Control codes carried to a running service; the same numbers as the shell's events.
    enum Control {
        ControlStop = 1,
        ControlPause = 2,
        ControlContinue = 3,
        ControlShutdown = 5,
        ControlCustomFirst = 128, // custom command 0; up to 255 for command 127
        ControlStartup = 256,
    };

    enum ActionKind { ActionRestart = 1, ActionReboot = 2, ActionRunCommand = 3 };
    struct FailureAction
    {
        ActionKind kind;
        int delayMs;
    };
    // What the "failure-*" service options ask for.
    struct FailureActions
    {
        int resetSeconds = 0;
        QString command;
        QList<FailureAction> actions; // at most kMaxFailureActions, in the order given
    };
    static constexpr int kMaxFailureActions = 16;

    struct UnitSettings
    {
        QString serviceName;
        QString description;
        QString programPath;
        bool automaticStart = false;
        QString account; // empty: the system account
        QStringList options;
    };

    // Environment variables that move the unit folder and the systemctl program.
    static const char kUnitFolderVariable[];
    static const char kSystemctlVariable[];

    static QString unitFolder();
    static void setUnitFolder(const QString &folder); // empty: back to the default
    static QString systemctlProgram();
    static void setSystemctlProgram(const QString &program); // empty: back to the default

    // "<name>.service", with characters systemd does not allow in unit names as "-" and the
    // whole name within systemd's 255 characters; empty when nothing usable is left.
    static QString unitName(const QString &serviceName);
    static QString unitFilePath(const QString &serviceName);

    // Whether this process was started by the service manager.
    static bool startedByServiceManager();
    // The running program's full path.
    static QString programPath();

    static FailureActions parseFailureOptions(const QStringList &options);
    // The unit file text for `settings`; empty when a value cannot be written safely.
    static QByteArray unitFileText(const UnitSettings &settings);
    // The account as it goes into User=: empty for the system account ("", "LocalSystem",
    // "root"), the bare name for "DOMAIN\name"; a null text when the account is not usable.
    static QString unitAccount(const QString &account);

    static bool isInstalled(const QString &serviceName);
    // Writes the unit file, reloads systemd and, for automatic start, enables the unit; on
    // failure nothing is left behind.
    static bool install(const UnitSettings &settings);
    static bool uninstall(const QString &serviceName);
    // The ExecStart program of an installed unit.
    static QString installedProgram(const QString &serviceName);

    // "active", "inactive", "activating", ...; empty when systemctl fails.
    static QString activeState(const QString &serviceName);
    static bool isRunningState(const QString &state);
    static bool start(const QString &serviceName, QString *error);
    // Asks for the stop without waiting for it.
    static bool requestStop(const QString &serviceName, QString *error);
    // Delivers a control code to the running service's main process.
    static bool sendControl(const QString &serviceName, int control);

    // Runs systemctl with `arguments`; true when it exits with 0. `output` gets its standard
    // output, `error` its error text.
    static bool systemctl(
        const QStringList &arguments, QByteArray *output = nullptr, QString *error = nullptr);

    // One record in the system log under the service name: 0 success, 1 error, 2 warning,
    // 3 information.
    static void writeSystemLog(const QString &source, int type, const QString &message);

private:
    TaroServiceManager() = delete;
};

#endif // TAROSERVICEMANAGER_H
