#include "core/tarosettings.h"
#include "fakedaemon.h"
#include "manager/taroapp.h"
#include "manager/tarofolderspage.h"
#include "manager/tarologpage.h"
#include "manager/taromain.h"
#include "manager/taroprefspage.h"
#include "manager/taroserverpage.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

#include <csignal>
#include <sys/types.h>

namespace {

// Supervision as the tests run it: the program's 2000 and 15000 ms, shortened.
const int kFast = 300;
const int kSlow = 1500;
// A daemon under AddressSanitizer on a loaded machine takes its time to come up.
const int kDaemonUpWait = 120000;
const int kStateWait = 20000;

enum Page { ServerPage, FoldersPage, AccountsPage, LogPage, SettingsPage, AboutPage };

QString labelText(QWidget *page, const char *name)
{
    auto *label = page->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("(no %1)").arg(QLatin1String(name));
}

// The daemons running as children of this process, by their process id.
QList<qint64> daemonChildren()
{
    QList<qint64> children;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, the fields after it do not.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1) == "PlumeDaemon"
            && fields.value(1).toLongLong() == QCoreApplication::applicationPid()
            && fields.value(0) != "Z")
            children << entry.toLongLong();
    }
    return children;
}

// The state letter the kernel shows for `pid` (T when stopped), "gone" when it has none.
QString processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QStringLiteral("gone");
    const QByteArray line = stat.readAll();
    return QString::fromLatin1(line.mid(line.lastIndexOf(')') + 2, 1));
}

// The kernel's count for the calling thread (schedstat) of the time it ran (field 0) or waited
// for a CPU while runnable (field 1), in ms; -1 when it can't be read.
qint64 threadTimeMsec(int field)
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 nanoseconds = file.readAll().split(' ').value(field).toLongLong(&ok);
    return ok ? nanoseconds / 1000000 : -1;
}

qint64 cpuWaitMsec()
{
    return threadTimeMsec(1);
}

// Ticks on the GUI thread and keeps the longest time between two ticks: how long the window
// could not have answered a click. A loaded machine may give the thread no CPU for a while;
// that wait is the kernel's, and is told apart: what is left of a pause is the time the thread
// ran or slept elsewhere than in its event loop (a call waited for on the GUI thread, say).
class GuiPulse
{
public:
    static const int kTickMsec = 20;

    GuiPulse()
    {
        m_lastWait = cpuWaitMsec();
        m_lastRun = threadTimeMsec(0);
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(kTickMsec);
    }

    // Whether the kernel's count of the wait for a CPU could be read at every tick.
    bool measured() const { return m_measured && m_lastWait >= 0; }
    qint64 longestGap() const { return m_longest; }
    // The longest pause less the time the thread waited for a CPU during it.
    qint64 longestOwnGap() const { return m_longestOwn; }
    // The wait for a CPU within the longest pause, and the time the thread ran in it.
    qint64 waitInLongestGap() const { return m_waitInLongest; }
    qint64 runInLongestGap() const { return m_runInLongest; }
    // One tick; at the end, it counts the pause up to then too.
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 wait = cpuWaitMsec();
        const qint64 run = threadTimeMsec(0);
        m_measured = m_measured && wait >= 0 && run >= 0;
        const qint64 gap = now - m_last;
        const qint64 waited = wait - m_lastWait;
        if (gap > m_longest) {
            m_longest = gap;
            m_waitInLongest = waited;
            m_runInLongest = run - m_lastRun;
        }
        m_longestOwn = qMax(m_longestOwn, gap - waited);
        m_last = now;
        m_lastWait = wait;
        m_lastRun = run;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastWait = 0;
    qint64 m_lastRun = 0;
    bool m_measured = true;
    qint64 m_longest = 0;
    qint64 m_longestOwn = 0;
    qint64 m_waitInLongest = 0;
    qint64 m_runInLongest = 0;
};

} // namespace

// The daemon goes away under every page of the manager, and comes back.
class TestDaemonLoss : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void everyPageShowsLostDaemonUntilItIsBack_data();
    void everyPageShowsLostDaemonUntilItIsBack();
    void stoppedDaemonLeavesWindowAnswering_data();
    void stoppedDaemonLeavesWindowAnswering();
    void takenPortEndsLaunchesWithReason();
    void slowEndingFailedLaunchesCount();
    void settingsPortTakenSaysWhy_data();
    void settingsPortTakenSaysWhy();
    void refusedPortLeavesServerAsItWas_data();
    void refusedPortLeavesServerAsItWas();

private:
    TaroAppFacts facts(int fast, int slow, int callTimeout = 10000);
    // Shows what `page` shows of the daemon: true when it matches `up`.
    bool pageShows(Page page, bool up) const;
    // What the tray and the page show, for a wait that fails.
    QString look(Page page) const;
    bool daemonUp() const;

    QList<QPair<QString, QSystemTrayIcon::MessageIcon>> m_balloons;
    std::unique_ptr<TaroApp> m_window;
};

TaroAppFacts TestDaemonLoss::facts(int fast, int slow, int callTimeout)
{
    TaroAppFacts facts;
    facts.fastCheckMsec = fast;
    facts.slowCheckMsec = slow;
    facts.callTimeoutMsec = callTimeout;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.trayAvailable = true;
    facts.balloon = [this](const QString &text, QSystemTrayIcon::MessageIcon icon) {
        m_balloons << qMakePair(text, icon);
    };
    return facts;
}

void TestDaemonLoss::initTestCase()
{
    TaroSettings settings;
    settings.remove(QStringLiteral("server/dbus"));
    settings.setValue(QStringLiteral("server/as.service"), false);
    settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
    settings.setValue(QStringLiteral("server/use.auto.map"), false);
    settings.setValue(QStringLiteral("server/use.pin"), false);
    m_window.reset(new TaroApp(facts(kFast, kSlow)));
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(daemonUp(), kDaemonUpWait);
}

void TestDaemonLoss::cleanupTestCase()
{
    m_window.reset();
}

bool TestDaemonLoss::daemonUp() const
{
    return m_window->isDaemonConnected() && m_window->isServerStarted() && m_window->daemonProcess()
        && m_window->daemonProcess()->processId() > 0;
}

QString TestDaemonLoss::look(Page page) const
{
    TaroMain *form = m_window->form();
    QWidget *shown = form->pages->widget(page);
    QString text = m_window->trayIcon()->toolTip() + QStringLiteral(", ")
        + labelText(form->page_server, "label_status") + QStringLiteral(", page ")
        + (shown->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    if (auto *combo = shown->findChild<QComboBox *>(QStringLiteral("combo_level")))
        text += combo->isEnabled() ? QStringLiteral(", level enabled")
                                   : QStringLiteral(", level disabled");
    return text;
}

bool TestDaemonLoss::pageShows(Page page, bool up) const
{
    TaroMain *form = m_window->form();
    const QString tray = m_window->trayIcon()->toolTip();
    if (tray
        != (up ? QStringLiteral("Plume Server (Started)")
               : QStringLiteral("Plume Server (Not Running)")))
        return false;
    switch (page) {
    case ServerPage:
        return labelText(form->page_server, "label_status")
            == (up ? QStringLiteral("Server is Started.")
                   : QStringLiteral("Server is Not Running."));
    case FoldersPage:
        return form->page_folders->isEnabled() == up;
    case AccountsPage:
        return form->page_users->isEnabled() == up;
    case LogPage:
        return form->page_log->findChild<QComboBox *>(QStringLiteral("combo_level"))->isEnabled()
            == up;
    case SettingsPage:
    case AboutPage:
        // These ask the daemon nothing: the tray says it.
        return true;
    }
    return false;
}

void TestDaemonLoss::everyPageShowsLostDaemonUntilItIsBack_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("hidden");
    const struct
    {
        const char *name;
        Page page;
    } pages[]
        = { { "server", ServerPage }, { "folders", FoldersPage }, { "accounts", AccountsPage },
              { "log", LogPage }, { "settings", SettingsPage }, { "about", AboutPage } };
    const struct
    {
        const char *name;
        int number;
    } kills[] = { { "SIGKILL", SIGKILL }, { "SIGTERM", SIGTERM } };
    for (const auto &signal : kills) {
        for (const auto &page : pages)
            QTest::addRow("%s %s", page.name, signal.name)
                << int(page.page) << signal.number << false;
        // In the tray: the pages meet the loss when the window opens again.
        QTest::addRow("server hidden %s", signal.name) << int(ServerPage) << signal.number << true;
        QTest::addRow("folders hidden %s", signal.name)
            << int(FoldersPage) << signal.number << true;
    }
}

void TestDaemonLoss::everyPageShowsLostDaemonUntilItIsBack()
{
    QFETCH(int, page);
    QFETCH(int, signal);
    QFETCH(bool, hidden);
    QTRY_VERIFY_WITH_TIMEOUT(daemonUp(), kDaemonUpWait);
    m_window->showMainWindow();
    m_window->pageActions().at(page)->trigger();
    QCOMPARE(m_window->form()->pages->currentIndex(), page);
    QTRY_VERIFY2_WITH_TIMEOUT(
        pageShows(Page(page), true), qPrintable(look(Page(page))), kStateWait);
    if (hidden)
        m_window->hide();

    TaroViewLog logger(*m_window);
    logger.clear();
    m_balloons.clear();
    const qint64 pid = m_window->daemonProcess()->processId();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(::kill(pid_t(pid), signal), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isDaemonConnected(), kStateWait);
    if (hidden) {
        // Let a check or two pass with the pages hidden, then open the window.
        QTRY_VERIFY_WITH_TIMEOUT(
            logger.messages("ui").contains(QStringLiteral("server daemon is not connected")),
            kSlow + 2 * kFast + kStateWait);
        m_window->showMainWindow();
        QVERIFY(m_window->isVisible());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(
        pageShows(Page(page), false), qPrintable(look(Page(page))), kStateWait);

    // Supervision launches a new daemon after the fourth failed check in a row.
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("server daemon app is dead, try to launch daemon app")),
        kSlow + 4 * kFast + kStateWait);
    QVERIFY2(clock.elapsed() >= 3 * kFast, qPrintable(QString::number(clock.elapsed())));
    const QStringList lines = logger.messages("ui");
    const int relaunch
        = lines.indexOf(QStringLiteral("server daemon app is dead, try to launch daemon app"));
    // A check under way when the daemon died gets no answer; every later one finds nothing to
    // connect to.
    const QStringList beforeLaunch = lines.mid(0, relaunch);
    const int unconnected = beforeLaunch.count(QStringLiteral("server daemon is not connected"));
    const int unanswered = beforeLaunch.count(QStringLiteral("server daemon does not answer"));
    QVERIFY2(unconnected + unanswered == 4 && unanswered <= 1,
        qPrintable(beforeLaunch.join(QStringLiteral(" | "))));
    QTRY_VERIFY_WITH_TIMEOUT(daemonUp(), kDaemonUpWait);
    QVERIFY(m_window->daemonProcess()->processId() != pid);
    QTRY_VERIFY2_WITH_TIMEOUT(
        pageShows(Page(page), true), qPrintable(look(Page(page))), kStateWait);
    // Only the new server's answer is announced as started.
    QTRY_COMPARE(
        m_balloons.value(m_balloons.size() - 1).first, QStringLiteral("Server is Started!"));
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server is Started!"), QSystemTrayIcon::Information)),
        1);
    QVERIFY(m_window->lastFailure().isEmpty());
}

void TestDaemonLoss::stoppedDaemonLeavesWindowAnswering_data()
{
    QTest::addColumn<bool>("continued");
    QTest::addColumn<int>("callTimeout");
    // Continued after its first unanswered check: the same daemon answers again. Calls wait
    // long, so that a loaded machine's slow first answer after it is not one more failure.
    QTest::newRow("continued") << true << 5000;
    // Left stopped: ended after more than three unanswered checks, and a new one launched.
    QTest::newRow("left stopped") << false << 1500;
}

void TestDaemonLoss::stoppedDaemonLeavesWindowAnswering()
{
    QFETCH(bool, continued);
    QFETCH(int, callTimeout);
    m_window.reset();
    TaroSettings().remove(QStringLiteral("server/dbus"));
    m_window.reset(new TaroApp(facts(kFast, kSlow, callTimeout)));
    TaroViewLog logger(*m_window);
    m_window->showMainWindow();
    QTRY_VERIFY_WITH_TIMEOUT(daemonUp(), kDaemonUpWait);
    m_window->showUsersPage();
    QTRY_VERIFY2_WITH_TIMEOUT(
        pageShows(AccountsPage, true), qPrintable(look(AccountsPage)), kStateWait);
    const qint64 pid = m_window->daemonProcess()->processId();
    logger.clear();

    GuiPulse pulse;
    qint64 slowestClick = 0;
    // How long a click held the GUI thread, less its wait for a CPU (as the pulse counts).
    const auto click = [&slowestClick](const std::function<void()> &action) {
        const qint64 waitBefore = cpuWaitMsec();
        QElapsedTimer clock;
        clock.start();
        action();
        slowestClick = qMax(slowestClick, clock.elapsed() - (cpuWaitMsec() - waitBefore));
    };
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    // A new account's dialog opened on the silent daemon: it waits for what it shows, then
    // says it got nothing and closes; the window goes on meanwhile.
    ModalWatcher watcher;
    auto *add
        = m_window->form()->page_users->findChild<QPushButton *>(QStringLiteral("btn_add_user"));
    QVERIFY(add->isEnabled());
    add->click();
    QCOMPARE(watcher.boxes.size(), 1);

    // Every page, clicked again and again, shows the daemon as not running.
    auto *check
        = m_window->form()->page_server->findChild<QPushButton *>(QStringLiteral("btn_check"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isDaemonConnected(), kStateWait);
    for (const Page page :
        { ServerPage, FoldersPage, AccountsPage, LogPage, SettingsPage, AboutPage }) {
        click([this, page] { m_window->pageActions().at(page)->trigger(); });
        if (page == ServerPage)
            click([check] { check->click(); });
        QTRY_VERIFY2_WITH_TIMEOUT(pageShows(page, false), qPrintable(look(page)), kStateWait);
    }
    QVERIFY(logger.contains(QStringLiteral("server daemon does not answer")));

    if (continued) {
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(daemonUp(), kDaemonUpWait);
        QCOMPARE(m_window->daemonProcess()->processId(), pid);
        QVERIFY(!logger.contains(QStringLiteral("start server daemon app")));
    } else {
        // Supervision ends the stopped daemon, then launches a new one.
        QTRY_VERIFY2_WITH_TIMEOUT(
            logger.contains(QStringLiteral("server daemon app does not answer, end it")),
            qPrintable(QStringLiteral("stopped daemon: %1, log:\n%2")
                           .arg(processState(pid), logger.dump())),
            kSlow + 5 * (callTimeout + kFast) + kStateWait);
        const QStringList lines = logger.messages("ui");
        const int relaunch
            = lines.indexOf(QStringLiteral("server daemon app is dead, try to launch daemon app"));
        QVERIFY(relaunch > 0);
        QCOMPARE(lines.mid(0, relaunch).count(QStringLiteral("server daemon does not answer")), 4);
        QTRY_VERIFY_WITH_TIMEOUT(
            daemonUp() && m_window->daemonProcess()->processId() != pid, kDaemonUpWait);
        QVERIFY(::kill(pid_t(pid), 0) != 0);
        // A continue comes too late: it finds nothing.
        ::kill(pid_t(pid), SIGCONT);
    }
    for (const Page page : { ServerPage, FoldersPage, AccountsPage, LogPage }) {
        click([this, page] { m_window->pageActions().at(page)->trigger(); });
        QTRY_VERIFY2_WITH_TIMEOUT(pageShows(page, true), qPrintable(look(page)), kStateWait);
    }
    // One daemon, the window's own.
    QCOMPARE(daemonChildren(), QList<qint64> { m_window->daemonProcess()->processId() });
    pulse.tick();
    QVERIFY2(pulse.measured(), "the kernel's wait for a CPU (schedstat) can't be read");
    const QString pauses = QStringLiteral("longest pause of the window: %1 ms (%2 ms of it "
                                          "waiting for a CPU, %3 ms running), longest pause of "
                                          "its own: %4 ms, slowest click: %5 ms")
                               .arg(pulse.longestGap())
                               .arg(pulse.waitInLongestGap())
                               .arg(pulse.runInLongestGap())
                               .arg(pulse.longestOwnGap())
                               .arg(slowestClick);
    qInfo("%s", qPrintable(pauses));
    QVERIFY2(slowestClick < 1000, qPrintable(pauses));
    // A call waited for on the GUI thread while the daemon is stopped holds it for the whole
    // call time-out, asleep: a pause of its own.
    QVERIFY2(pulse.longestOwnGap() < 1000, qPrintable(pauses));
}

void TestDaemonLoss::takenPortEndsLaunchesWithReason()
{
    m_window.reset();
    m_balloons.clear();
    QTcpServer holder; // the port taken first, on every address as the daemon asks
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    TaroSettings().setValue(QStringLiteral("server/port"), holder.serverPort());
    TaroSettings().remove(QStringLiteral("server/dbus"));
    const QString reason = QStringLiteral("can't listen on port %1 : ").arg(holder.serverPort());

    TaroApp window(facts(50, 200));
    TaroViewLog logger(window);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("fail to launch server app (too many tries), give up now")),
        5 * kDaemonUpWait);
    const QStringList lines = logger.messages("ui");
    const QByteArray seen = lines.join(QLatin1Char('\n')).toUtf8();
    QVERIFY2(lines.count(QStringLiteral("start server daemon app")) == 5, seen.constData());
    QStringList failures;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("fail to launch daemon : err = ")))
            failures << line;
    }
    QVERIFY2(failures.size() == 5, seen.constData());
    // Its own words and exit code (a sanitizer's report at exit may change the code); a loaded
    // machine may leave one so long on its way out, its link closed, that supervision ends it.
    const QString ending = QStringLiteral(" \\((exit code \\d+|ended, as it stopped answering)\\)");
    const QRegularExpression pattern(QStringLiteral("^fail to launch daemon : err = ")
        + QRegularExpression::escape(reason) + QStringLiteral(".+") + ending + QStringLiteral("$"));
    for (const QString &failure : qAsConst(failures))
        QVERIFY2(pattern.match(failure).hasMatch(), qPrintable(failure));
    // Never announced as started; every launch said it failed.
    QCOMPARE(m_balloons.size(), 5);
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical)),
        5);
    QCOMPARE(window.checkInterval(), 0);
    QVERIFY(window.lastFailure().startsWith(reason));
    // The daemon's words say what to do about it.
    QVERIFY2(window.lastFailure().contains(
                 QStringLiteral("stop the server that holds it, or choose another port on the "
                                "Settings page")),
        qPrintable(window.lastFailure()));

    // What the user sees: the Server page and the Log page say why.
    window.showServerPage();
    QTRY_COMPARE(labelText(window.form()->page_server, "label_status"),
        QStringLiteral("Server is Not Running."));
    const QString shown = labelText(window.form()->page_server, "label_failure");
    QVERIFY2(
        shown.contains(reason) && shown.contains(QRegularExpression(ending)), qPrintable(shown));
    QVERIFY(window.form()
                ->page_server->findChild<QLabel *>(QStringLiteral("label_failure"))
                ->isVisible());
    window.showLogPage();
    bool inLogView = false;
    for (const QByteArray &line : window.form()->page_log->logView()->lines())
        inLogView = inLogView || QString::fromUtf8(line).contains(reason);
    QVERIFY(inLogView);
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Not Running)"));

    // A free port and a start request: the daemon comes up and the reason goes.
    holder.close();
    TaroSettings().setValue(QStringLiteral("server/port"), TaroTest::freePort());
    window.startServer();
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), kDaemonUpWait);
    QTRY_VERIFY(window.lastFailure().isEmpty());
    QVERIFY(!window.form()
                 ->page_server->findChild<QLabel *>(QStringLiteral("label_failure"))
                 ->isVisible());
    QTRY_COMPARE(m_balloons.last().first, QStringLiteral("Server is Started!"));
}

void TestDaemonLoss::slowEndingFailedLaunchesCount()
{
    // Daemons that answer, say why they fail, close their link and then take their time to end
    // (as a loaded machine makes them): supervision ends each, and each is a failed launch.
    m_window.reset();
    m_balloons.clear();
    TaroSettings().remove(QStringLiteral("server/dbus"));
    const QString run = dataFolder() + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(run));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reason
        = QStringLiteral("can't listen on port 1 : The bound address is already in use");
    QFile program(dir.filePath(QStringLiteral("slow-ending-daemon")));
    QVERIFY(program.open(QIODevice::WriteOnly));
    // Stopped after its words: its end comes only when it is ended.
    program.write("#!/bin/sh\necho \"E daemon: " + reason.toUtf8() + "\" >&2\nkill -STOP $$\n");
    program.close();
    QVERIFY(program.setPermissions(program.permissions() | QFile::ExeOwner));
    TaroAppFacts slowEnding = facts(50, 200);
    slowEnding.daemonProgram = program.fileName();

    TaroApp window(slowEnding);
    TaroViewLog logger(window);
    const auto seen = [&logger] { return logger.messages("ui").join(QLatin1Char('\n')); };
    for (int launch = 1; launch <= 5; ++launch) {
        QTRY_VERIFY2_WITH_TIMEOUT(
            logger.messages("ui").count(QStringLiteral("start server daemon app")) == launch,
            qPrintable(seen()), kStateWait);
        // Its link comes up and answers, the server not started yet...
        FakeDaemon fake;
        QVERIFY(fake.start(run));
        fake.answer(QStringLiteral("isStarted"), { false });
        TaroSettings().setValue(QStringLiteral("server/dbus"), fake.address());
        QTRY_VERIFY2_WITH_TIMEOUT(window.isDaemonConnected(), qPrintable(seen()), kStateWait);
        // ... and goes, while its process lingers.
        fake.stop();
        TaroSettings().remove(QStringLiteral("server/dbus"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            logger.messages("ui").count(QStringLiteral("server daemon app does not answer, end it"))
                == launch,
            qPrintable(seen()), kStateWait);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(
        logger.contains(QStringLiteral("fail to launch server app (too many tries), give up now")),
        qPrintable(seen()), kStateWait);
    const QStringList lines = logger.messages("ui");
    QVERIFY2(lines.count(QStringLiteral("start server daemon app")) == 5, qPrintable(seen()));
    QVERIFY2(lines.count(QStringLiteral("fail to launch daemon : err = ") + reason
                 + QStringLiteral(" (ended, as it stopped answering)"))
            == 5,
        qPrintable(seen()));
    QCOMPARE(m_balloons.size(), 5);
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical)),
        5);
    QCOMPARE(window.checkInterval(), 0);
    QVERIFY(window.lastFailure().startsWith(reason));
    QVERIFY(!window.daemonProcess() || window.daemonProcess()->state() == QProcess::NotRunning);
}

void TestDaemonLoss::settingsPortTakenSaysWhy_data()
{
    QTest::addColumn<bool>("daemonEnded");
    QTest::newRow("daemon running") << false;
    // The port applied launches a new daemon, which ends on the taken port.
    QTest::newRow("daemon ended before") << true;
}

void TestDaemonLoss::settingsPortTakenSaysWhy()
{
    QFETCH(bool, daemonEnded);
    m_window.reset();
    m_balloons.clear();
    TaroSettings().setValue(QStringLiteral("server/port"), TaroTest::freePort());
    TaroSettings().remove(QStringLiteral("server/dbus"));
    // Checks after a failure far apart: supervision launches nothing before the port is applied.
    const int afterFailure = daemonEnded ? 10 * kDaemonUpWait : kSlow;
    TaroApp window(facts(kFast, afterFailure));
    TaroViewLog logger(window);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), kDaemonUpWait);
    QTRY_COMPARE(m_balloons.size(), 1);
    QCOMPARE(m_balloons.first().first, QStringLiteral("Server is Started!"));
    if (daemonEnded) {
        QCOMPARE(::kill(pid_t(window.daemonProcess()->processId()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!window.lastFailure().isEmpty(), kStateWait);
        QVERIFY(!window.isDaemonConnected());
        QCOMPARE(window.checkInterval(), afterFailure);
    }

    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    window.showPrefsPage();
    TaroPrefsPage *prefs = window.form()->page_prefs;
    auto *edit = prefs->findChild<QLineEdit *>(QStringLiteral("edit_port"));
    auto *apply = prefs->findChild<QPushButton *>(QStringLiteral("btn_change_port"));
    QVERIFY(edit && apply);
    edit->setText(QString::number(holder.serverPort()));
    ModalWatcher watcher;
    m_balloons.clear();
    apply->click();

    const QString reason = QStringLiteral("can't listen on port %1 : ").arg(holder.serverPort());
    QTRY_VERIFY2_WITH_TIMEOUT(!watcher.boxes.isEmpty(),
        qPrintable(logger.messages().join(QLatin1Char('\n'))), kDaemonUpWait);
    QVERIFY2(watcher.boxes.first().startsWith(ModalWatcher::box(QStringLiteral("Server Port"),
                 QStringLiteral("Server Fails to Start!\n") + reason)),
        qPrintable(watcher.boxes.first()));
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server is Started!"), QSystemTrayIcon::Information)),
        0);
    QVERIFY(m_balloons.contains(
        qMakePair(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical)));
    QVERIFY(labelText(window.form()->page_server, "label_failure").contains(reason));
    QVERIFY(logger.messages("ui").join(QLatin1Char('\n')).contains(reason));
}

void TestDaemonLoss::refusedPortLeavesServerAsItWas_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("superuser");
    QTest::addColumn<QString>("why");
    QTest::newRow("65536") << "65536" << true << "The port must be a number from 1 to 65535.";
    QTest::newRow("80, the daemon not the superuser")
        << "80" << false
        << "Ports below 1024 need administrator rights, which the server does not run with. "
           "Choose a port from 1024 to 65535.";
}

void TestDaemonLoss::refusedPortLeavesServerAsItWas()
{
    QFETCH(QString, typed);
    QFETCH(bool, superuser);
    QFETCH(QString, why);
    m_window.reset();
    m_balloons.clear();
    const int port = TaroTest::freePort();
    TaroSettings().setValue(QStringLiteral("server/port"), port);
    TaroSettings().remove(QStringLiteral("server/dbus"));
    TaroApp window(facts(kFast, kSlow));
    TaroViewLog logger(window);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), kDaemonUpWait);
    const qint64 pid = window.daemonProcess()->processId();

    window.showPrefsPage();
    TaroPrefsPage *prefs = window.form()->page_prefs;
    prefs->findChild<QLineEdit *>(QStringLiteral("edit_port"))->setText(typed);
    ModalWatcher watcher;
    m_balloons.clear();
    logger.clear();
    TaroPrefsPage::setPortFacts([superuser] { return superuser; }, [] { return 1024; });
    prefs->findChild<QPushButton *>(QStringLiteral("btn_change_port"))->click();
    TaroPrefsPage::setPortFacts(nullptr, nullptr);
    QCOMPARE(watcher.boxes, QStringList { ModalWatcher::box(QStringLiteral("Server Port"), why) });
    // Nothing stored, the server as it was: the same daemon, started, on its port.
    QCOMPARE(TaroSettings().value(QStringLiteral("server/port")).toInt(), port);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY2(client.waitForConnected(10000), qPrintable(client.errorString()));
    QVERIFY(window.isServerStarted());
    QCOMPARE(window.daemonProcess()->processId(), pid);
    QVERIFY(m_balloons.isEmpty());
    QVERIFY(!logger.contains(QStringLiteral("start server daemon app")));
}

TARO_TEST_MAIN_IMPL(QApplication, TestDaemonLoss)
#include "tst_daemonloss.moc"
