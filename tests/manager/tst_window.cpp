/*
 * Drives the manager's main window without a working daemon and checks what a user would meet:
 * form and tray menu, stored geometry, language, icons, balloons, closing and tray clicks. Most
 * window tests get theirs from makeWindow, which points the daemon path at a file nobody creates,
 * waits for the queued launch to fail and then empties the recorded balloons. Settings are shared
 * between tests through TaroSettings, so init clears them before each one, and a test that depends
 * on a stored value writes it before building its window. The remaining tests feed tables to free
 * or static functions: rectangle fitting, the daemon search and the control socket's address.
 */
#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/tarolanguage.h"
#include "manager/taromain.h"
#include "manager/taropages.h"
#include "manager/taroserverpage.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QTranslator>
#include <QtTest>

namespace {

// One call of the balloon hook, kept so that a test can count the messages and compare text and
// icon without a desktop showing them.
struct Balloon
{
    QString text;
    QSystemTrayIcon::MessageIcon icon;
};

// Separators become "-", so one list comparison checks the wording, the order and the grouping of
// a menu. They also take up an index in actions(), which the tests count on when they pick items
// by number.
QStringList menuTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

} // namespace

// QtTest calls these slots in the order declared: initTestCase once, init before each test and
// before each row of its table. A slot ending in _data fills the table for the slot of the same
// name, so the two must be renamed together.
class TestWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void buildsFormAndTray();
    void fitsStoredRectangle_data();
    void fitsStoredRectangle();
    void restoresStoredRectangle();
    void keepsBoundWhileMaximized();
    void choosesLanguage_data();
    void choosesLanguage();
    void loadsIcons_data();
    void loadsIcons();
    void dropsBalloonsOnRequest();
    void noticesFirstCloseOnce();
    void followsTrayClicks_data();
    void followsTrayClicks();
    void closesWithoutTray();
    void namesShowItemAfterVisibility();
    void findsDaemonProgram_data();
    void findsDaemonProgram();
    void acceptsOnlyControlSocket_data();
    void acceptsOnlyControlSocket();

private:
    // A window whose launches fail at once (no program) and whose checks never come.
    std::unique_ptr<TaroApp> makeWindow(bool trayAvailable = false);

    // Filled by the hook that makeWindow installs. The hook captures this object, so a window from
    // makeWindow must not outlive it.
    QList<Balloon> m_balloons;
    // Holds no daemon: "no-daemon" is only ever a path in here. A file of that name would make the
    // launches succeed and break the tests that expect a failure.
    QTemporaryDir m_dir;
};

std::unique_ptr<TaroApp> TestWindow::makeWindow(bool trayAvailable)
{
    TaroAppFacts facts;
    // Both intervals are one hour (3,600,000 ms), far longer than a test runs, so no periodic
    // check changes the window's state midway.
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.daemonProgram = m_dir.filePath(QStringLiteral("no-daemon"));
    facts.trayAvailable = trayAvailable;
    facts.balloon = [this](const QString &text, QSystemTrayIcon::MessageIcon icon) {
        m_balloons << Balloon { text, icon };
    };
    // The interval rising above 0 is taken as the sign that the failed launch has been dealt with.
    // The wait runs the event loop, which the queued launch needs. A timeout only warns, and the
    // window is handed out all the same.
    auto window = std::make_unique<TaroApp>(facts);
    // The queued launch fails; its balloon is not what these tests look at.
    if (!QTest::qWaitFor([&window] { return window->checkInterval() > 0; }))
        qWarning("the failed launch did not come");
    m_balloons.clear();
    return window;
}

void TestWindow::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Without this, a rectangle or a "no.bubble" flag stored by one test would decide the geometry or
// the balloons of the next.
void TestWindow::init()
{
    TaroSettings settings;
    settings.clear();
    m_balloons.clear();
}

// Builds its window directly, because makeWindow runs the event loop: by then the launch has
// failed and the tray no longer says "Stopped". Everything up to the first QTRY below therefore
// sees the state the constructor left.
void TestWindow::buildsFormAndTray()
{
    TaroAppFacts facts;
    facts.daemonProgram = m_dir.filePath(QStringLiteral("no-daemon"));
    TaroApp window(facts);
    TaroViewLog logger(window);
    QCOMPARE(window.windowTitle(), QStringLiteral("Plume Server"));
    // 600 by 440, grown to what its layout asks where the fonts at hand need more room.
    const QSize asked = window.sizeHint();
    QCOMPARE(window.minimumSize(), asked);
    // expandedTo takes the larger value for width and height separately: if the layout asks for
    // 640 by 400, the window opens at 640 by 440.
    QCOMPARE(window.size(), QSize(600, 440).expandedTo(asked));
    // Before the event loop: the tray as the constructor leaves it.
    QCOMPARE(menuTexts(window.trayMenu()),
        QStringList({ "Plume Server (Stopped)", "-", "Show", "-", "Start Server", "Stop Server", "-",
            "Exit" }));
    const QList<QAction *> items = window.trayMenu()->actions();
    QVERIFY(!items[0]->isEnabled());
    // Indexes count the separators: 0 is the title, 4 "Start Server" and 5 "Stop Server".
    QVERIFY(items[4]->isEnabled());
    QVERIFY(!items[5]->isEnabled());
    for (const QAction *item : items)
        QVERIFY(item->shortcut().isEmpty());
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Stopped)"));
    QCOMPARE(window.trayIcon()->contextMenu(), window.trayMenu());

    QStringList pageTexts;
    for (const QAction *action : window.pageActions()) {
        pageTexts << action->text();
        QVERIFY(action->isCheckable());
        QCOMPARE(action->icon().availableSizes().size(), 4);
    }
    QCOMPARE(pageTexts,
        QStringList({ "Server", "Folders", "Accounts", "Log", "Settings", "About" }));
    QVERIFY(window.pageActions().first()->isChecked());
    TaroMain *form = window.form();
    QCOMPARE(form->pages->count(), 6);
    QStringList names;
    for (int i = 0; i < form->pages->count(); ++i)
        names << form->pages->widget(i)->objectName();
    QCOMPARE(names,
        QStringList({ "page_server", "page_folders", "page_users", "page_log", "page_prefs",
            "page_about" }));
    QCOMPARE(form->pages->currentWidget(), form->page_server);
    // Index 3 is "Log". Triggering it must switch the page and also uncheck "Server", so that the
    // buttons act as one exclusive group.
    window.pageActions()[3]->trigger();
    QCOMPARE(form->pages->currentWidget(), form->page_log);
    QVERIFY(!window.pageActions().first()->isChecked());

    // No daemon: the launch comes from the event loop, not from the constructor.
    QVERIFY(!logger.contains(QStringLiteral("start server daemon app")));
    // Plain QVERIFY does not run the event loop, so this message must be there already while the
    // launch itself is still queued. QTRY_VERIFY then runs the loop and lets it happen.
    QVERIFY(logger.contains(QStringLiteral("server daemon is not connected, try to launch daemon")));
    QTRY_VERIFY(logger.contains(QStringLiteral("start server daemon app")));
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Not Running)"));
}

void TestWindow::fitsStoredRectangle_data()
{
    QTest::addColumn<QRect>("stored");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");

    const QRect area(0, 0, 1920, 1040);
    QTest::newRow("larger than the area: cut and centred")
        << QRect(100, 100, 3000, 2000) << area << QRect(0, 0, 1920, 1040);
    // The right edge would be at 1800 + 600 = 2400, past 1920. Centring gives x = (1920 - 600) / 2
    // = 660 and y = (1040 - 440) / 2 = 300.
    QTest::newRow("partly off screen: size kept, centred")
        << QRect(1800, 900, 600, 440) << area << QRect(660, 300, 600, 440);
    QTest::newRow("wholly inside: unchanged")
        << QRect(10, 20, 600, 440) << area << QRect(10, 20, 600, 440);
    QTest::newRow("on a removed monitor to the left")
        << QRect(-1500, 0, 800, 600) << area << QRect(560, 220, 800, 600);
    // The area starts at y = 40, so a window at y = 0 sticks out at the top. The centre is counted
    // from the area's own corner: 40 + (1040 - 440) / 2 = 340.
    QTest::newRow("area with an offset")
        << QRect(0, 0, 600, 440) << QRect(0, 40, 1920, 1040) << QRect(660, 340, 600, 440);
    // Only the width is cut, but both axes are centred: the height of 400 fits at y = 0 and still
    // moves to (1040 - 400) / 2 = 320.
    QTest::newRow("too wide only") << QRect(0, 0, 2500, 400) << area << QRect(0, 320, 1920, 400);
    // A default QRect is what an unset value reads as; it must come back invalid rather than as a
    // centred rectangle of no size.
    QTest::newRow("invalid stays invalid") << QRect() << area << QRect();
}

void TestWindow::fitsStoredRectangle()
{
    QFETCH(QRect, stored);
    QFETCH(QRect, available);
    QFETCH(QRect, expected);
    QCOMPARE(fitWindowRect(stored, available), expected);
}

void TestWindow::restoresStoredRectangle()
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Larger than the least size the layout allows with the fonts at hand, so it is kept.
    const QSize least = makeWindow()->minimumSize();
    // The odd offsets of 5 and 7 tell a restored position from a centred or default one. With a
    // least size of 640 by 430 this gives 660 by 450.
    const QRect inside(area.left() + 5, area.top() + 7, qMax(620, least.width() + 20),
        qMax(450, least.height() + 10));
    // A precondition: on a screen too small for this rectangle it would be refitted, and the
    // comparison below would say nothing about restoring.
    QVERIFY(area.contains(inside));
    TaroSettings().setValue(QStringLiteral("prefs/bound"), inside);
    auto window = makeWindow();
    QCOMPARE(window->geometry(), inside);

    // Counts on an available area no larger than 3000 by 2000; the stored size is then cut to the
    // area in both directions.
    TaroSettings().setValue(QStringLiteral("prefs/bound"), QRect(0, 0, 3000, 2000));
    // The new window is complete before the assignment destroys the old one, so nothing the old
    // one does on its way out can affect what the new one read.
    window = makeWindow();
    QCOMPARE(window->geometry(), area);
}

// Hiding stores the geometry under "prefs/bound". Hidden while maximized, the window must leave
// the earlier value there, or the next start would open a normal window at full-screen size.
void TestWindow::keepsBoundWhileMaximized()
{
    auto window = makeWindow();
    window->showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->hide();
    const QRect normal = TaroSettings().value(QStringLiteral("prefs/bound")).toRect();
    QCOMPARE(normal, window->geometry());

    window->showMaximized();
    // The window system may maximize with a delay; hiding sooner could test the normal state a
    // second time.
    QTRY_VERIFY(window->isMaximized());
    window->hide();
    QCOMPARE(TaroSettings().value(QStringLiteral("prefs/bound")).toRect(), normal);
}

void TestWindow::choosesLanguage_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("exitText");

    QTest::newRow("ZH_TW") << "ZH_TW" << "en_US" << "zh_tw" << "TaroUI.zh_tw.qm" << "結束";
    // "*" takes the system's locale. The language keeps its region, "ru_ru", while the file found
    // is the one for "ru" alone; "zh_tw" above has a file of its own.
    QTest::newRow("* under ru_RU") << "*" << "ru_RU" << "ru_ru" << "TaroUI.ru.qm" << "Выход";
    QTest::newRow("zh_cn") << "zh_cn" << "en_US" << "zh_cn" << "TaroUI.zh.qm" << "退出";
    QTest::newRow("ja_jp") << "ja_JP" << "en_US" << "ja_jp" << "TaroUI.ja.qm" << "終了";
    // An explicit setting wins over the system's locale. English has no file: the texts in the
    // source are shown as they are.
    QTest::newRow("en") << "en" << "ru_RU" << "en" << "" << "Exit";
    QTest::newRow("* under en_US") << "*" << "en_US" << "en_us" << "" << "Exit";
}

void TestWindow::choosesLanguage()
{
    QFETCH(QString, setting);
    QFETCH(QString, system);
    QFETCH(QString, language);
    QFETCH(QString, file);
    QFETCH(QString, exitText);

    QCOMPARE(displayLanguage(setting, QLocale(system)), language);
    QTranslator translator;
    QCOMPARE(loadTranslation(&translator, language), !file.isEmpty());
    QCOMPARE(QFileInfo(translator.filePath()).fileName(), file);
    // Where no file is expected, a known one is looked for instead, which shows that the resources
    // are linked in and that the load did not fail for want of them.
    QVERIFY(QFileInfo::exists(QStringLiteral(":/tr/TaroUI/") + (file.isEmpty() ? "TaroUI.ja.qm" : file)));
    QVERIFY(!QFileInfo::exists(QStringLiteral(":/tr/TaroUI/TaroUI.qm")));

    // Must come before the window is built, since the tray texts are read right after
    // construction. The inner block ends the window before the translator is removed, and later
    // tests compare English texts again.
    QCoreApplication::installTranslator(&translator);
    {
        TaroAppFacts facts;
        facts.daemonProgram = m_dir.filePath(QStringLiteral("no-daemon"));
        TaroApp window(facts);
        QCOMPARE(window.trayMenu()->actions().last()->text(), exitText);
    }
    QCoreApplication::removeTranslator(&translator);
}

void TestWindow::loadsIcons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<QSize>>("sizes");

    const QList<QSize> four { QSize(32, 32), QSize(40, 40), QSize(48, 48), QSize(64, 64) };
    QTest::newRow("folder of sizes") << ":/res/tab_users" << four;
    QTest::newRow("another folder") << ":/res/tab_settings" << four;
    QTest::newRow("one file") << ":/res/ic_status_on" << QList<QSize> { QSize(32, 32) };
}

void TestWindow::loadsIcons()
{
    QFETCH(QString, path);
    QFETCH(QList<QSize>, sizes);
    const QIcon icon = loadIcon(path);
    QCOMPARE(icon.availableSizes(), sizes);
    QVERIFY(loadIcon(path, QIcon::Disabled, QIcon::On).availableSizes(QIcon::Disabled, QIcon::On)
        == sizes);
    // availableSizes() without arguments asks for Normal and Off; an icon loaded for Disabled and
    // On alone has nothing there.
    QVERIFY(loadIcon(path, QIcon::Disabled, QIcon::On).availableSizes().isEmpty());
}

void TestWindow::dropsBalloonsOnRequest()
{
    auto window = makeWindow();
    window->showMessage(QStringLiteral("Server is Started!"), QSystemTrayIcon::Information);
    QCOMPARE(m_balloons.size(), 1);
    // The same window is used throughout, so the setting has to be read at each message and not
    // just once at construction.
    TaroSettings().setValue(QStringLiteral("prefs/no.bubble"), true);
    window->showMessage(QStringLiteral("Server is Started!"), QSystemTrayIcon::Information);
    QCOMPARE(m_balloons.size(), 1);
    TaroSettings().setValue(QStringLiteral("prefs/no.bubble"), false);
    window->showMessage(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical);
    QCOMPARE(m_balloons.size(), 2);
    QCOMPARE(m_balloons.last().icon, QSystemTrayIcon::Critical);
}

void TestWindow::noticesFirstCloseOnce()
{
    auto window = makeWindow(true);
    for (int round = 0; round < 3; ++round) {
        window->showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // With a tray, close() is refused and returns false, yet the window hides. Three rounds
        // must leave a single balloon.
        QVERIFY(!window->close());
        QVERIFY(window->isHidden());
    }
    QCOMPARE(m_balloons.size(), 1);
    QCOMPARE(m_balloons.first().text, QStringLiteral("Server is Still Running!"));
    QCOMPARE(m_balloons.first().icon, QSystemTrayIcon::Information);
}

void TestWindow::followsTrayClicks_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("shownAfter");

    // Only the double-click toggles. The rows for other clicks expect the state from before, so
    // "shown" stays true and "hidden" stays false.
    const int dbl = QSystemTrayIcon::DoubleClick;
    QTest::newRow("double-click on hidden") << dbl << "hidden" << true;
    QTest::newRow("double-click on minimized") << dbl << "minimized" << true;
    QTest::newRow("double-click on shown") << dbl << "shown" << false;
    QTest::newRow("single click on hidden") << int(QSystemTrayIcon::Trigger) << "hidden" << false;
    QTest::newRow("single click on shown") << int(QSystemTrayIcon::Trigger) << "shown" << true;
    QTest::newRow("middle click on hidden") << int(QSystemTrayIcon::MiddleClick) << "hidden" << false;
    QTest::newRow("context menu on shown") << int(QSystemTrayIcon::Context) << "shown" << true;
}

void TestWindow::followsTrayClicks()
{
    QFETCH(int, reason);
    QFETCH(QString, before);
    QFETCH(bool, shownAfter);
    auto window = makeWindow(true);
    if (before != QLatin1String("hidden")) {
        window->showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        if (before == QLatin1String("minimized")) {
            window->showMinimized();
            QTRY_VERIFY(window->isMinimized());
        }
    }
    // Emitting the icon's signal stands for the click, so no real system tray is needed.
    Q_EMIT window->trayIcon()->activated(QSystemTrayIcon::ActivationReason(reason));
    if (before == QLatin1String("minimized") && !shownAfter) {
        QVERIFY(window->isMinimized());
        return;
    }
    // A minimized window still counts as visible in Qt, hence both conditions.
    QTRY_COMPARE(window->isVisible() && !window->isMinimized(), shownAfter);
}

void TestWindow::closesWithoutTray()
{
    auto window = makeWindow(false);
    window->showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Closed for real: with quit-on-last-window-closed left on, that quits the manager.
    QVERIFY(window->testAttribute(Qt::WA_QuitOnClose));
    // The opposite of noticesFirstCloseOnce: with no tray to come back from, the close is accepted
    // and no balloon says that the server still runs.
    QVERIFY(window->close());
    QVERIFY(window->isHidden());
    QVERIFY(m_balloons.isEmpty());
}

void TestWindow::namesShowItemAfterVisibility()
{
    auto window = makeWindow(true);
    // Index 2 follows the title and a separator. The pointer is kept because the same action is
    // renamed, not replaced.
    QAction *showItem = window->trayMenu()->actions().at(2);
    QCOMPARE(showItem->text(), QStringLiteral("Show"));
    showItem->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(showItem->text(), QStringLiteral("Hide"));
    showItem->trigger();
    QVERIFY(window->isHidden());
    QCOMPARE(showItem->text(), QStringLiteral("Show"));
}

// A layout is one path and a mark after the colon: "x" makes the file executable, "-" does not,
// and a slash before the colon makes a folder instead. An empty "expected" means that nothing may
// be found.
void TestWindow::findsDaemonProgram_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // Paths are relative to a fresh folder; the manager lives in "bin/sub/PlumeServer".
    QTest::newRow("beside the manager") << "bin/sub/PlumeDaemon:x" << "PlumeDaemon"
                                        << "bin/sub/PlumeDaemon";
    QTest::newRow("beside but not executable") << "bin/sub/PlumeDaemon:-" << "PlumeDaemon" << "";
    QTest::newRow("a folder of that name") << "bin/sub/PlumeDaemon/:x" << "PlumeDaemon" << "";
    // From "bin/sub", two levels up is the fresh folder itself, where "debug/PlumeDaemon" lies.
    QTest::newRow("debug build two levels up") << "debug/PlumeDaemon:x" << "PlumeDaemon"
                                               << "debug/PlumeDaemon";
    QTest::newRow("debug build in a named folder")
        << "Debug-PlumeDaemon-x64/debug/PlumeDaemon:x" << "PlumeDaemon"
        << "Debug-PlumeDaemon-x64/debug/PlumeDaemon";
    QTest::newRow("nowhere: no search on the PATH") << "" << "sh" << "";
    QTest::newRow("empty name") << "bin/sub/PlumeDaemon:x" << "" << "";
}

void TestWindow::findsDaemonProgram()
{
    QFETCH(QString, layout);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Only the manager's folder is made. The manager's own file never exists, so the search has to
    // work from its path alone.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("bin/sub"))));
    if (!layout.isEmpty()) {
        const QString entry = layout.section(QLatin1Char(':'), 0, 0);
        const bool executable = layout.endsWith(QLatin1String(":x"));
        const QString path = dir.filePath(entry);
        if (entry.endsWith(QLatin1Char('/'))) {
            // Folders normally carry the execute bit too, so this row catches a search that looks
            // at permissions without asking for a file.
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            // Set explicitly in both cases, so that the umask does not decide whether the file is
            // executable.
            QVERIFY(file.setPermissions(executable
                    ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                    : QFile::ReadOwner | QFile::WriteOwner));
        }
    }
    const QString found
        = TaroApp::findDaemonPath(name, dir.filePath(QStringLiteral("bin/sub/PlumeServer")));
    // An empty expectation needs its own case: filePath("") would name the temporary folder
    // instead of nothing.
    QCOMPARE(found, expected.isEmpty() ? QString() : dir.filePath(expected));
}

void TestWindow::acceptsOnlyControlSocket_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("path");

    const QString run = QStringLiteral("/var/lib/Olva/Plume Server/run");
    // The accepted form: "%20" is decoded to a space, the guid is dropped and the plain path is
    // returned. Refused addresses give an empty string.
    QTest::newRow("daemon's own address")
        << "unix:path=/var/lib/Olva/Plume%20Server/run/control,guid=0123abcd"
        << run + "/control";
    QTest::newRow("without guid") << "unix:path=/var/lib/Olva/Plume%20Server/run/control"
                                  << run + "/control";
    QTest::newRow("tcp") << "tcp:host=127.0.0.1,port=4000" << "";
    QTest::newRow("abstract socket") << "unix:abstract=/tmp/dbus-x" << "";
    QTest::newRow("socket elsewhere") << "unix:path=/tmp/control" << "";
    // Begins with the right folder and ends in "/control", but resolves to
    // "/var/lib/Olva/x/control", so comparing the start and end of the text is not enough.
    QTest::newRow("climbs out of the folder")
        << "unix:path=/var/lib/Olva/Plume%20Server/run/../../x/control" << "";
    QTest::newRow("deeper folder") << "unix:path=/var/lib/Olva/Plume%20Server/run/a/control" << "";
    // A semicolon separates alternative D-Bus addresses; a good first one must not carry in a
    // second that leads elsewhere.
    QTest::newRow("second address after it")
        << "unix:path=/var/lib/Olva/Plume%20Server/run/control;tcp:host=10.0.0.1,port=1" << "";
    QTest::newRow("unknown key") << "unix:path=/var/lib/Olva/Plume%20Server/run/control,tmpdir=/t"
                                 << "";
    // "%2x" is no escape, since "x" is not a hexadecimal digit; the whole address is refused
    // rather than read literally.
    QTest::newRow("broken escape") << "unix:path=/var/lib/Olva/Plume%2xServer/run/control" << "";
    QTest::newRow("relative path") << "unix:path=run/control" << "";
    QTest::newRow("empty") << "" << "";
}

void TestWindow::acceptsOnlyControlSocket()
{
    QFETCH(QString, address);
    QFETCH(QString, path);
    QCOMPARE(daemonSocketPath(address, QStringLiteral("/var/lib/Olva/Plume Server/run")), path);
}

// The tests create widgets, which need a QApplication and not just a QCoreApplication. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
TARO_TEST_MAIN_IMPL(QApplication, TestWindow)
#include "tst_window.moc"
