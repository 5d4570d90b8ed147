/*
 * Starts the server: names the application, then chooses a course from the first argument. With no
 * arguments it runs as if -exec had been given, unless the setting server/as.service is true. The
 * install switches store that setting and go on to the daemon, while -setup does the media
 * engine's one-time work and exits without creating one.
 */
#include "av/taroavengine.h"
#include "core/taroconfig.h"
#include "core/tarocorelogger.h"
#include "core/tarodaemon.h"
#include "core/tarosettings.h"

#include <QGuiApplication>

#include <cstring>

// QRandomGenerator seeds itself from the system; nothing to seed here.
int main(int argc, char **argv)
{
    // Before any settings access: the data folder is named after organisation and application.
    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));

    TaroCoreLogger earlyLog;

    static char execSwitch[] = "-exec";
    // Slot 0 receives the program's own name below, and the closing null ends the list, as for any
    // argv.
    static char *consoleArgv[] = { nullptr, execSwitch, nullptr };
    if (argc == 1) {
        if (!TaroSettings().value(QStringLiteral("server/as.service"), false).toBool()) {
            consoleArgv[0] = argv[0];
            argc = 2;
            argv = consoleArgv;
        }
    } else if (std::strcmp(argv[1], "-install") == 0 || std::strcmp(argv[1], "-i") == 0) {
        TaroSettings().setValue(QStringLiteral("server/as.service"), true);
    } else if (std::strcmp(argv[1], "-setup") == 0) {
        TaroDaemon::useHeadlessPlatform();
        QGuiApplication application(argc, argv);
        initMediaEngine();
        return 0;
    }

    TaroDaemon daemon(argc, argv, &earlyLog);
    return daemon.exec();
}
