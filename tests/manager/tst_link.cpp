/*
 * Drives the manager's main window against a daemon process, a scripted fake or no daemon at all,
 * and checks what it logs, shows in the tray, announces in balloons and elevates. Manager and
 * daemon meet through the settings: a daemon publishes its address under "server/dbus", and the
 * window and the test's own helpers connect to what stands there. So a test writes its settings,
 * unit file and service state first and builds the window after. The balloons, the stub's call
 * file and the fake systemctl are shared by the tests, and init() resets them before each one.
 * Waiting is done with QTRY macros or qWait, which run the event loop that the window's checks
 * depend on.
 */
#include "core/taroconfig.h"
#include "core/tarosettings.h"
#include "fakedaemon.h"
#include "manager/taroapp.h"
#include "platform/taroplatform.h"
#include "platform/taroservicemanager.h"
#include "support/tarofakesystemctl.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"
#include "tarostreamserverinterface.h"
#include "taroviewlog.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char kTestConnection[] = "tst-link";
// Supervision as the tests run it: the program's 2000 and 15000 ms, shortened.
const int kFast = 400;
// Must stay well above kFast: connectsToRunningDaemon() tells the two paces apart by time alone,
// the first check between 350 and 3000 ms, later gaps at 2700 ms or more.
const int kSlow = 3000;

// Finds out by binding the port itself; the probe is destroyed on return, which gives the port
// back at once.
bool portIsFree(int port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, quint16(port));
}

// Signal 0 delivers nothing and just asks whether the process exists. The test for a positive pid
// comes first because kill() takes 0 and negative numbers as process groups, so a pid of 0 would
// look alive. A child that ended but was not yet waited for still counts as alive.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// The test's own view of the daemon, on a connection apart from the window's.
bool daemonIsStarted(bool *answered = nullptr)
{
    // Connecting under a name already in use hands back the old connection, which may lead to a
    // daemon that has ended. Dropping it first makes every call dial anew.
    QDBusConnection::disconnectFromPeer(QLatin1String(kTestConnection));
    // Looked up on each call, since a relaunched daemon may have published another address. With
    // none published the connection fails and the call below ends in an error.
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    QDBusConnection conn = QDBusConnection::connectToPeer(address, QLatin1String(kTestConnection));
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    QDBusPendingReply<bool> reply = proxy.isStarted();
    // Blocks without running the event loop, so the window does nothing meanwhile. Callers that
    // poll with QTRY_VERIFY let it work between two tries.
    reply.waitForFinished();
    // Tells "answered no" from "gave no answer", which are both false in the return value.
    if (answered)
        *answered = !reply.isError();
    return !reply.isError() && reply.value();
}

// The interface element of `name` in introspection XML, in a canonical text form.
QString interfaceText(const QString &xml, const QString &name)
{
    QXmlStreamReader reader(xml);
    QString text;
    // 0 outside the wanted interface, 1 on its own element, 2 on a method or signal, 3 on an
    // argument. Elements of other interfaces leave it at 0 and are skipped.
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (depth == 0 && reader.name() == QLatin1String("interface")
                && reader.attributes().value(QLatin1String("name")) == name)
                depth = 1;
            else if (depth > 0)
                ++depth;
            else
                continue;
            QStringList attributes;
            for (const QXmlStreamAttribute &attribute : reader.attributes())
                attributes << attribute.name().toString() + QLatin1Char('=')
                        + attribute.value().toString();
            // Attribute order means nothing in XML, so it must not make two texts differ. An
            // argument with type "b" and direction "out" becomes the line "arg direction=out
            // type=b", indented by three blanks, whichever attribute came first. The order of the
            // elements does count.
            attributes.sort();
            text += QString(depth, QLatin1Char(' ')) + reader.name().toString() + QLatin1Char(' ')
                + attributes.join(QLatin1Char(' ')) + QLatin1Char('\n');
        } else if (reader.isEndElement() && depth > 0) {
            // Back at 0 the wanted interface is closed; what follows in the document is not read,
            // so an error there goes unnoticed.
            if (--depth == 0)
                break;
        }
    }
    // Broken XML gives an empty text, as does an interface that is not there. A caller has to
    // check for empty before it compares, or two failures would pass as equal.
    return reader.hasError() ? QString() : text;
}

} // namespace

// Counts the supervision checks and when they came.
class TimedApp : public TaroApp
{
public:
    using TaroApp::TaroApp;
    // Milliseconds on `clock`, one entry for each timer event that came while supervision was on.
    QList<qint64> checks;
    // The test has to start it, right after building the window. Entries therefore read slightly
    // less than the time since the window set its timer, which the 50 ms allowance in the test
    // takes up.
    QElapsedTimer clock;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        // An interval of 0 means that supervision is off. The time is taken before the base class
        // runs, so that it tells when the check came and not how long it took, and before the
        // check can change the interval.
        if (checkInterval() > 0)
            checks << clock.elapsed();
        TaroApp::timerEvent(event);
    }
};

// QtTest runs the private slots in the order declared, with init() and cleanup() around each test
// function and again for each of its data rows. The slots ending in _data supply the rows.
class TestLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void proxiesMatchDaemonIntrospection();
    void connectsToRunningDaemon();
    void launchesAndSupervisesDaemon();
    void followsServerStoppedElsewhere();
    void learnsStartWithoutItsSignal();
    void startRequestLaunchesMissingDaemon();
    void givesUpOnMissingProgram();
    void endsStoppedDaemonAfterQuitWait();
    void refusesForeignAddress_data();
    void refusesForeignAddress();
    void unreachableDaemonFailsCallsCleanly_data();
    void unreachableDaemonFailsCallsCleanly();
    void serviceNotInstalled();
    void serviceStopped();
    void serviceRunning();
    void serviceEndedBeforeUpdate();

private:
    // The default program is the real daemon. Tests in which no daemon may be launched pass a path
    // that does not exist.
    TaroAppFacts facts(const QString &program = QString(PLUME_DAEMON_PATH));
    // A daemon of the test's own, as a service or another session would run it.
    bool startOwnDaemon();
    void writeUnit(const QString &program);
    QStringList elevations() const;

    // Text and icon of each balloon in the order announced, filled by the callback that facts()
    // hands to the window. Tests clear it midway to count from a known point.
    QList<QPair<QString, QSystemTrayIcon::MessageIcon>> m_balloons;
    // One process object for all tests, so cleanup() must leave it not running before the next
    // start.
    QProcess m_daemon;
    // Holds the unit folder, the elevation stub and its call file. Declared before m_systemctl,
    // which works inside it, so that the folder is destroyed after it.
    QTemporaryDir m_dir;
    std::unique_ptr<TaroFakeSystemctl> m_systemctl;
};

TaroAppFacts TestLink::facts(const QString &program)
{
    TaroAppFacts facts;
    facts.fastCheckMsec = kFast;
    facts.slowCheckMsec = kSlow;
    facts.quitWaitMsec = 5000;
    facts.callTimeoutMsec = 5000;
    facts.daemonProgram = program;
    // A fixed answer instead of the desktop's, as the tests read the tray icon and its menu
    // wherever they run.
    facts.trayAvailable = true;
    // Records the balloon instead of showing it. The callback keeps `this`, so a window must not
    // outlive the test object; the tests hold theirs as locals.
    facts.balloon = [this](const QString &text, QSystemTrayIcon::MessageIcon icon) {
        m_balloons << qMakePair(text, icon);
    };
    return facts;
}

void TestLink::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_daemon.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
    m_daemon.setArguments({ QStringLiteral("-exec") });
    // The daemon's output goes straight to that of the test, so there is no pipe to read and its
    // messages stand beside a failure.
    m_daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    // Systemd and elevation stand-ins: a recording systemctl and a recording pkexec.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("units"))));
    // These replacements hold for the whole process and are set once. They must be in place before
    // the first window is built, or it would ask the machine's real systemd.
    TaroServiceManager::setUnitFolder(m_dir.filePath(QStringLiteral("units")));
    m_systemctl.reset(new TaroFakeSystemctl(m_dir.path()));
    QVERIFY(m_systemctl->isValid());
    TaroServiceManager::setSystemctlProgram(m_systemctl->program());
    const QString stub = m_dir.filePath(QStringLiteral("elevate"));
    QFile file(stub);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Appends one line per call to its own path plus ".calls", with each argument in brackets. A
    // call with "/opt/My Plume/PlumeDaemon" and "-terminate" gives "[/opt/My
    // Plume/PlumeDaemon][-terminate]", which shows that the blank in the path did not split it.
    file.write("#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$0.calls\"\n");
    // Closed before use: the text must have left the buffer, and Linux refuses to execute a file
    // that is still open for writing.
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setElevationProgram(stub);
}

void TestLink::init()
{
    m_balloons.clear();
    TaroSettings settings;
    // An address left by an earlier test would send the window to a daemon that is gone.
    settings.remove(QStringLiteral("server/dbus"));
    // Program mode is the starting point; the service tests switch this on before they build their
    // window.
    settings.setValue(QStringLiteral("server/as.service"), false);
    // A port of its own for each test, so that it does not meet a server from an earlier one that
    // is still closing down.
    settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
    settings.setValue(QStringLiteral("server/use.auto.map"), false);
    settings.setValue(QStringLiteral("server/use.pin"), false);
    // The stub appends, so old calls would count for the next test.
    QFile::remove(m_dir.filePath(QStringLiteral("elevate.calls")));
    // Without a unit file the service counts as not installed, which serviceNotInstalled() relies
    // on.
    QFile::remove(TaroServiceManager::unitFilePath(TaroConfig::option("daemon.name")));
    m_systemctl->clearCalls();
    m_systemctl->setState(QStringLiteral("active"), "inactive\n");
}

void TestLink::cleanup()
{
    QDBusConnection::disconnectFromPeer(QLatin1String(kTestConnection));
    // Also reached after a failed check, which leaves the test function early. The daemon gets ten
    // seconds to end by itself and is killed after that; the last wait collects it, since a
    // QProcess still running cannot be started again.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000))
            m_daemon.kill();
        m_daemon.waitForFinished();
    }
}

bool TestLink::startOwnDaemon()
{
    // Removed before the start, so that an address found below can only be one published since.
    TaroSettings().remove(QStringLiteral("server/dbus"));
    m_daemon.start();
    if (!m_daemon.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        // A published address does not yet mean a running server, so the daemon is also asked. The
        // check for empty comes first and saves a call that could not succeed.
        if (!TaroSettings().value(QStringLiteral("server/dbus")).toString().isEmpty()
            && daemonIsStarted())
            return true;
        // Runs the event loop: a window already open goes on with its checks while the daemon
        // comes up, as the service tests need.
        QTest::qWait(100);
    }
    return false;
}

void TestLink::writeUnit(const QString &program)
{
    QFile unit(TaroServiceManager::unitFilePath(TaroConfig::option("daemon.name")));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    // The path is quoted because one test uses a folder with a blank in its name. The program need
    // not exist: it reaches the recording stub, which does not run it.
    unit.write("[Unit]\nDescription=Plume\n\n[Service]\nExecStart=\"" + program.toUtf8() + "\""
        + "\n\n[Install]\nWantedBy=multi-user.target\n");
}

QStringList TestLink::elevations() const
{
    QFile file(m_dir.filePath(QStringLiteral("elevate.calls")));
    // The stub creates the file on its first call, so a missing file means that nothing was
    // elevated.
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Compares the interface files kept under manager/dbus with what a running daemon says of itself,
// so that a changed method, argument type or direction shows up here and not as a failing call in
// the manager.
void TestLink::proxiesMatchDaemonIntrospection()
{
    QVERIFY(startOwnDaemon());
    QDBusConnection conn = QDBusConnection::connectToPeer(
        TaroSettings().value(QStringLiteral("server/dbus")).toString(),
        QStringLiteral("introspect"));
    QVERIFY(conn.isConnected());
    // Object path and interface name; the interface name is also the name of the kept file,
    // without its ending.
    const QList<QPair<QString, QString>> objects { { "/server", "taro.StreamServer" },
        { "/users", "taro.UserRegistry" }, { "/files", "taro.FileRegistry" },
        { "/log", "taro.ServerLog" } };
    for (const auto &object : objects) {
        // The service name is empty because this is a direct link between two processes, with no
        // bus that hands out names.
        QDBusMessage call = QDBusMessage::createMethodCall(QString(), object.first,
            QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusMessage reply = conn.call(call);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const QString live = interfaceText(reply.arguments().value(0).toString(), object.second);
        // Guards the comparison below: an interface missing from both sides would otherwise
        // compare equal as two empty texts.
        QVERIFY2(!live.isEmpty(), qPrintable(object.second));
        QFile file(QStringLiteral(PLUME_TEST_SOURCE_DIR "/manager/dbus/") + object.second
            + QStringLiteral(".xml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString kept = interfaceText(QString::fromUtf8(file.readAll()), object.second);
        QCOMPARE(kept, live);
    }
    // A named connection stays registered in the process after the local object is gone, until it
    // is dropped by name.
    QDBusConnection::disconnectFromPeer(QStringLiteral("introspect"));
}

void TestLink::connectsToRunningDaemon()
{
    QVERIFY(startOwnDaemon());
    TimedApp window(facts());
    TaroViewLog logger(window);
    window.clock.start();
    // The daemon is asked first: connected once it answered.
    QTRY_VERIFY(window.isDaemonConnected());
    QCOMPARE(logger.messages("ui"), QStringList { "server daemon is connected" });
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
    QCOMPARE(window.checkInterval(), kFast);
    // Three checks are due after about 400 + 3000 + 3000 = 6400 ms; the limit of 14000 leaves room
    // for a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT(window.checks.size() >= 3, 3 * kSlow + 5000);
    // The first check after the fast interval, the later ones after the slow one.
    QVERIFY2(window.checks[0] >= kFast - 50 && window.checks[0] < kSlow,
        qPrintable(QString::number(window.checks[0])));
    for (int i = 1; i < window.checks.size(); ++i) {
        const qint64 gap = window.checks[i] - window.checks[i - 1];
        // At least 2700 ms: a tenth is allowed for timers that fire early, and the gap is still
        // far from the fast 400.
        QVERIFY2(gap >= kSlow * 9 / 10, qPrintable(QString::number(gap)));
    }
    QCOMPARE(window.checkInterval(), kSlow);
    // The window did not start this daemon, so it holds no child process for it.
    QVERIFY(window.daemonProcess() == nullptr);
    QCOMPARE(logger.messages("ui"), QStringList { "server daemon is connected" });

    // Quitting in program mode ends the daemon over the link, whoever started it.
    window.doQuit();
    // The state is tested first because waitForFinished() returns false for a process that has
    // already ended.
    QVERIFY(m_daemon.state() == QProcess::NotRunning || m_daemon.waitForFinished(15000));
}

void TestLink::launchesAndSupervisesDaemon()
{
    TaroApp window(facts());
    TaroViewLog logger(window);
    // Building the window connects and launches nothing yet; that comes once the event loop runs.
    QVERIFY(!window.isDaemonConnected());
    QTRY_VERIFY(window.daemonProcess() != nullptr);
    QProcess *first = window.daemonProcess();
    QCOMPARE(first->arguments(), QStringList { "-exec" });
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("server daemon is re-connected")), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(
        window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"), 30000);
    // Just the first three lines, since how many failed checks follow depends on how long the
    // daemon takes to come up.
    QCOMPARE(logger.messages("ui").mid(0, 3),
        QStringList({ "server daemon is not connected, try to launch daemon",
            "start server daemon app", "start server daemon succeed" }));
    QVERIFY(!m_balloons.isEmpty());
    QCOMPARE(m_balloons.first().first, QStringLiteral("Server is Started!"));
    QCOMPARE(window.checkInterval(), kSlow);

    // The tray's "Stop Server" and "Start Server".
    const QList<QAction *> items = window.trayMenu()->actions();
    // The menu items are taken by position, 4 for start and 5 for stop, so a new item above them
    // shifts these tests. Exactly one of the two is enabled, according to the server's state.
    QVERIFY(!items[4]->isEnabled());
    QVERIFY(items[5]->isEnabled());
    m_balloons.clear();
    items[5]->trigger();
    // Compared without waiting: the stop is announced before trigger() returns.
    QCOMPARE(m_balloons.value(0).first, QStringLiteral("Server is Stopped!"));
    QTRY_VERIFY(!daemonIsStarted());
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Stopped)"));
    QVERIFY(items[4]->isEnabled());
    QVERIFY(!items[5]->isEnabled());
    // The stop ends in the daemon's own time: its port comes free last.
    QTRY_VERIFY_WITH_TIMEOUT(
        portIsFree(TaroSettings().value(QStringLiteral("server/port")).toInt()), 20000);
    items[4]->trigger();
    // The daemon answers start before its listening thread is up; the server is announced
    // started when it answers so, and never as failed.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_balloons.value(1).first, QStringLiteral("Server is Started!"), 20000);
    // One balloon for the stop and one for the start; a third would be a failure announced while
    // the server was still coming up.
    QCOMPARE(m_balloons.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(daemonIsStarted(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(
        window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"), 20000);
    QVERIFY(!items[4]->isEnabled());
    QVERIFY(items[5]->isEnabled());

    // A killed daemon: four failed checks, then a new child.
    const qint64 firstPid = first->processId();
    // Cleared so that the lines counted below are those written after the kill.
    logger.clear();
    ::kill(pid_t(firstPid), SIGKILL);
    // The first failed check may be a whole slow interval away, and the later ones follow at the
    // fast pace: 3000 + 6 * 400 + 5000 = 10400 ms.
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("server daemon app is dead, try to launch daemon app")),
        kSlow + 6 * kFast + 5000);
    // Four failed checks in a row: a check under way when the daemon died gets no answer; every
    // later one finds nothing to connect to.
    const QStringList lines = logger.messages("ui");
    const QStringList beforeLaunch = lines.mid(
        0, lines.indexOf(QStringLiteral("server daemon app is dead, try to launch daemon app")));
    // The count takes whole lines, so "server daemon is not connected, try to launch daemon" is
    // not included. Both 4 + 0 and 3 + 1 add up to the four failures.
    const int unconnected = beforeLaunch.count(QStringLiteral("server daemon is not connected"));
    const int unanswered = beforeLaunch.count(QStringLiteral("server daemon does not answer"));
    QVERIFY2(unconnected + unanswered == 4 && unanswered <= 1,
        qPrintable(beforeLaunch.join(QStringLiteral(" | "))));
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("server daemon is re-connected")), 60000);
    QVERIFY(logger.contains(QStringLiteral("terminate server daemon app")));
    QVERIFY(window.daemonProcess() != nullptr);
    const qint64 secondPid = window.daemonProcess()->processId();
    QVERIFY(secondPid != firstPid);
    QCOMPARE(window.daemonProcess()->arguments(), QStringList { "-exec" });
    QTRY_COMPARE_WITH_TIMEOUT(
        window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"), 30000);

    // Exit ends the daemon.
    window.doQuit();
    // Checked without waiting, so doQuit() must return with the child already ended and collected.
    QVERIFY(window.daemonProcess() == nullptr);
    QVERIFY(!processAlive(secondPid));
}

void TestLink::followsServerStoppedElsewhere()
{
    QVERIFY(startOwnDaemon());
    TaroApp window(facts());
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
    QDBusConnection conn = QDBusConnection::connectToPeer(
        TaroSettings().value(QStringLiteral("server/dbus")).toString(),
        QStringLiteral("elsewhere"));
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    // Asked over a second connection, so the window has no part in the stop and must learn of it
    // from the daemon.
    QVERIFY(proxy.stop().value());
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Stopped)"));
    QVERIFY(!window.isServerStarted());
    QDBusConnection::disconnectFromPeer(QStringLiteral("elsewhere"));
}

void TestLink::learnsStartWithoutItsSignal()
{
    // A daemon that starts listening after the manager asked, and whose state signal never
    // arrives (sent before the proxy listened for it, say): the checks still learn the start.
    FakeDaemon fake;
    // The fake's socket lies under the data folder because the manager refuses an address outside
    // it, as refusesForeignAddress() shows.
    const QString run = dataFolder() + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(run));
    QVERIFY(fake.start(run));
    TaroSettings().setValue(QStringLiteral("server/dbus"), fake.address());
    fake.answer(QStringLiteral("isStarted"), { false });
    // With no program to launch, a start seen below can come from the fake's answers alone.
    TaroApp window(facts(m_dir.filePath(QStringLiteral("no-such-daemon"))));
    QTRY_VERIFY(window.isDaemonConnected());
    QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Stopped)"));
    fake.answer(QStringLiteral("isStarted"), { true });
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 4 * kSlow);
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
    QVERIFY(!window.daemonProcess());
    // Once started, the checks go at the slow pace, each asking the state once: its answer is
    // the sign that the daemon still answers at all.
    fake.clearCalls();
    QTest::qWait(2 * kSlow);
    // 6000 ms at the slow pace hold two checks, and a third may fall on the edge. At the fast pace
    // there would be about 15.
    QVERIFY2(fake.calls().count(QStringLiteral("isStarted()")) <= 3,
        qPrintable(fake.calls().join(QLatin1Char(' '))));
    QCOMPARE(window.checkInterval(), kSlow);
    QVERIFY(window.isServerStarted());
    TaroSettings().remove(QStringLiteral("server/dbus"));
}

void TestLink::startRequestLaunchesMissingDaemon()
{
    TaroApp window(facts());
    TaroViewLog logger(window);
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), 60000);
    const qint64 firstPid = window.daemonProcess()->processId();
    ::kill(pid_t(firstPid), SIGKILL);
    // The crash is a launch error: the tray offers "Start Server" again.
    QTRY_VERIFY(logger.contains(QStringLiteral("fail to launch daemon : err = Process crashed")));
    QAction *startItem = window.trayMenu()->actions().at(4);
    QTRY_VERIFY(startItem->isEnabled());
    logger.clear();
    startItem->trigger();
    // The old process object may still be there, and a new one has pid 0 until it runs, so the pid
    // must be both different and above 0.
    QTRY_VERIFY(window.daemonProcess() && window.daemonProcess()->processId() != firstPid
        && window.daemonProcess()->processId() > 0);
    QVERIFY(
        logger.contains(QStringLiteral("server daemon is not connected, try to launch daemon")));
    QVERIFY(logger.contains(QStringLiteral("terminate server daemon app")));
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), 60000);
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
}

void TestLink::givesUpOnMissingProgram()
{
    TaroAppFacts shortFacts = facts(m_dir.filePath(QStringLiteral("no-such-daemon")));
    // Five launches with failed checks between them would take long at the usual test pace.
    shortFacts.fastCheckMsec = 50;
    shortFacts.slowCheckMsec = 200;
    TaroApp window(shortFacts);
    TaroViewLog logger(window);
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("fail to launch server app (too many tries), give up now")),
        30000);
    const QStringList lines = logger.messages("ui");
    QCOMPARE(lines.count(QStringLiteral("start server daemon app")), 5);
    int failures = 0;
    // Matched by its beginning, as the rest of the line is the system's error text.
    for (const QString &line : lines)
        failures += line.startsWith(QLatin1String("fail to launch daemon : err = ")) ? 1 : 0;
    QCOMPARE(failures, 5);
    QVERIFY(!logger.contains(QStringLiteral("start server daemon succeed")));
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical)),
        5);
    // An interval of 0 means no more checks. The log, unchanged for 1000 ms, or 20 fast intervals,
    // confirms it.
    QCOMPARE(window.checkInterval(), 0);
    const int count = logger.records().size();
    QTest::qWait(1000);
    QCOMPARE(logger.records().size(), count);
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Not Running)"));
}

void TestLink::endsStoppedDaemonAfterQuitWait()
{
    TaroAppFacts quick = facts();
    // Kept below the quit wait, so that the unanswered call ends first and the wait for the
    // process decides how long quitting takes.
    quick.callTimeoutMsec = 500;
    quick.quitWaitMsec = 1500;
    TaroApp window(quick);
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), 60000);
    const qint64 pid = window.daemonProcess()->processId();
    // A stopped process keeps its socket open but answers nothing, and a plain terminate signal
    // stays pending until it continues. Just a kill ends it.
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    window.doQuit();
    const qint64 took = clock.elapsed();
    // The lower bound shows that the daemon got its full 1500 ms to leave; the upper one that
    // quitting did not hang on it.
    QVERIFY2(took >= 1500 && took < 10000, qPrintable(QString::number(took)));
    QVERIFY(window.daemonProcess() == nullptr);
    QVERIFY(!processAlive(pid));
}

void TestLink::refusesForeignAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("tcp") << "tcp:host=127.0.0.1,port=1";
    QTest::newRow("socket outside the data folder") << "unix:path=/tmp/control";
}

void TestLink::refusesForeignAddress()
{
    QFETCH(QString, address);
    TaroSettings().setValue(QStringLiteral("server/dbus"), address);
    TaroRecordingLogger logger;
    const QDBusConnection conn = connectToDaemon(QStringLiteral("foreign"));
    QVERIFY(!conn.isConnected());
    // The refusal is the one line logged, and it names the address.
    QCOMPARE(logger.messages("ui"),
        QStringList { QStringLiteral("server daemon address refused : ") + address });
}

void TestLink::unreachableDaemonFailsCallsCleanly_data()
{
    // Three ways to have no daemon: no address at all, one that is refused, and one in the
    // permitted folder where nothing listens.
    QTest::addColumn<QString>("address");
    QTest::newRow("none published") << QString();
    QTest::newRow("refused") << "tcp:host=127.0.0.1,port=1";
    QTest::newRow("no daemon at the socket")
        << QStringLiteral("unix:path=") + dataFolder() + QStringLiteral("/run/control");
}

void TestLink::unreachableDaemonFailsCallsCleanly()
{
    QFETCH(QString, address);
    // The empty row stands for a key that is absent, which is not the same as a stored empty
    // string.
    if (address.isEmpty())
        TaroSettings().remove(QStringLiteral("server/dbus"));
    else
        TaroSettings().setValue(QStringLiteral("server/dbus"), address);
    const QString name = QStringLiteral("unreachable");
    const QDBusConnection conn = connectToDaemon(name);
    QVERIFY(!conn.isConnected());
    // What the pages and dialogs are handed: every call through it is an error reply.
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    QDBusPendingReply<bool> pending = proxy.isStarted();
    pending.waitForFinished();
    QVERIFY(pending.isError());
    QString serverName;
    QString version;
    // A blocking call, unlike the one above, so both ways of calling are shown to end in an error.
    QVERIFY(!proxy.getServerName(serverName, version).isValid());
    // The checks find it by name, still not connected.
    QVERIFY(!QDBusConnection(name).isConnected());
    QDBusConnection::disconnectFromPeer(name);
}

void TestLink::serviceNotInstalled()
{
    TaroSettings().setValue(QStringLiteral("server/as.service"), true);
    TaroApp window(facts());
    TaroViewLog logger(window);
    // Settings are written before the window is built, which here finds service mode on and no
    // unit file.
    QTRY_VERIFY(logger.contains(QStringLiteral("fail to start daemon service")));
    QCOMPARE(logger.messages("ui"),
        QStringList({ "server daemon is not connected, try to launch daemon",
            "can't start server daemon : service not installed", "fail to start daemon service" }));
    QCOMPARE(m_balloons.value(0).first, QStringLiteral("Server Fails to Start!"));
    // Checks go on and never launch.
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.messages("ui").count(QStringLiteral("server daemon is not connected")) >= 6,
        kSlow + 8 * kFast + 5000);
    QCOMPARE(window.checkInterval(), kFast);
    QVERIFY(
        !logger.contains(QStringLiteral("server daemon app is dead, try to launch daemon app")));
    QVERIFY(window.daemonProcess() == nullptr);
    QVERIFY(elevations().isEmpty());
}

void TestLink::serviceStopped()
{
    TaroSettings().setValue(QStringLiteral("server/as.service"), true);
    writeUnit(QStringLiteral("/opt/plume/PlumeDaemon"));
    TaroApp window(facts());
    TaroViewLog logger(window);
    QTRY_VERIFY(logger.contains(QStringLiteral("start server daemon succeed")));
    QCOMPARE(logger.messages("ui"),
        QStringList({ "server daemon is not connected, try to launch daemon",
            "start server daemon service", "start server daemon succeed" }));
    // Waited for, because the stub runs as a process of its own and writes later. The path without
    // an argument asks for a start; ending the service adds "-terminate".
    QTRY_COMPARE(elevations(), QStringList { "[/opt/plume/PlumeDaemon]" });
    // Nothing is announced before the service's server answers.
    QVERIFY(m_balloons.isEmpty());
    QCOMPARE(window.checkInterval(), kFast);

    // The service comes up (here, a daemon the test runs).
    m_systemctl->setState(QStringLiteral("active"), "active\n");
    QVERIFY(startOwnDaemon());
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 10000);
    QTRY_COMPARE(m_balloons.size(), 1);
    QCOMPARE(m_balloons.first().first, QStringLiteral("Server is Started!"));
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
    // Longer than one slow interval, so at least one more check had the chance to repeat the
    // balloon or the elevation.
    QTest::qWait(kSlow + 500);
    QCOMPARE(m_balloons.size(), 1);
    QCOMPARE(elevations().size(), 1);
}

void TestLink::serviceRunning()
{
    TaroSettings().setValue(QStringLiteral("server/as.service"), true);
    writeUnit(QStringLiteral("/opt/plume/PlumeDaemon"));
    m_systemctl->setState(QStringLiteral("active"), "active\n");
    {
        // Running but its link not yet up: no launch, the fast checks go on.
        TaroApp window(facts());
        TaroViewLog logger(window);
        QTRY_VERIFY_WITH_TIMEOUT(
            logger.messages("ui").count(QStringLiteral("server daemon is not connected")) >= 5,
            8 * kFast + 5000);
        QCOMPARE(window.checkInterval(), kFast);
        QVERIFY(elevations().isEmpty());
        QVERIFY(!logger.contains(QStringLiteral("start server daemon service")));

        QVERIFY(startOwnDaemon());
        QTRY_VERIFY_WITH_TIMEOUT(
            logger.contains(QStringLiteral("server daemon is re-connected")), 10000);
        QTRY_COMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
        // Exit: the service's daemon keeps serving, nothing is elevated.
        window.doQuit();
    }
    // The window is gone by now. The pause gives a wrongly sent stop time to reach the daemon
    // before its state is checked.
    QTest::qWait(500);
    QVERIFY(m_daemon.state() == QProcess::Running);
    QVERIFY(daemonIsStarted());
    QVERIFY(elevations().isEmpty());
    // The brackets make this match "stop" as a whole argument and not as part of another word.
    QVERIFY(!m_systemctl->calls().join(QLatin1Char(' ')).contains(QLatin1String("[stop]")));
}

void TestLink::serviceEndedBeforeUpdate()
{
    TaroSettings().setValue(QStringLiteral("server/as.service"), true);
    writeUnit(QStringLiteral("/opt/My Plume/PlumeDaemon"));
    m_systemctl->setState(QStringLiteral("active"), "active\n");
    TaroApp window(facts());
    // Lets the event loop run until supervision is at the fast pace, before the service is ended.
    QTRY_VERIFY(window.checkInterval() == kFast);
    // Before an update the service is ended too: its program elevated with "-terminate".
    window.shutdown();
    QTRY_COMPARE(elevations(), QStringList { "[/opt/My Plume/PlumeDaemon][-terminate]" });
    QVERIFY(window.isHidden());
    QVERIFY(!window.trayIcon()->isVisible());

    // A stopped service is left alone.
    QFile::remove(m_dir.filePath(QStringLiteral("elevate.calls")));
    m_systemctl->setState(QStringLiteral("active"), "inactive\n");
    window.killServer();
    // A call that must not come cannot be waited for, so the stub gets a fixed time in which it
    // would have written its line.
    QTest::qWait(300);
    QVERIFY(elevations().isEmpty());
}

// A QApplication is needed for the windows, menu and tray icon. The moc output is included after
// it because the Q_OBJECT class is defined in this source and not in a header.
TARO_TEST_MAIN_IMPL(QApplication, TestLink)
#include "tst_link.moc"
