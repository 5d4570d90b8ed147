
#include "manager/taroapp.h"
#include "core/qtservicecontroller.h"
#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "core/tarosettings.h"
#include "manager/taroaboutpage.h"
#include "manager/tarofolderspage.h"
#include "manager/tarologpage.h"
#include "manager/taromain.h"
#include "manager/taropages.h"
#include "manager/taroprefspage.h"
#include "manager/taroserverpage.h"
#include "manager/tarouserspage.h"
#include "platform/taroplatform.h"
#include "tarostreamserverinterface.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTimerEvent>
#include <QToolBar>

#include <cstdio>

namespace {

const QByteArray kTag("ui");

const char kDBusKey[] = "server/dbus";
const char kAsServiceKey[] = "server/as.service";
const char kBoundKey[] = "prefs/bound";
const char kNoBubbleKey[] = "prefs/no.bubble";
const char kConnectionName[] = "taro";
const char kServerPath[] = "/server";
const char kRunFolder[] = "/run";
const char kExecSwitch[] = "-exec";
const char kTerminateSwitch[] = "-terminate";
const char kInstallSwitch[] = "-install";
const char kUninstallSwitch[] = "-uninstall";
const char kServiceUserKey[] = "server/as.service.user";
const char kSystemAccount[] = "LocalSystem";

// The run-mode change's steps, each the dialog's value while it runs; the dialog goes before
// showing the last value of its range.
enum SetupStep { SetupEndDaemon, SetupUninstall, SetupInstall, SetupStoreMode };
const int kSetupFirstStep = 1;
const int kSetupLastStep = 5;
const int kSetupDialogWidth = 400;

// Checks that fail in a row before the daemon counts as dead and is launched again.
const int kFailedChecksBeforeLaunch = 3;
// Launches that fail in a row before the manager gives up.
const int kMaxLaunches = 5;
// The daemon now and then refuses a group member's first handshake; a few tries at once.
const int kHandshakeTries = 3;
const int kBalloonMsec = 3000;
// What is kept of an unfinished line of the daemon's console; the rest is passed on only.
const int kMaxConsoleLine = 4096;

void logInfo(const QString &message)
{
    taroLog(kTag, TaroLogInfo, message);
}

void logWarning(const QString &message)
{
    taroLog(kTag, TaroLogWarning, message);
}

QString unescapeAddressValue(const QString &value, bool *ok)
{
    const QByteArray bytes = value.toLatin1();
    QByteArray out;
    *ok = true;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') {
            out += bytes[i];
            continue;
        }
        bool hexOk = false;
        const int code = bytes.mid(i + 1, 2).toInt(&hexOk, 16);
        if (!hexOk || i + 2 >= bytes.size()) {
            *ok = false;
            return QString();
        }
        out += char(code);
        i += 2;
    }
    return QFile::decodeName(out);
}

// A peer connection `name` that is not connected. Calls through proxies made on it fail at once
// with an error reply. A QDBusConnection of a name under which nothing is registered has no
// connection object behind it, and QtDBus's proxies crash on their first call through one.
QDBusConnection unconnectedPeer(const QString &name)
{
    QDBusConnection::disconnectFromPeer(name);
    // An empty address opens nothing and fails at once.
    return QDBusConnection::connectToPeer(QString(), name);
}

} // namespace

QIcon loadIcon(const QString &path, QIcon::Mode mode, QIcon::State state)
{
    QIcon icon;
    const QFileInfo info(path);
    if (path.startsWith(QLatin1Char(':')) && info.isDir()) {
        const QDir folder(path);
        for (const QString &entry : folder.entryList(QDir::Files, QDir::Name))
            icon.addFile(folder.filePath(entry), QSize(), mode, state);
    } else {
        icon.addFile(path, QSize(), mode, state);
    }
    return icon;
}

QIcon loadIcon(const QString &path)
{
    return loadIcon(path, QIcon::Normal, QIcon::Off);
}

QRect fitWindowRect(const QRect &stored, const QRect &available)
{
    if (!stored.isValid() || available.contains(stored))
        return stored;
    QRect rect = stored;
    rect.setWidth(qMin(rect.width(), available.width()));
    rect.setHeight(qMin(rect.height(), available.height()));
    rect.moveCenter(available.center());
    return rect;
}

QString daemonSocketPath(const QString &address, const QString &runFolder)
{
    const QLatin1String transport("unix:");
    if (!address.startsWith(transport) || address.contains(QLatin1Char(';')))
        return QString();
    QString path;
    for (const QString &pair : address.mid(transport.size()).split(QLatin1Char(','))) {
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return QString();
        const QString key = pair.left(equals);
        const QString value = pair.mid(equals + 1);
        if (key == QLatin1String("path") && path.isEmpty()) {
            bool ok = false;
            path = unescapeAddressValue(value, &ok);
            if (!ok || path.isEmpty())
                return QString();
        } else if (key != QLatin1String("guid")) {
            return QString();
        }
    }
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path)
        return QString();
    if (QFileInfo(path).path() != QDir::cleanPath(runFolder))
        return QString();
    return path;
}

QDBusConnection connectToDaemon(const QString &name)
{
    QDBusConnection::disconnectFromPeer(name);
    const QString address = TaroSettings().value(QLatin1String(kDBusKey)).toString();
    if (address.isEmpty())
        return unconnectedPeer(name);
    if (daemonSocketPath(address, dataFolder() + QLatin1String(kRunFolder)).isEmpty()) {
        logWarning(QStringLiteral("server daemon address refused : %1").arg(address));
        return unconnectedPeer(name);
    }
    // Credentials prove the account (EXTERNAL); anonymous peers are never offered.
    for (int attempt = 0; attempt < kHandshakeTries; ++attempt) {
        if (attempt > 0)
            QDBusConnection::disconnectFromPeer(name);
        QDBusConnection conn = QDBusConnection::connectToPeer(address, name);
        if (conn.isConnected())
            return conn;
    }
    // The last failed attempt stays registered: it is a peer connection that is not connected.
    return QDBusConnection(name);
}

TaroApp::TaroApp(const TaroAppFacts &facts)
    : m_facts(facts)
{
    m_form = new TaroMain;
    m_form->setupUi(this);

    m_trayMenu = new QMenu(this);
    m_trayTitle = m_trayMenu->addAction(tr("Plume Server (Stopped)"));
    m_trayTitle->setEnabled(false);
    m_trayMenu->addSeparator();
    m_trayShow = m_trayMenu->addAction(tr("Show"), this, &TaroApp::toggleVisibility);
    m_trayMenu->addSeparator();
    m_trayStart = m_trayMenu->addAction(tr("Start Server"), this, &TaroApp::startServer);
    m_trayStop = m_trayMenu->addAction(tr("Stop Server"), this, &TaroApp::stopServer);
    m_trayStop->setEnabled(false);
    m_trayMenu->addSeparator();
    m_trayExit = m_trayMenu->addAction(tr("Exit"), qApp, &QCoreApplication::quit);

    m_tray = new QSystemTrayIcon(this);
    m_tray->setContextMenu(m_trayMenu);
    m_tray->setIcon(loadIcon(QStringLiteral(":/res/ic_status_off")));
    m_tray->setToolTip(tr("Plume Server (Stopped)"));
    m_tray->setVisible(true);

    auto *group = new QActionGroup(this);
    group->setExclusive(true);
    QAction *serverAction = addPageAction(
        group, QStringLiteral(":/res/tab_generic"), tr("Server"), &TaroApp::showServerPage);
    addPageAction(
        group, QStringLiteral(":/res/tab_folders"), tr("Folders"), &TaroApp::showFoldersPage);
    addPageAction(
        group, QStringLiteral(":/res/tab_users"), tr("Accounts"), &TaroApp::showUsersPage);
    addPageAction(group, QStringLiteral(":/res/tab_log"), tr("Log"), &TaroApp::showLogPage);
    addPageAction(
        group, QStringLiteral(":/res/tab_settings"), tr("Settings"), &TaroApp::showPrefsPage);
    addPageAction(group, QStringLiteral(":/res/tab_about"), tr("About"), &TaroApp::showAboutPage);

    QPalette palette = m_form->panel->palette();
    palette.setBrush(QPalette::All, QPalette::Button, QBrush(QColor(223, 223, 223)));
    m_form->panel->setPalette(palette);
    m_form->panel->setAutoFillBackground(true);

    connect(m_tray, &QSystemTrayIcon::activated, this, &TaroApp::activateFromTray);
    connect(
        m_form->page_server, &TaroServerPage::serverSwitchRequest, this, &TaroApp::toggleServer);
    connect(m_form->page_server, &TaroServerPage::serverCheckRequest, this,
        &TaroApp::updateServerConfig);
    connect(this, &TaroApp::stateChanged, m_form->page_server, &TaroServerPage::updateState);
    connect(this, &TaroApp::failureChanged, m_form->page_server, &TaroServerPage::showFailure);
    connect(
        m_form->page_prefs, &TaroPrefsPage::serverPortChanged, this, &TaroApp::changeServerPort);
    connect(m_form->page_prefs, &TaroPrefsPage::serverAutoPortMappingChanged, this,
        &TaroApp::updateServerConfig);
    connect(m_form->page_prefs, &TaroPrefsPage::serverAwakeModeChanged, this,
        &TaroApp::setupServerAwake);
    connect(
        m_form->page_prefs, &TaroPrefsPage::serverStartupModeChanged, this, &TaroApp::setupServer);
    // A running daemon learns of the PIN choice at once, as of the mapping choice.
    connect(m_form->page_prefs, &TaroPrefsPage::serverRegisterPINChanged, this,
        &TaroApp::updateServerConfig);
    connect(m_form->page_about, &TaroAboutPage::aboutToInstall, this, &TaroApp::shutdown);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &TaroApp::doQuit);

    const QSize hint = sizeHint();
    if (hint.width() >= 0 && hint.height() >= 0)
        setMinimumSize(hint);

    const QRect stored = TaroSettings().value(QLatin1String(kBoundKey)).toRect();
    if (stored.isValid()) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (screen)
            setGeometry(fitWindowRect(stored, screen->availableGeometry()));
    }

    serverAction->trigger();

    connect(this, &TaroApp::dbusChanged, this, &TaroApp::init);
    for (TaroPage *page :
        std::initializer_list<TaroPage *> { m_form->page_server, m_form->page_folders,
            m_form->page_users, m_form->page_log, m_form->page_prefs, m_form->page_about }) {
        page->setCallTimeout(m_facts.callTimeoutMsec);
        connect(this, &TaroApp::dbusChanged, page, &TaroPage::init);
    }

    setWindowTitle(tr("Plume Server"));
    // A damaged settings file found while the window is up is told of at once, whichever
    // thread's access found it.
    const QPointer<TaroApp> self(this);
    TaroSettings::setKeptAsideListener([self] {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self)
                    self->noticeKeptAside();
            },
            Qt::QueuedConnection);
    });
    initServer();
}

TaroApp::~TaroApp()
{
    TaroSettings::setKeptAsideListener(nullptr);
    doQuit();
    delete m_tray;
    m_tray = nullptr;
    delete m_form;
    m_checkTimer.stop();
    m_server = nullptr;
    m_serverOwner.reset();
}

bool TaroApp::isServiceMode()
{
    return TaroSettings().value(QLatin1String(kAsServiceKey), false).toBool();
}

QString TaroApp::findDaemonPath(const QString &name)
{
    return findDaemonPath(name, QCoreApplication::applicationFilePath());
}

QString TaroApp::findDaemonPath(const QString &name, const QString &managerPath)
{
    if (name.isEmpty())
        return QString();
    const QFileInfo manager(managerPath);
    const QString suffix
        = manager.suffix().isEmpty() ? QString() : QLatin1Char('.') + manager.suffix();
    const QFileInfo beside(manager.absoluteDir().filePath(name + suffix));
    if (beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();

    QDir top(manager.absolutePath() + QStringLiteral("/../.."));
    const QStringList builds = top.entryList(
        { QStringLiteral("Debug-") + name + QLatin1Char('*'), name + QStringLiteral("-*-Debug") },
        QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    if (!builds.isEmpty())
        top.setPath(top.filePath(builds.first()));
    const QFileInfo debug(top.filePath(QStringLiteral("debug/") + name + suffix));
    if (debug.isFile() && debug.isExecutable())
        return QDir::cleanPath(debug.absoluteFilePath());
    return QString();
}

QString TaroApp::daemonProgram() const
{
    if (!m_facts.daemonProgram.isEmpty())
        return m_facts.daemonProgram;
    return findDaemonPath(TaroConfig::option("daemon.app"));
}

bool TaroApp::trayAvailable() const
{
    return m_facts.trayAvailable.has_value() ? *m_facts.trayAvailable
                                             : QSystemTrayIcon::isSystemTrayAvailable();
}

QAction *TaroApp::addPageAction(
    QActionGroup *group, const QString &iconPath, const QString &text, void (TaroApp::*slot)())
{
    QAction *action = m_form->panel->addAction(loadIcon(iconPath), text);
    connect(action, &QAction::triggered, this, slot);
    if (group) {
        action->setCheckable(true);
        group->addAction(action);
    }
    if (QWidget *button = m_form->panel->widgetForAction(action))
        button->setMinimumWidth(
            QFontMetrics(m_form->panel->font()).horizontalAdvance(QStringLiteral("000000000")));
    m_pageActions << action;
    return action;
}

void TaroApp::showMainWindow()
{
    setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized)));
    showNormal();
    activateWindow();
    raise();
}

void TaroApp::toggleVisibility()
{
    if (isHidden() || isMinimized())
        showMainWindow();
    else
        hide();
}

void TaroApp::activateFromTray(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        toggleVisibility();
}

void TaroApp::showServerPage()
{
    m_form->pages->setCurrentWidget(m_form->page_server);
}

void TaroApp::showFoldersPage()
{
    m_form->pages->setCurrentWidget(m_form->page_folders);
}

void TaroApp::showUsersPage()
{
    m_form->pages->setCurrentWidget(m_form->page_users);
}

void TaroApp::showLogPage()
{
    m_form->pages->setCurrentWidget(m_form->page_log);
}

void TaroApp::showPrefsPage()
{
    m_form->pages->setCurrentWidget(m_form->page_prefs);
}

void TaroApp::showAboutPage()
{
    m_form->pages->setCurrentWidget(m_form->page_about);
}

void TaroApp::noticeSettingsSetAside(const QString &kept, bool restored)
{
    const QString text = restored
        ? tr("The settings file could not be read. It is kept as %1.\nWhat was read of it "
             "before is written back in its place. The Log page says why.")
        : tr("The settings file could not be read. It is kept as %1.\nShared folders, accounts "
             "and settings start anew, with router port mapping and PIN registration off until "
             "you turn them on. The Log page says why.");
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Settings File"),
        text.arg(QDir::toNativeSeparators(kept)), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not waited for: the daemon link goes on while it is shown.
    box->open();
}

void TaroApp::noticeKeptAside()
{
    const TaroSettings::KeptAside kept = TaroSettings::takeKeptAside();
    if (kept.file.isEmpty())
        return;
    // What the page shows may be older than what was written back: it shows what holds now.
    if (m_form->page_prefs->isVisible())
        m_form->page_prefs->refresh();
    noticeSettingsSetAside(kept.file, kept.restored);
}

void TaroApp::showMessage(const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    if (TaroSettings().value(QLatin1String(kNoBubbleKey), false).toBool())
        return;
    if (m_facts.balloon)
        m_facts.balloon(text, icon);
    else if (m_tray)
        m_tray->showMessage(tr("Plume Server"), text, icon, kBalloonMsec);
}

void TaroApp::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_checkTimer.timerId())
        checkServer();
}

void TaroApp::closeEvent(QCloseEvent *event)
{
    if (!m_tray || !m_tray->isVisible() || !trayAvailable())
        return;
    if (m_closeNoticePending) {
        showMessage(tr("Server is Still Running!"), QSystemTrayIcon::Information);
        m_closeNoticePending = false;
    }
    hide();
    event->ignore();
}

void TaroApp::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    m_trayShow->setText(tr("Hide"));
}

void TaroApp::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    if (!isMaximized())
        TaroSettings().setValue(QLatin1String(kBoundKey), geometry());
    m_trayShow->setText(tr("Show"));
}

bool TaroApp::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    // The window manager's menu can't be extended here: nothing to handle.
    Q_UNUSED(eventType)
    Q_UNUSED(message)
    Q_UNUSED(result)
    return false;
}

bool TaroApp::linkUp() const
{
    // A call through a proxy of a connection that was never made is not even sent.
    return m_server && m_server->connection().isConnected();
}

void TaroApp::startChecks(int msec)
{
    m_checkInterval = msec;
    m_checkTimer.start(msec, this);
}

void TaroApp::stopChecks()
{
    m_checkTimer.stop();
}

void TaroApp::initServer()
{
    QDBusConnection conn = connectToDaemon(QLatin1String(kConnectionName));
    if (!conn.isConnected()) {
        m_daemonConnected = false;
        launchLater();
        return;
    }
    // A daemon that takes the connection but answers nothing (stopped, hung) is as good as none.
    probe(conn, [this, conn](bool answered, bool started) {
        Q_UNUSED(started)
        if (!answered) {
            unconnectedPeer(QLatin1String(kConnectionName));
            m_daemonConnected = false;
            launchLater();
            return;
        }
        m_daemonConnected = true;
        m_daemonLinked = m_daemon != nullptr;
        logInfo(QStringLiteral("server daemon is connected"));
        Q_EMIT dbusChanged(conn);
        refresh();
        startChecks(m_facts.fastCheckMsec);
    });
}

void TaroApp::launchLater()
{
    logInfo(QStringLiteral("server daemon is not connected, try to launch daemon"));
    stopChecks();
    QTimer::singleShot(0, this, &TaroApp::launchServer);
}

void TaroApp::init(const QDBusConnection &conn)
{
    auto *proxy = new TaroStreamServerInterface(QString(), QLatin1String(kServerPath), conn, this);
    proxy->setTimeout(m_facts.callTimeoutMsec);
    // A server started or stopped elsewhere shows at once.
    connect(proxy, &TaroStreamServerInterface::stateChanged, this, &TaroApp::refresh);
    m_serverOwner.reset(proxy, &QObject::deleteLater);
    m_server = proxy;
    refresh();
}

void TaroApp::probe(
    const QDBusConnection &conn, std::function<void(bool answered, bool started)> done)
{
    m_checkCalls.drop();
    TaroStreamServerInterface proxy(QString(), QLatin1String(kServerPath), conn);
    proxy.setTimeout(m_facts.callTimeoutMsec);
    m_checkCalls.await(proxy.isStarted(), [this, done](const QDBusPendingCall &reply) {
        const QDBusPendingReply<bool> started = reply;
        if (!started.isError())
            noteAnswer();
        done(!started.isError(), !started.isError() && started.value());
    });
}

void TaroApp::noteAnswer()
{
    if (m_daemon)
        m_daemonAnswered = true;
}

void TaroApp::checkServer()
{
    // The last check still waits for its answer; that answer schedules the next one.
    if (m_checkCalls.isWaiting())
        return;
    QDBusConnection conn { QString::fromLatin1(kConnectionName) };
    if (!conn.isConnected())
        conn = connectToDaemon(QLatin1String(kConnectionName));
    if (!conn.isConnected()) {
        failCheck(false);
        return;
    }
    probe(conn, [this, conn](bool answered, bool started) {
        if (answered)
            passCheck(conn, started);
        else
            failCheck(true);
    });
}

void TaroApp::passCheck(const QDBusConnection &conn, bool started)
{
    m_failedChecks = 0;
    if (m_daemonConnected) {
        // The answer is the server's state: a state signal missed (sent before the proxy
        // listened for it) is made up for; asked again soon while a start is awaited.
        showServerState(true, started);
        startChecks(!m_serverStarted && m_startNoticePending ? m_facts.fastCheckMsec
                                                             : m_facts.slowCheckMsec);
        return;
    }
    logInfo(QStringLiteral("server daemon is re-connected"));
    m_daemonConnected = true;
    m_daemonLinked = m_daemon != nullptr;
    Q_EMIT dbusChanged(conn);
    startChecks(m_facts.slowCheckMsec);
    QTimer::singleShot(0, this, &TaroApp::refresh);
}

void TaroApp::failCheck(bool muted)
{
    if (muted) {
        // Its link is dropped: every page shows the daemon as not running, as a dead one, and
        // the next check connects anew.
        logWarning(QStringLiteral("server daemon does not answer"));
        const QDBusConnection dead = unconnectedPeer(QLatin1String(kConnectionName));
        if (m_daemonConnected) {
            m_daemonConnected = false;
            Q_EMIT dbusChanged(dead);
        }
    } else {
        logWarning(QStringLiteral("server daemon is not connected"));
        if (m_daemonConnected) {
            m_daemonConnected = false;
            Q_EMIT dbusChanged(QDBusConnection(QLatin1String(kConnectionName)));
        }
    }
    ++m_failedChecks;
    if (m_failedChecks <= kFailedChecksBeforeLaunch || isServiceMode()) {
        startChecks(m_facts.fastCheckMsec);
    } else {
        stopChecks();
        if (m_launches < kMaxLaunches) {
            logInfo(QStringLiteral("server daemon app is dead, try to launch daemon app"));
            QTimer::singleShot(0, this, &TaroApp::launchServer);
        } else {
            logWarning(QStringLiteral("fail to launch server app (too many tries), give up now"));
        }
    }
    QTimer::singleShot(0, this, &TaroApp::refresh);
}

void TaroApp::refresh()
{
    // A later question replaces an earlier one still awaited.
    m_stateCalls.drop();
    if (!linkUp()) {
        showServerState(false, false);
        return;
    }
    m_stateCalls.await(m_server->isStarted(), [this](const QDBusPendingCall &reply) {
        const QDBusPendingReply<bool> started = reply;
        if (!started.isError())
            noteAnswer();
        showServerState(!started.isError(), !started.isError() && started.value());
    });
}

void TaroApp::showServerState(bool answered, bool started)
{
    m_serverStarted = started;
    if (m_serverStarted)
        announceStarted();
    QString text;
    if (m_serverStarted)
        text = tr("Plume Server (Started)");
    else if (answered)
        text = tr("Plume Server (Stopped)");
    else
        text = tr("Plume Server (Not Running)");
    if (m_tray) {
        m_tray->setToolTip(text);
        m_tray->setIcon(loadIcon(m_serverStarted ? QStringLiteral(":/res/ic_status_on")
                                                 : QStringLiteral(":/res/ic_status_off")));
    }
    m_trayTitle->setText(text);
    m_trayStart->setEnabled(!m_serverStarted);
    m_trayStop->setEnabled(m_serverStarted);
}

void TaroApp::startServer()
{
    if (m_serverStarted)
        return;
    m_serverStarted = true;
    Q_EMIT stateChanged(true, true, true);
    if (!linkUp()) {
        // A start the user asks for gets its own tries, also after supervision gave up.
        m_launches = 0;
        initServer();
        return;
    }
    m_startCalls.drop();
    m_startCalls.await(m_server->start(), [this](const QDBusPendingCall &reply) {
        const QDBusPendingReply<bool> started = reply;
        if (started.isError()) {
            m_launches = 0;
            initServer();
            return;
        }
        if (started.value()) {
            m_startNoticePending = true;
        } else if (m_daemon) {
            // The daemon answers before its listening thread has tried: its stateChanged
            // brings the started server, or it ends and says why.
            m_startNoticePending = true;
        } else {
            showMessage(tr("Server Fails to Start!"), QSystemTrayIcon::Critical);
            m_serverStarted = false;
        }
        refresh();
        startChecks(m_facts.fastCheckMsec);
    });
}

void TaroApp::stopServer()
{
    if (!m_serverStarted || !m_server)
        return;
    m_serverStarted = false;
    Q_EMIT stateChanged(true, true, false);
    if (linkUp())
        m_server->stop();
    showMessage(tr("Server is Stopped!"), QSystemTrayIcon::Information);
    refresh();
}

void TaroApp::toggleServer()
{
    if (m_serverStarted)
        stopServer();
    else
        startServer();
}

void TaroApp::restartServer()
{
    stopServer();
    startServer();
}

void TaroApp::changeServerPort()
{
    // Told in a box when the start fails (onLaunchError), forgotten when the server answers
    // started (announceStarted). A daemon that was not running is launched first and ends, or
    // answers, only later.
    m_portChangePending = true;
    restartServer();
}

void TaroApp::updateServerConfig()
{
    if (m_serverStarted && linkUp())
        m_server->updateConfig();
}

void TaroApp::setupServerAwake(bool state)
{
    if (linkUp())
        m_server->setAwakePolicy(state ? 1 : 0);
}

void TaroApp::launchServer()
{
    Q_EMIT stateChanged(true, true, true);
    if (isServiceMode()) {
        const QtServiceController service(TaroConfig::option("daemon.name"));
        if (!service.isInstalled()) {
            logWarning(QStringLiteral("can't start server daemon : service not installed"));
            onLaunchError();
        } else if (service.isRunning()) {
            // Its daemon may still be starting: keep looking for it.
            startChecks(m_facts.fastCheckMsec);
        } else {
            logInfo(QStringLiteral("start server daemon service"));
            if (RunAsAdmin(this, service.serviceFilePath(), QStringList()))
                onLaunchSuccess();
            else
                onLaunchError();
        }
        return;
    }

    // The silent daemon's end launches the next one.
    if (m_endingDaemon)
        return;
    if (m_daemon) {
        if (m_daemon->state() != QProcess::NotRunning) {
            // Stopped or hung after it had answered: it serves nobody, and holds the data folder
            // and the port a new one needs.
            if (m_daemonAnswered && !m_daemonConnected) {
                endSilentDaemon();
                return;
            }
            // Still coming up (a first start builds its caches): left to answer. It counts as
            // launched only when its server answers started, so a slow one that then fails
            // still counts towards the limit.
            startChecks(m_facts.fastCheckMsec);
            return;
        }
        logInfo(QStringLiteral("terminate server daemon app"));
        m_daemon->disconnect(this);
        delete m_daemon;
        m_daemon = nullptr;
    }

    logInfo(QStringLiteral("start server daemon app"));
    m_daemon = new QProcess(this);
    m_daemonLinked = false;
    m_daemonAnswered = false;
    m_daemonServed = false;
    m_daemonErrorLine.clear();
    m_daemonSaidError = false;
    m_daemonErrorTail.clear();
    // The daemon's console output joins the manager's own; its last error line is kept, as the
    // reason when it ends.
    m_daemon->setProcessChannelMode(QProcess::SeparateChannels);
    connect(m_daemon, &QProcess::readyReadStandardOutput, this, &TaroApp::readDaemonOutput);
    connect(m_daemon, &QProcess::readyReadStandardError, this, &TaroApp::readDaemonOutput);
    connect(m_daemon, &QProcess::errorOccurred, this, &TaroApp::onDaemonError);
    connect(m_daemon, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        &TaroApp::onDaemonFinished);
    connect(m_daemon, &QProcess::started, this, &TaroApp::onLaunchSuccess);
    const QString program = daemonProgram();
    if (!program.isEmpty())
        m_daemon->setWorkingDirectory(QFileInfo(program).absolutePath());
    m_daemon->start(program, { QLatin1String(kExecSwitch) }, QIODevice::ReadWrite);
}

void TaroApp::endSilentDaemon()
{
    logWarning(QStringLiteral("server daemon app does not answer, end it"));
    m_endingDaemon = true;
    QProcess *silent = m_daemon;
    // Its end is no launch error: it is ended on purpose.
    silent->disconnect(this);
    connect(silent, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        [this, silent] {
            m_endingDaemon = false;
            if (m_daemon == silent && !m_daemonServed) {
                // Its server never answered started: the launch failed, however long its end
                // took (one that said why and then ended slowly is ended here), and counts
                // towards the limit with what it said. The checks launch the next one or give up.
                readDaemonOutput();
                if (!m_daemonErrorTail.isEmpty()) {
                    noteDaemonLine(m_daemonErrorTail);
                    m_daemonErrorTail.clear();
                }
                loseDaemon();
                // One already on its way out when ended tells its own exit code.
                if (silent->exitStatus() == QProcess::NormalExit) {
                    onLaunchError();
                    return;
                }
                const QString ended = QStringLiteral("ended, as it stopped answering");
                failLaunch(m_daemonErrorLine.isEmpty()
                        ? ended
                        : QStringLiteral("%1 (%2)").arg(m_daemonErrorLine, ended));
                return;
            }
            if (m_daemon == silent)
                m_daemon = nullptr;
            silent->deleteLater();
            launchServer();
        });
    // A stopped process ends on SIGKILL only.
    silent->kill();
}

void TaroApp::onLaunchSuccess()
{
    logInfo(QStringLiteral("start server daemon succeed"));
    // Only a program or a service has begun to start: its server is announced when it answers
    // started. A child counts as launched once its link has come up, so that one ending before
    // does not reset the count of failed launches.
    m_startNoticePending = true;
    if (!m_daemon)
        m_launches = 0;
    startChecks(m_facts.fastCheckMsec);
}

void TaroApp::onLaunchError()
{
    QString reason;
    if (m_daemon) {
        reason = m_daemon->errorString();
        // A child that ended is described by its own words and exit code.
        if (m_daemon->state() == QProcess::NotRunning
            && m_daemon->exitStatus() == QProcess::NormalExit
            && m_daemon->error() != QProcess::FailedToStart) {
            const QString code = QStringLiteral("exit code %1").arg(m_daemon->exitCode());
            reason = m_daemonErrorLine.isEmpty()
                ? code
                : QStringLiteral("%1 (%2)").arg(m_daemonErrorLine, code);
        }
    }
    failLaunch(reason);
}

void TaroApp::failLaunch(const QString &reason)
{
    if (m_daemon)
        logWarning(QStringLiteral("fail to launch daemon : err = %1").arg(reason));
    else
        logWarning(QStringLiteral("fail to start daemon service"));
    showMessage(tr("Server Fails to Start!"), QSystemTrayIcon::Critical);
    ++m_launches;
    m_serverStarted = false;
    m_startNoticePending = false;
    setFailure(reason);
    if (m_portChangePending) {
        m_portChangePending = false;
        if (!m_failureBox) {
            m_failureBox = new QMessageBox(
                QMessageBox::Warning, tr("Server Port"), QString(), QMessageBox::Ok, this);
            m_failureBox->setAttribute(Qt::WA_DeleteOnClose);
        }
        m_failureBox->setText(tr("Server Fails to Start!") + QLatin1Char('\n') + reason);
        // Not waited for: supervision goes on while it is shown.
        m_failureBox->open();
    }
    refresh();
    startChecks(m_facts.slowCheckMsec);
}

void TaroApp::onDaemonError(QProcess::ProcessError error)
{
    // A crash is told by the process's end, once.
    if (error == QProcess::FailedToStart)
        onLaunchError();
}

void TaroApp::onDaemonFinished(int exitCode, QProcess::ExitStatus status)
{
    readDaemonOutput();
    if (!m_daemonErrorTail.isEmpty()) {
        noteDaemonLine(m_daemonErrorTail);
        m_daemonErrorTail.clear();
    }
    const bool linked = m_daemonLinked;
    loseDaemon();
    // A crash, an exit that says something failed, or an end before the link came up: the
    // launch failed and counts towards the limit. A plain end of a linked daemon (a signal, a
    // quit from elsewhere) is left to the checks.
    if (status == QProcess::CrashExit || exitCode != 0 || !linked)
        onLaunchError();
    else
        logInfo(QStringLiteral("server daemon app has ended"));
}

void TaroApp::readDaemonOutput()
{
    if (!m_daemon)
        return;
    const QByteArray out = m_daemon->readAllStandardOutput();
    if (!out.isEmpty()) {
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
    }
    const QByteArray err = m_daemon->readAllStandardError();
    if (err.isEmpty())
        return;
    std::fwrite(err.constData(), 1, size_t(err.size()), stderr);
    std::fflush(stderr);
    m_daemonErrorTail += err;
    int end;
    while ((end = m_daemonErrorTail.indexOf('\n')) >= 0) {
        noteDaemonLine(m_daemonErrorTail.left(end));
        m_daemonErrorTail.remove(0, end + 1);
    }
    if (m_daemonErrorTail.size() > kMaxConsoleLine)
        m_daemonErrorTail.truncate(kMaxConsoleLine);
}

void TaroApp::noteDaemonLine(const QByteArray &line)
{
    // Log records reach the console as "E tag: text" (errors and warnings only); the daemon's
    // other words there (another instance running, say) have no level.
    const QString text = QString::fromLocal8Bit(line).trimmed();
    if (text.isEmpty())
        return;
    const int tagEnd = text.indexOf(QLatin1String(": "));
    const bool record = text.size() > 2 && text.at(1) == QLatin1Char(' ') && tagEnd > 2
        && !text.mid(2, tagEnd - 2).contains(QLatin1Char(' '));
    if (record && text.startsWith(QLatin1String("E "))) {
        m_daemonErrorLine = text.mid(tagEnd + 2);
        m_daemonSaidError = true;
    } else if (!record && !m_daemonSaidError) {
        m_daemonErrorLine = text;
    }
}

void TaroApp::loseDaemon()
{
    m_daemonLinked = false;
    if (!m_daemonConnected)
        return;
    // The connection may not know yet that its peer is gone; a new one that is not connected
    // leaves no doubt, and every page shows the state at once.
    m_daemonConnected = false;
    Q_EMIT dbusChanged(unconnectedPeer(QLatin1String(kConnectionName)));
    refresh();
}

void TaroApp::setFailure(const QString &reason)
{
    // Each failure is told, the same as the last one too: it ends the busy look of its launch.
    if (reason.isEmpty() && m_lastFailure.isEmpty())
        return;
    m_lastFailure = reason;
    Q_EMIT failureChanged(reason);
}

void TaroApp::announceStarted()
{
    // The server has answered started: a launch that got here succeeded.
    m_launches = 0;
    if (m_daemon)
        m_daemonServed = true;
    m_portChangePending = false;
    setFailure(QString());
    if (m_startNoticePending) {
        m_startNoticePending = false;
        showMessage(tr("Server is Started!"), QSystemTrayIcon::Information);
    }
}

void TaroApp::killServer()
{
    if (isServiceMode()) {
        const QtServiceController service(TaroConfig::option("daemon.name"));
        if (service.isRunning())
            RunAsAdmin(
                this, service.serviceFilePath(), QStringList(QLatin1String(kTerminateSwitch)));
        return;
    }
    // A daemon that does not answer (the checks dropped its link) is not waited for.
    const bool asked = linkUp();
    if (asked) {
        m_server->stop().waitForFinished();
        m_server->quit();
    }
    if (m_daemon) {
        // Its end is no launch error.
        m_daemon->disconnect(this);
        if (asked)
            m_daemon->waitForFinished(m_facts.quitWaitMsec);
        // A daemon still running is ended with its process object.
        delete m_daemon;
        m_daemon = nullptr;
    }
}

void TaroApp::uninstallService()
{
    const QtServiceController service(TaroConfig::option("daemon.name"));
    if (service.isInstalled())
        RunAsAdmin(this, service.serviceFilePath(), QStringList(QLatin1String(kUninstallSwitch)));
}

bool TaroApp::installService(const QString &program, const QString &account)
{
    // Separate arguments: nothing of the account is read as a command line. The service needs
    // no password here, so none is passed.
    QStringList arguments { QString::fromLatin1(kInstallSwitch) };
    if (!account.isEmpty())
        arguments << account;
    // The change goes on once the install has ended, however long its password prompt stays;
    // a failure ends the change with its reason (also when the install can't be started).
    const QPointer<TaroApp> self(this);
    return RunAsAdmin(this, program, arguments, [self](const QString &failure) {
        if (!self || !self->m_setupDialog)
            return;
        if (!failure.isEmpty())
            self->failSetup(failure);
        else
            QTimer::singleShot(self->m_facts.installWaitMsec, self, &TaroApp::doSetupServer);
    });
}

void TaroApp::setupServer(bool asService, const QString &serviceUser, const QString &servicePass)
{
    // The password stays in the dialog: the install takes none and nothing stores it.
    Q_UNUSED(servicePass)
    delete m_setupDialog;
    m_setupDialog = new QProgressDialog(window());
    m_setupDialog->setWindowModality(Qt::ApplicationModal);
    m_setupDialog->setWindowTitle(tr("Setup Server"));
    m_setupDialog->setAutoClose(false);
    m_setupDialog->setAutoReset(false);
    m_setupDialog->setCancelButton(nullptr);
    m_setupDialog->setRange(kSetupFirstStep, kSetupLastStep);
    m_setupDialog->setMinimumWidth(kSetupDialogWidth);
    m_setupDialog->setMinimumDuration(0);
    m_setupDialog->reset();
    m_setupAsService = asService;
    m_serviceUser = serviceUser == QLatin1String(kSystemAccount) ? QString() : serviceUser;
    m_setupDialog->setLabelText(asService ? tr("Setup server as system service...")
                                          : tr("Setup server as normal application..."));
    QTimer::singleShot(0, this, &TaroApp::doSetupServer);
}

void TaroApp::endSetup()
{
    delete m_setupDialog;
    m_setupDialog = nullptr;
}

void TaroApp::doSetupServer()
{
    if (!m_setupDialog)
        return;
    const int step = m_setupDialog->value();
    int wait = 0;
    switch (step) {
    case SetupEndDaemon:
        killServer();
        break;
    case SetupUninstall:
        uninstallService();
        wait = m_facts.uninstallWaitMsec;
        break;
    case SetupInstall:
        if (m_setupAsService) {
            // The install's end goes on with the change, or ends it.
            if (installService(daemonProgram(), m_serviceUser))
                m_setupDialog->setValue(step + 1);
            return;
        }
        break;
    case SetupStoreMode:
        // An install that registered nothing must not switch the mode over.
        if (m_setupAsService
            && !QtServiceController(TaroConfig::option("daemon.name")).isInstalled()) {
            failSetup(tr("The install registered no service."));
            launchServer();
            return;
        }
        followDataFolder();
        {
            TaroSettings settings;
            settings.setValue(QLatin1String(kAsServiceKey), m_setupAsService);
            if (m_setupAsService)
                settings.setValue(QLatin1String(kServiceUserKey), m_serviceUser);
        }
        m_launches = 0;
        launchServer();
        wait = m_facts.launchWaitMsec;
        break;
    default:
        endSetup();
        return;
    }
    m_setupDialog->setValue(step + 1);
    QTimer::singleShot(wait, this, &TaroApp::doSetupServer);
}

void TaroApp::followDataFolder()
{
    // The install hands the system data folder to this user's group; the choice then moves
    // there, to the daemon's own settings. One no daemon has used yet (no database) takes this
    // user's folders, accounts and settings first.
    const QString current = dataFolder();
    const QString chosen = chooseDataFolder();
    if (chosen == current)
        return;
    if (chosen == systemDataFolder() && !QFileInfo::exists(databasePath(chosen))
        && !copyDataFiles(current, chosen))
        logWarning(QStringLiteral("can't move the data to %1").arg(chosen));
    rechooseDataFolder();
    logInfo(QStringLiteral("data folder : %1").arg(dataFolder()));
}

void TaroApp::failSetup(const QString &reason)
{
    endSetup();
    logWarning(QStringLiteral("install server daemon service failed"));
    QMessageBox box(QMessageBox::Critical, tr("Setup Server"),
        tr("Fail to install server as system service."), QMessageBox::Ok, window());
    box.setInformativeText(reason);
    box.exec();
}

void TaroApp::doQuit()
{
    hide();
    if (m_tray)
        m_tray->hide();
    if (!isServiceMode())
        killServer();
}

void TaroApp::shutdown()
{
    hide();
    if (m_tray)
        m_tray->hide();
    killServer();
    QCoreApplication::quit();
}
