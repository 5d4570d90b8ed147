#include "core/taroconfig.h"
#include "core/tarolocalpeer.h"
#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/tarolanguage.h"
#include "manager/tarostartuplog.h"
#include "platform/taroaccounts.h"
#include "platform/tarosignalwatcher.h"

#include <QApplication>
#include <QFileInfo>
#include <QTranslator>

namespace {
const char kLanguageKey[] = "prefs/display.language";
const char kStartMinimizedKey[] = "prefs/start.minimized";
const char kAnyLanguage[] = "*";
// How long a second start waits for the first one to take its message: one still starting
// on a loaded machine may take a while to listen.
const int kActivateTimeoutMsec = 20000;
// A second start whose first one never took its message: it ends rather than run beside it.
const int kExitFirstInstanceSilent = 1;

// One manager per user and data folder: users of the group that shares the system data folder
// each run their own. The program's name and the account make the name of its lock and socket.
QString instanceId()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName() + QLatin1Char('-')
        + QString::number(effectiveUserId());
}
} // namespace

// QRandomGenerator seeds itself from the system: there is nothing to seed here.
int main(int argc, char **argv)
{
    // The daemon, when of the data folder's group, must be able to replace what is made here.
    setFileCreationMask(kSharedFileCreationMask);

    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));

    QApplication application(argc, argv);
    // What is logged before the window's log view exists (a settings file set aside) waits for
    // it, instead of going nowhere.
    TaroStartupLog startupLog;
    // The lock lives in the data folder, beside the settings and the daemon it supervises, so a
    // second start of the same user finds it from wherever it starts.
    TaroLocalPeer peer(nullptr, instanceId());
    if (peer.isClient()) {
        if (peer.sendMessage(QLatin1String(TaroLocalPeer::kActivateMessage), kActivateTimeoutMsec))
            return 0;
        // Two managers would supervise two daemons on one data folder.
        qCritical("Plume Server is running already but did not answer within %d s (lock %s)",
            kActivateTimeoutMsec / 1000, qPrintable(peer.lockFilePath()));
        return kExitFirstInstanceSilent;
    }

    const QString language = displayLanguage(
        TaroSettings().value(QLatin1String(kLanguageKey), QLatin1String(kAnyLanguage)).toString(),
        QLocale::system());
    QTranslator translator;
    loadTranslation(&translator, language);
    application.installTranslator(&translator);

    // The Log page's view, made with the window, is the manager's logger from here on.
    TaroApp window;
    startupLog.handOver(&window);
    // A request to end (SIGTERM, Ctrl-C) quits like "Exit": a child daemon is ended too.
    TaroSignalWatcher watcher(TaroSignalWatcher::Console);
    QObject::connect(
        &watcher, &TaroSignalWatcher::terminationRequested, &application, &QCoreApplication::quit);
    QObject::connect(&peer, &TaroLocalPeer::messageReceived, &window, &TaroApp::showMainWindow);
    if (!TaroSettings().value(QLatin1String(kStartMinimizedKey), false).toBool())
        window.showMainWindow();
    if (QSystemTrayIcon::isSystemTrayAvailable())
        application.setQuitOnLastWindowClosed(false);
    return application.exec();
}
