#include "av/taroavengine.h"
#include "core/daemon/tarodaemon.h"
#include "core/daemon/tarodaemonlogger.h"
#include "core/taroconfig.h"
#include "core/tarocorelogger.h"
#include "core/tarosettings.h"
#include "platform/taroaccounts.h"

#include <QGuiApplication>

#include <cstring>

namespace {
const char kAsServiceKey[] = "server/as.service";
const char kInstallSwitch[] = "-install";
const char kInstallShortSwitch[] = "-i";
const char kSetupSwitch[] = "-setup";
// The command line of a console run: the program and "-exec"; lives as long as the process.
char g_execSwitch[] = "-exec";
char *g_consoleArgv[] = { nullptr, g_execSwitch, nullptr };
} // namespace

// QRandomGenerator seeds itself from the system: there is nothing to seed here.
int main(int argc, char **argv)
{
    // The manager, when of the data folder's group, must be able to replace what is made here.
    setFileCreationMask(kSharedFileCreationMask);

    // Before any settings access: the data folder is named after organisation and application.
    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));

    TaroCoreLogger earlyLog;
    followLevelInMediaLog(&earlyLog);

    if (argc == 1) {
        if (!TaroSettings().value(QLatin1String(kAsServiceKey), false).toBool()) {
            g_consoleArgv[0] = argv[0];
            argc = 2;
            argv = g_consoleArgv;
        }
    } else if (std::strcmp(argv[1], kInstallSwitch) == 0
        || std::strcmp(argv[1], kInstallShortSwitch) == 0) {
        TaroSettings().setValue(QLatin1String(kAsServiceKey), true);
    } else if (std::strcmp(argv[1], kSetupSwitch) == 0) {
        // Builds the font cache among the rest of the media engine's one-time work.
        TaroDaemon::useHeadlessPlatform();
        QGuiApplication application(argc, argv);
        initMediaEngine();
        return 0;
    }

    TaroDaemon daemon(argc, argv, &earlyLog);
    return daemon.exec();
}
