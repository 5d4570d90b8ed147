#include "av/taroavchildvetter.h"
#include "av/taroavengine.h"
#include "core/taroconfig.h"
#include "core/tarocorelogger.h"
#include "core/tarologger.h"
#include "core/tarosettings.h"
#include "daemon/tarodaemon.h"
#include "daemon/tarodaemonlogger.h"
#include "platform/taroaccounts.h"
#include "platform/taroheap.h"
#include "platform/taroservicemanager.h"

#include <QFile>
#include <QGuiApplication>

#include <cstring>

namespace {
const char kAsServiceKey[] = "server/as.service";
const char kInstallSwitch[] = "-install";
const char kInstallShortSwitch[] = "-i";
const char kSetupSwitch[] = "-setup";
// pkexec names the user who asked for the elevated run.
const char kAskingUserVariable[] = "PKEXEC_UID";
const QByteArray kTag("daemon");
// The command line of a console run: the program and "-exec"; lives as long as the process.
char g_execSwitch[] = "-exec";
char *g_consoleArgv[] = { nullptr, g_execSwitch, nullptr };

// After a root install the system data folder belongs to the service's account, and the
// primary group of the user who asked may use it: that user's manager then shares it.
void handOverSystemFolder(const QString &account)
{
    if (!runsAsSuperuser() || dataFolder() != systemDataFolder())
        return;
    // No User= in the unit: the service runs as root.
    uint uid = 0;
    const QString user = TaroServiceManager::unitAccount(account);
    if (!user.isEmpty() && !accountUserId(user, &uid)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("data folder kept by its owner : no account %1").arg(user));
        uid = kUnchangedId;
    }
    uint gid = kUnchangedId;
    const QByteArray asking = qgetenv(kAskingUserVariable);
    if (!asking.isEmpty()) {
        bool ok = false;
        const uint askingUid = asking.toUInt(&ok);
        if (!ok || !accountPrimaryGroup(askingUid, &gid)) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("data folder kept in its group : no account of uid %1")
                    .arg(QString::fromLocal8Bit(asking)));
            gid = kUnchangedId;
        }
    }
    handOverDataFolder(dataFolder(), uid, gid);
}
} // namespace

// QRandomGenerator seeds itself from the system: there is nothing to seed here.
int main(int argc, char **argv)
{
    // The manager, when of the data folder's group, must be able to replace what is made here.
    setFileCreationMask(kSharedFileCreationMask);
    limitHeapArenas(TaroDaemon::kHeapArenas);
    // A child the daemon started to open files apart: nothing of the daemon's own is set up.
    // As the server, it forks a child of its own for each file it is given.
    if (argc == 3 && std::strcmp(argv[1], TaroDaemon::kVetSwitch) == 0
        && std::strcmp(argv[2], TaroAvChildVetter::kServeSwitch) == 0)
        return TaroAvChildVetter::serve();
    if (argc == 3 && std::strcmp(argv[1], TaroDaemon::kVetSwitch) == 0)
        return TaroAvChildVetter::vetHere(QFile::decodeName(argv[2]));
    // The streams' pictures and segments; a vetting child's heap goes when it ends, and reused
    // it spares the child's next file the pages.
    mapLargeBlocksApart(TaroDaemon::kHeapMappedBlockBytes);

    // Before any settings access: the data folder is named after organisation and application.
    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));

    TaroCoreLogger earlyLog;
    // Whoever runs it from a console reads what went wrong before the run begins too (a
    // settings file it can't read, say); the service manager's runs have no console.
    if (!TaroServiceManager::startedByServiceManager())
        earlyLog.setEcho(stderr);
    followLevelInMediaLog(&earlyLog);

    bool installing = false;
    QString account;
    if (argc == 1) {
        if (!TaroSettings().value(QLatin1String(kAsServiceKey), false).toBool()) {
            g_consoleArgv[0] = argv[0];
            argc = 2;
            argv = g_consoleArgv;
        }
    } else if (std::strcmp(argv[1], kInstallSwitch) == 0
        || std::strcmp(argv[1], kInstallShortSwitch) == 0) {
        TaroSettings().setValue(QLatin1String(kAsServiceKey), true);
        installing = true;
        if (argc > 2)
            account = QString::fromLocal8Bit(argv[2]);
    } else if (std::strcmp(argv[1], kSetupSwitch) == 0) {
        // Builds the font cache among the rest of the media engine's one-time work.
        TaroDaemon::useHeadlessPlatform();
        QGuiApplication application(argc, argv);
        initMediaEngine();
        return 0;
    }

    TaroDaemon daemon(argc, argv, &earlyLog);
    const int result = daemon.exec();
    if (installing && result == 0)
        handOverSystemFolder(account);
    return result;
}
