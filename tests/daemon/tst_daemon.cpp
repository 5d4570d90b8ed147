/*
 * Tests the daemon in two ways: inside the test process, by building TaroDaemon objects and
 * reading their server, log, handlers and stored settings, and from outside, by running the daemon
 * program as a child process. The child runs go through DaemonRun, which points data, unit files
 * and systemctl calls into a temporary root, so exit codes, console text, settings and recorded
 * calls can be compared. Several DaemonRun objects over one root act as successive or competing
 * starts on the same data folder. Settings and environment have to be prepared before start(); a
 * serving test then waits for the control address to appear in the settings file and ends the
 * daemon by a signal or a D-Bus quit.
 */
#include "daemon/tarodaemon.h"
#include "daemon/tarodaemonlogger.h"
#include "core/taroconfig.h"
#include "core/tarocorelogger.h"
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "net/tarostreamserver.h"
#include "platform/taroplatform.h"
#include "platform/taroservicemanager.h"
#include "proc/taroprocaudio.h"
#include "proc/taroprocimage.h"
#include "proc/taroproclist.h"
#include "proc/taroprocplay.h"
#include "proc/taroprocvideo.h"
#include "support/tarofakesystemctl.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLocalSocket>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts with a slash because it is appended directly to a root path; settings.ini, the lock file
// and the run folder lie below it.
const char kDataSubfolder[] = "/Olva/Plume Server";

int freePort()
{
    return TaroTest::freePort();
}

// "uid:gid" of a file or folder, the link itself for a link; empty when it can't be read.
QString ownerOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    // The ids stay numeric, so the result needs no account names: root's file in group 65534 gives
    // "0:65534", the form used in the data rows.
    return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
}

// Records of `logger` without their time field.
QByteArrayList recordsOf(const TaroCoreLogger &logger)
{
    QList<QByteArray> records;
    logger.readLines(0, -1, records);
    QByteArrayList out;
    for (const QByteArray &record : records) {
        QList<QByteArray> fields = record.split('\t');
        // Field 1 is the time, which differs from run to run. What stays reads level, source,
        // text, as in "I\ttest\tbefore the daemon". A record needs at least one tab, since
        // removeAt(1) requires that index to exist.
        fields.removeAt(1);
        out << fields.join('\t');
    }
    return out;
}

QString serviceName()
{
    // Taken from the configuration, so the expected texts follow a change of the name there.
    return TaroConfig::option("daemon.name");
}

QString unitName()
{
    return TaroServiceManager::unitName(serviceName());
}

// Sends one call over a peer address with the D-Bus tool, as root or as the account nobody
// (with its own groups); true when a reply came back.
bool peerCall(const QString &address, bool asNobody, const QStringList &call)
{
    QProcess tool;
    QStringList arguments;
    // For nobody the program is setpriv, so its options come first and dbus-send follows as the
    // command it runs. --init-groups replaces the caller's supplementary groups with those of the
    // account; with root's groups kept, the check of group membership would prove nothing.
    if (asNobody)
        arguments << QStringLiteral("--reuid=65534") << QStringLiteral("--regid=65534")
                  << QStringLiteral("--init-groups") << QStringLiteral("dbus-send");
    arguments << QStringLiteral("--peer=") + address << QStringLiteral("--print-reply") << call;
    tool.start(asNobody ? QStringLiteral("setpriv") : QStringLiteral("dbus-send"), arguments);
    // A tool that can't be started, takes longer than 20 seconds, crashes or exits with an error
    // counts as no reply, so a false result doesn't tell a refusal from a missing tool. The test
    // therefore also makes a call that has to succeed.
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit
        && tool.exitCode() == 0;
}

// The daemon program run on its own data root, with a recording systemctl and unit folder, no
// router mapping and a PIN service on loopback that refuses connections.
class DaemonRun
{
public:
    explicit DaemonRun(const QString &root)
        : m_root(root)
        , m_fake(root)
    {
        m_units = root + QStringLiteral("/units");
        QDir().mkpath(m_units);
        // The child gets a changed copy of the environment; the variables of the test process
        // itself stay as they are.
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QString::fromLatin1(kDataRootVariable), root);
        m_env.insert(QString::fromLatin1(TaroServiceManager::kUnitFolderVariable), m_units);
        m_env.insert(QString::fromLatin1(TaroServiceManager::kSystemctlVariable), m_fake.program());
        m_env.insert(QStringLiteral("PLUME_PIN_URL"),
            QStringLiteral("http://127.0.0.1:%1/").arg(freePort()));
        // No public-address probe leaves the machine, even when the test runs outside CTest.
        m_env.insert(QStringLiteral("PLUME_IP_ECHO"), QStringLiteral("127.0.0.1:1"));
        // systemd sets this variable for the processes it starts. If the tests run inside a unit,
        // the daemon would inherit it and take itself for a service;
        // runsUnderServiceManagerAndStopsOnSigterm() sets it on purpose.
        m_env.remove(QStringLiteral("INVOCATION_ID"));
        // The daemon chooses its own headless platform.
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_process.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
    }

    ~DaemonRun()
    {
        // What the daemon said, for a failure that the test's own words don't explain.
        if (QTest::currentTestFailed()) {
            // Reading drains the channels, so this shows what the test has not read itself, cut to
            // the last 3000 bytes of each.
            qWarning().noquote() << "daemon output:"
                                 << m_process.readAllStandardOutput().right(3000)
                                 << m_process.readAllStandardError().right(3000);
            QFile settings(settingsPath());
            if (settings.open(QIODevice::ReadOnly))
                qWarning().noquote() << "settings file:" << settings.readAll().right(3000);
        }
        // A failed check leaves the test function early with the daemon still running. It is
        // killed here, while its data root still exists: the tests declare the QTemporaryDir
        // before the DaemonRun, so the folder is removed after this destructor.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess &process() { return m_process; }
    QString folder() const { return m_root + QLatin1String(kDataSubfolder); }
    QString settingsPath() const { return folder() + QStringLiteral("/settings.ini"); }
    QString unitFile() const { return m_units + QLatin1Char('/') + unitName(); }
    // Has an effect only before start(), which hands the environment to the process.
    void setEnvironment(const QString &name, const QString &value) { m_env.insert(name, value); }

    // A missing key has to come back as an invalid variant: isServing() and the checks that a run
    // left server/as.service unset rest on that.
    QVariant setting(const QString &key) const { return TaroTest::settingOf(settingsPath(), key); }

    void setSetting(const QString &key, const QVariant &value)
    {
        QDir().mkpath(folder());
        // QSettings writes its changes out at the latest when it is destroyed, so the value is in
        // the file once this method returns and a following start() finds it. The INI format keeps
        // text: a stored true is read back by another process as "true".
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    // A port of its own and nothing sent to a router.
    int prepareServing()
    {
        // The port is returned as well as stored, so a test can compare it with what the daemon
        // says or connect to it.
        const int port = freePort();
        setSetting(QStringLiteral("server/port"), port);
        setSetting(QStringLiteral("server/use.auto.map"), false);
        return port;
    }

    void setFakeState(const QString &name, const QByteArray &content)
    {
        m_fake.setState(name, content);
    }

    QStringList calls() const { return m_fake.calls(); }

    // A later run over the same root clears the record first, so that the calls it compares are
    // its own.
    void clearCalls() { m_fake.clearCalls(); }

    bool start(const QStringList &arguments)
    {
        // The daemon multicasts: never next to a real network.
        const QString refusal = TaroTestLan::refusalToServe();
        if (!refusal.isEmpty()) {
            qWarning("%s", qPrintable(refusal));
            return false;
        }
        m_process.setProcessEnvironment(m_env);
        m_process.setArguments(arguments);
        m_process.start();
        // True means that the program was launched, not that it serves yet; waitServing() is for
        // that.
        return m_process.waitForStarted(10000);
    }

    // The first start has published the control address: the daemon runs.
    bool isServing() const { return setting(QStringLiteral("server/dbus")).isValid(); }

    // Waits by the clock for isServing(), or for the daemon to end. QTRY counts its steps
    // instead: on a loaded machine a long wait of its outlasts the test function's watchdog,
    // which then ends the test without the daemon's output.
    bool waitServing(int timeout)
    {
        (void)QTest::qWaitFor(
            [this] { return isServing() || m_process.state() == QProcess::NotRunning; }, timeout);
        // The result of the wait is not used because it is also true when the daemon ended early.
        // On a root where a daemon has served before, the old address is still stored and this
        // returns true at once; such a test has to compare addresses, as
        // crashedInstanceDoesNotBlockTheNext() does.
        return isServing();
    }

    // QProcess returns false here when it has already noticed the end of the process. A test that
    // handles events before this call has to look at state() first, as
    // endsCleanlyWhilePeersArrive() does.
    bool finish(int timeout = 60000) { return m_process.waitForFinished(timeout); }

private:
    QString m_root;
    QString m_units;
    TaroFakeSystemctl m_fake;
    QProcessEnvironment m_env;
    QProcess m_process;
};

// The recorded form of one systemctl run with these arguments, for comparison with
// DaemonRun::calls().
QString call(const QStringList &arguments)
{
    return TaroFakeSystemctl::call(arguments);
}

} // namespace

// A first start builds the font cache before it serves: slow on a busy machine.
const int kServingWait = 180000;

// Qt Test runs the slots in the order of declaration, calls init() before each test function and
// each of its data rows, and takes the rows from the slot of the same name ending in _data. The
// tests that build a TaroDaemon share one settings store within the process; those that run the
// program have a temporary root each.
class TestDaemon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void firstStartSetsUpOnce();
    void keepsStoredSettingsAndListensOnStoredPort();
    void registersCommandHandlers();
    void stopDuringListeningStartStopsServer();
    void answersSwitches_data();
    void answersSwitches();
    void installsAndRemovesUnit();
    void installHandsSystemFolderOver_data();
    void installHandsSystemFolderOver();
    void sendsCommandsOnlyInRange();
    void commandLineChoosesWhatRuns_data();
    void commandLineChoosesWhatRuns();
    void runsUnderServiceManagerAndStopsOnSigterm();
    void secondInstanceExitsAndFirstEndsOnSignal_data();
    void secondInstanceExitsAndFirstEndsOnSignal();
    void consoleSaysDataFolderAndPortFirst();
    void consoleEndsSayingPortIsTaken();
    void crashedInstanceDoesNotBlockTheNext();
    void endsCleanlyWhilePeersArrive();
    void servesControlAndIndexUntilQuit();
    void admitsControlPeersOfOwnAccountRootAndFolderGroup();
};

void TestDaemon::initTestCase()
{
    // The media engine measures the processor clock at start-up; no need to wait a second here.
    setCpuClockWait([](int) { QThread::msleep(10); });
    // This is for the daemons built inside the test process. A child started through DaemonRun
    // gets a value of its own.
    qputenv("PLUME_PIN_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(freePort()));
}

void TestDaemon::init()
{
    // Without this, a port or uuid stored by one test would be taken by the next daemon as the
    // user's choice, and the check of first-start values would fail.
    TaroSettings().clear();
}

void TestDaemon::firstStartSetsUpOnce()
{
    // Collects what is logged before the daemon has its own log. startServer() has to move these
    // records to the front of the new log: further down they are expected there first, and `early`
    // is expected to be empty.
    TaroCoreLogger early;
    taroLog("test", TaroLogInfo, QStringLiteral("before the daemon"));
    // Like the arguments main() gets, the vector is writable and ends with a null pointer. Being
    // declared before the daemon, it also outlives it.
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, &early);
    QCOMPARE(daemon.serviceName(), serviceName());
    QCOMPARE(daemon.serviceDescription(), TaroConfig::option("daemon.desc"));
    QCOMPARE(daemon.startupType(), QtServiceBase::AutoStartup);
    QCOMPARE(daemon.serviceOptions(),
        (QStringList { "non-interative", "failure-reset=7200", "failure-restart=60" }));
    // Constructing the daemon opens neither log nor server; both come into being in startServer().
    QVERIFY(!daemon.isStarted());
    QVERIFY(!daemon.log());
    QVERIFY(!daemon.server());

    daemon.startServer();
    QVERIFY(daemon.isStarted());
    TaroDaemonLogger *log = daemon.log();
    QVERIFY(log);
    // QCOMPARE needs both sides to have the same type, hence the cast to the base class.
    QCOMPARE(activeLogger(), static_cast<TaroLogger *>(log));
    // Log and server are children of the daemon, so Qt deletes them with it and nobody else may
    // delete them.
    QCOMPARE(log->parent(), &daemon);
    QCOMPARE(daemon.server()->parent(), &daemon);
    QCOMPARE(daemon.server()->serverVersion(), TaroConfig::appVersionText(false));

    const QByteArrayList records = recordsOf(*log);
    QCOMPARE(records.first(), QByteArray("I\ttest\tbefore the daemon"));
    // The place of this record is not fixed, so it is looked for anywhere in the log; on failure
    // the whole log is printed.
    QVERIFY2(records.contains(
                 "I\tdaemon\tserver daemon version v" + TaroConfig::appVersionText(true).toUtf8()),
        records.join('\n').constData());
    // Starts at -1 so that a 0 afterwards proves that logInfo() filled it in.
    int earlyRows = -1;
    early.logInfo(&earlyRows);
    QCOMPARE(earlyRows, 0);

    TaroSettings settings;
    // init() emptied the store, so these values were written by startServer() itself and not just
    // assumed by it.
    QCOMPARE(settings.value(QStringLiteral("server/port")), QVariant(8888));
    QCOMPARE(settings.value(QStringLiteral("server/awake.policy")), QVariant(0));
    QCOMPARE(settings.value(QStringLiteral("server/use.auto.map")), QVariant(true));
    QCOMPARE(settings.value(QStringLiteral("server/use.pin")), QVariant(true));
    const QString uuid = settings.value(QStringLiteral("server/uuid")).toString();
    QVERIFY2(uuid.startsWith(QStringLiteral("uuid:")), qPrintable(uuid));
    // The generated id has to be the same in the store and in the running server; if they
    // differed, the server would have another identity after its next start.
    QCOMPARE(daemon.server()->serverUuid(), uuid);
    QVERIFY(settings.value(QStringLiteral("server/dbus")).toString().startsWith("unix:path="));
    // Stopped before anything answered: no router or PIN service is asked.
    daemon.stopServer();
    // The listener closes while events are handled, not within stopServer(), so the check is
    // repeated for a while.
    QTRY_VERIFY(!daemon.server()->isListening());
}

void TestDaemon::keepsStoredSettingsAndListensOnStoredPort()
{
    const int port = freePort();
    {
        // The inner scope ends the settings object before the daemon is built, so the values are
        // stored by the time it looks for them.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), port);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/uuid"), QStringLiteral("uuid:kept"));
    }
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, nullptr);
    daemon.startServer();
    // startServer() returns before the port is open; the port is read after listening has begun.
    QTRY_VERIFY(daemon.server()->isListening());
    QCOMPARE(daemon.server()->serverPort(), port);
    QCOMPARE(daemon.server()->serverUuid(), QStringLiteral("uuid:kept"));
    TaroSettings settings;
    QCOMPARE(settings.value(QStringLiteral("server/port")).toInt(), port);
    QCOMPARE(settings.value(QStringLiteral("server/use.pin")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("server/use.auto.map")).toBool(), false);
    // This key was not stored above, so it is filled with its first-start value while the four
    // stored ones stay untouched: missing keys are completed one by one, not as a set.
    QCOMPARE(settings.value(QStringLiteral("server/awake.policy")), QVariant(0));
    QCOMPARE(settings.value(QStringLiteral("server/uuid")).toString(), QStringLiteral("uuid:kept"));
}

void TestDaemon::registersCommandHandlers()
{
    // A free port instead of the standard one, which another program on the machine may hold.
    TaroSettings().setValue(QStringLiteral("server/port"), freePort());
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, nullptr);
    daemon.startServer();
    TaroStreamServer *server = daemon.server();
    const QStringList paths { "/proc/hello", "/proc/auth", "/proc/list", "/proc/search",
        "/proc/info", "/proc/video", "/proc/audio", "/proc/image", "/proc/play" };
    for (const QString &path : paths) {
        // The request names a protocol with its version, "HTTP/1.1", while the handler found is
        // registered under the plain "HTTP".
        const QSharedPointer<TaroNetHandler> handler
            = server->matchHandler(QStringLiteral("HTTP/1.1"), path);
        QVERIFY2(handler, qPrintable(path));
        // The pattern has to equal the path. A broader pattern that happens to match would
        // otherwise hide a handler that was not registered.
        QCOMPARE(handler->pathPattern().pattern(), path);
        QCOMPARE(handler->protocol(), QStringLiteral("HTTP"));
    }
    const auto play = server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/proc/play"))
                          .dynamicCast<TaroProcPlay>();
    QVERIFY(play);
    // Compares addresses: play has to hand video requests to the very object registered for
    // /proc/video, not to a second one with a state of its own.
    QCOMPARE(play->videoHandler().data(),
        server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/proc/video")).data());
    QVERIFY(play->audioHandler() && play->imageHandler());
    const auto list = server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/proc/list"))
                          .dynamicCast<TaroProcList>();
    QVERIFY(list);
    // The listing has to work on the daemon's own registry; with another one it would not show the
    // files the daemon knows.
    QCOMPARE(list->fileRegistry(), daemon.fileRegistry());
    QVERIFY(list->metadataRegistry());
    daemon.stopServer();
}

void TestDaemon::stopDuringListeningStartStopsServer()
{
    TaroSettings().setValue(QStringLiteral("server/port"), freePort());
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, nullptr);
    daemon.startServer();
    // No events are handled between the two calls, so the stop comes while the start of listening
    // is still under way. The daemon counts as stopped at once, although the server may yet report
    // its start.
    daemon.stopServer();
    QVERIFY(!daemon.isStarted());
    QSignalSpy started(daemon.server(), &TaroNetServer::serverStarted);
    // wait() answers for a signal that arrives during the wait; the count covers one that came
    // between building the spy and waiting.
    QVERIFY(started.wait(10000) || started.count() == 1);
    QTRY_VERIFY(!daemon.server()->isListening());
    // Asked again after the late serverStarted signal, which must not turn the stopped daemon back
    // into a started one.
    QVERIFY(!daemon.isStarted());
}

void TestDaemon::answersSwitches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("exitCode");

    const QString name = serviceName();
    const QString program = QStringLiteral(PLUME_DAEMON_PATH);
    // Compared as a whole, so each tab and the blanks after -h(elp) count. %1 becomes the path by
    // which the program was started.
    const QString help = QStringLiteral(
        "\n%1 -[i|u|e|s|v|h]\n"
        "\t-i(nstall) [account] [password]\t: Install the service, optionally using given "
        "account and password\n"
        "\t-u(ninstall)\t: Uninstall the service.\n"
        "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
        "\t-t(erminate)\t: Stop the service.\n"
        "\t-c(ommand) num\t: Send command code num to the service.\n"
        "\t-v(ersion)\t: Print version and status information.\n"
        "\t-h(elp)   \t: Show this help\n"
        "\tNo arguments\t: Start the service.\n")
                             .arg(program);
    const QString version = QStringLiteral("The service\n\t%1\n\t%2\n\nis not installed and not "
                                           "running\n\n")
                                .arg(name, program);
    QTest::newRow("-h") << QStringList { "-h" } << help << QString() << 0;
    QTest::newRow("-version") << QStringList { "-version" } << version << QString() << 0;
    // Nothing to uninstall is a message on the error channel but no failure: the exit code stays
    // 0.
    QTest::newRow("-uninstall not installed")
        << QStringList { "-uninstall" } << QString()
        << QStringLiteral("The service %1 is not installed\n").arg(name) << 0;
    QTest::newRow("-resume") << QStringList { "-resume" } << QString() << QString() << 0;
}

void TestDaemon::answersSwitches()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, exitCode);
    QTemporaryDir root;
    DaemonRun run(root.path());
    QVERIFY(run.start(arguments));
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardOutput()), out);
    const QString errors = QString::fromLocal8Bit(run.process().readAllStandardError());
    // Compares the end, because other output may come before the expected message. A row without
    // an expected message puts no demand on this channel.
    QVERIFY2(errors.endsWith(err), qPrintable(errors));
    QCOMPARE(run.process().exitCode(), exitCode);
    // None of them starts the server.
    QVERIFY(!run.isServing());
}

void TestDaemon::installsAndRemovesUnit()
{
    // One root serves all five runs below. Each block is a new start of the program and builds on
    // the unit file and settings the former ones left, so their order matters.
    QTemporaryDir root;
    const QString name = serviceName();
    const QString unit = unitName();
    {
        DaemonRun run(root.path());
        QVERIFY(run.start({ QStringLiteral("-i") }));
        QVERIFY(run.finish());
        // The path is the canonical one: links on the way to the program are resolved before it is
        // named as the installed program.
        QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardOutput()),
            QStringLiteral("The service %1 has been installed under: %2\n")
                .arg(name, QFileInfo(QStringLiteral(PLUME_DAEMON_PATH)).canonicalFilePath()));
        QCOMPARE(run.process().exitCode(), 0);
        QCOMPARE(
            run.setting(QStringLiteral("server/as.service")).toString(), QStringLiteral("true"));
        QFile file(run.unitFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(QStringLiteral("Description=") + TaroConfig::option("daemon.desc")),
            qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Restart=on-failure")));
        QVERIFY(text.contains(QStringLiteral("WantedBy=")));
        // The whole record is compared, so the order counts: systemd has to reread its unit files
        // before the new unit is enabled. The "--" ends the options, so a unit name can't be taken
        // for one.
        QCOMPARE(run.calls(),
            (QStringList { call({ "daemon-reload" }), call({ "enable", "--", unit }) }));
    }
    {
        DaemonRun again(root.path());
        again.clearCalls();
        QVERIFY(again.start({ QStringLiteral("-install") }));
        QVERIFY(again.finish());
        QCOMPARE(QString::fromLocal8Bit(again.process().readAllStandardError()),
            QStringLiteral("The service %1 is already installed\n").arg(name));
        QCOMPARE(again.process().exitCode(), 0);
        // A second install changes nothing: a message, exit code 0 and no call to systemctl.
        QCOMPARE(again.calls(), QStringList());
    }
    {
        DaemonRun version(root.path());
        QVERIFY(version.start({ QStringLiteral("-v") }));
        QVERIFY(version.finish());
        // Checks the end of the text, since the service name and the program path come before it.
        QVERIFY(
            version.process().readAllStandardOutput().endsWith("is installed and not running\n\n"));
    }
    {
        DaemonRun terminate(root.path());
        terminate.clearCalls();
        // Lets the fake systemctl report a running service; no daemon is actually started for this
        // step.
        terminate.setFakeState(QStringLiteral("active"), "active\n");
        QVERIFY(terminate.start({ QStringLiteral("-t") }));
        QVERIFY(terminate.finish());
        QCOMPARE(terminate.process().exitCode(), 0);
        // With --no-block systemctl queues the stop and returns without waiting for the service to
        // end. Other queries may be made as well, so the record is searched, not compared as a
        // whole.
        QVERIFY2(terminate.calls().contains(call({ "stop", "--no-block", "--", unit })),
            qPrintable(terminate.calls().join(' ')));
    }
    {
        DaemonRun remove(root.path());
        remove.clearCalls();
        QVERIFY(remove.start({ QStringLiteral("-uninstall") }));
        QVERIFY(remove.finish());
        QCOMPARE(QString::fromLocal8Bit(remove.process().readAllStandardOutput()),
            QStringLiteral("The service %1 has been uninstalled.\n").arg(name));
        QCOMPARE(remove.process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(remove.unitFile()));
        QVERIFY(remove.calls().contains(call({ "disable", "--", unit })));
    }
}

// The expected owner joins two sources: the user id of the account the service is to run as, root
// when none or LocalSystem is given, and the group id of the user who asked. So "-i daemon" asked
// by uid 2 gives "1:2": daemon owns the folder and the group of bin can reach it.
void TestDaemon::installHandsSystemFolderOver_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("askingUid");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("warning");

    // Accounts every Debian system has: daemon 1:1, bin 2:2, nobody 65534:65534.
    QTest::newRow("system account asked by root") << QStringList { "-install" } << "0"
                                                  << "0:0"
                                                  << "";
    QTest::newRow("system account asked by a user")
        << QStringList { "-install", "LocalSystem" } << "65534"
        << "0:65534"
        << "";
    QTest::newRow("service account asked by a user") << QStringList { "-i", "daemon" } << "2"
                                                     << "1:2"
                                                     << "";
    QTest::newRow("no asking user: root's group stays") << QStringList { "-install", "bin" } << ""
                                                        << "2:0"
                                                        << "";
    // The uid must belong to no account on the machine. The group then stays 0 and a warning tells
    // why, but the install still succeeds.
    QTest::newRow("asking uid unknown: root's group stays")
        << QStringList { "-install", "root" } << "54321"
        << "0:0"
        << "W daemon: data folder kept in its group : no account of uid 54321";
}

void TestDaemon::installHandsSystemFolderOver()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, askingUid);
    QFETCH(QString, owner);
    QFETCH(QString, warning);

    // Has to run as root: the folders the test makes itself are expected to be 0:0, and giving
    // files to another account needs that right.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString system = root.filePath(QStringLiteral("system"));
    // What else the organisation folder holds is not the service's.
    const QString other = system + QStringLiteral("/Olva/Other Product");
    QVERIFY(QDir().mkpath(other));
    DaemonRun run(root.path());
    // As pkexec runs it: no data root of the caller, the system folder (moved for the test).
    run.setEnvironment(QString::fromLatin1(kDataRootVariable), QString());
    run.setEnvironment(QString::fromLatin1(kSystemDataRootVariable), system);
    // pkexec sets this variable to the uid of the user who called it; the program itself then runs
    // as root and could not tell otherwise who asked.
    run.setEnvironment(QStringLiteral("PKEXEC_UID"), askingUid);
    QVERIFY(run.start(arguments));
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(run.process().readAllStandardError());
    if (warning.isEmpty())
        QVERIFY2(!errors.contains(QStringLiteral("data folder kept")), qPrintable(errors));
    else
        QVERIFY2(errors.contains(warning), qPrintable(errors));

    const QString folder = system + QLatin1String(kDataSubfolder);
    QVERIFY(QFileInfo::exists(run.unitFile()));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/settings.ini")));
    // The organisation folder is handed over itself, together with the service's folder and
    // settings file, but neither its other content nor the root above it, as the next two checks
    // show.
    for (const QString &path :
        { folder, folder + QStringLiteral("/settings.ini"), system + QStringLiteral("/Olva") })
        QCOMPARE(ownerOf(path), owner);
    QCOMPARE(ownerOf(other), QStringLiteral("0:0"));
    QCOMPARE(ownerOf(system), QStringLiteral("0:0"));
    // Still closed to everybody else.
    struct stat info;
    QVERIFY(::stat(QFile::encodeName(folder).constData(), &info) == 0);
    // 02770 is full access for owner and group, none for others, plus the set-group-ID bit, by
    // which new files in the folder take its group instead of their creator's. The mask drops the
    // file type bits that st_mode also carries.
    QCOMPARE(int(info.st_mode & 07777), 02770);
    // The data folder of the install is the system one, not one under the caller's root.
    QVERIFY(!QFileInfo::exists(root.path() + QLatin1String(kDataSubfolder)));
}

void TestDaemon::sendsCommandsOnlyInRange()
{
    QTemporaryDir root;
    const QString unit = unitName();
    // The query for the main process id is the trace of a command being sent: sending needs that
    // id, so its presence or absence in the record tells whether a command went out.
    const QString showPid = call({ "show", "--property=MainPID", "--value", "--", unit });
    DaemonRun noNumber(root.path());
    noNumber.setFakeState(QStringLiteral("active"), "active\n");
    // The number is left out on purpose; a missing one counts as 0, which is a valid code.
    QVERIFY(noNumber.start({ QStringLiteral("-c") }));
    QVERIFY(noNumber.finish());
    QCOMPARE(noNumber.process().exitCode(), 0);
    // Command 0 goes to the running service's main process.
    QVERIFY2(noNumber.calls().contains(showPid), qPrintable(noNumber.calls().join(' ')));

    noNumber.clearCalls();
    DaemonRun outOfRange(root.path());
    // 200 is outside the accepted range. The program ends with 0 all the same, so the exit code
    // can't show the refusal, only the missing query can.
    QVERIFY(outOfRange.start({ QStringLiteral("-command"), QStringLiteral("200") }));
    QVERIFY(outOfRange.finish());
    QCOMPARE(outOfRange.process().exitCode(), 0);
    QVERIFY2(!outOfRange.calls().contains(showPid), qPrintable(outOfRange.calls().join(' ')));
}

void TestDaemon::commandLineChoosesWhatRuns_data()
{
    // An invalid variant stands for a key that is not stored, before or after the run.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVariant>("asServiceBefore");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QVariant>("asServiceAfter");
    QTest::addColumn<QStringList>("calls");

    const QString unit = unitName();
    QTest::newRow("-setup only sets up the media engine")
        << QStringList { "-setup" } << QVariant() << 0 << QVariant() << QStringList();
    // Switches are told apart by case. An argument that is not known as a switch leads to the same
    // start request as in the next row.
    QTest::newRow("-I is not -i: the service manager is asked to start the service")
        << QStringList { "-I" } << QVariant() << 0 << QVariant()
        << QStringList { call({ "start", "--", unit }) };
    // Stored as a boolean, expected as text, because the value is read back from the INI file.
    QTest::newRow("no argument in service mode starts the installed service")
        << QStringList() << QVariant(true) << 0 << QVariant(QStringLiteral("true"))
        << QStringList { call({ "start", "--", unit }) };
}

void TestDaemon::commandLineChoosesWhatRuns()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVariant, asServiceBefore);
    QFETCH(int, exitCode);
    QFETCH(QVariant, asServiceAfter);
    QFETCH(QStringList, calls);

    QTemporaryDir root;
    DaemonRun run(root.path());
    // Rows without a value leave the key out altogether; writing an invalid one would test
    // something other than a fresh data folder.
    if (asServiceBefore.isValid())
        run.setSetting(QStringLiteral("server/as.service"), asServiceBefore);
    QVERIFY(run.start(arguments));
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), exitCode);
    QCOMPARE(run.setting(QStringLiteral("server/as.service")), asServiceAfter);
    QVERIFY(!run.isServing());
    QCOMPARE(run.calls(), calls);
}

void TestDaemon::runsUnderServiceManagerAndStopsOnSigterm()
{
    QTemporaryDir root;
    DaemonRun run(root.path());
    run.prepareServing();
    run.setSetting(QStringLiteral("server/as.service"), true);
    // This is what sets the run apart from the last row of commandLineChoosesWhatRuns(): same
    // setting, no argument, but started by the service manager, so the daemon has to serve and not
    // ask for a start.
    run.setEnvironment(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123456789abcdef"));
    QVERIFY(run.start(QStringList()));
    QVERIFY(run.waitServing(kServingWait));
    // An empty record shows that the daemon did not ask systemctl to start the unit it already
    // runs as.
    QCOMPARE(run.calls(), QStringList());
    QVERIFY(::kill(pid_t(run.process().processId()), SIGTERM) == 0);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);
    // The lock file is gone after an orderly end; a killed daemon leaves it behind, see
    // crashedInstanceDoesNotBlockTheNext().
    QVERIFY(!QFileInfo::exists(run.folder() + QStringLiteral("/PlumeDaemon.lock")));
}

void TestDaemon::secondInstanceExitsAndFirstEndsOnSignal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("-exec, SIGTERM") << QStringList { "-exec" } << int(SIGTERM);
    // Without the service setting, no argument means the same as -exec. The two rows also cover
    // both signals that have to end the daemon in an orderly way.
    QTest::newRow("no argument runs in the foreground, SIGINT") << QStringList() << int(SIGINT);
}

void TestDaemon::secondInstanceExitsAndFirstEndsOnSignal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signalNumber);
    QTemporaryDir root;
    DaemonRun first(root.path());
    first.prepareServing();
    QVERIFY(first.start(arguments));
    QVERIFY(first.waitServing(kServingWait));
    // Running in the foreground must not store the service setting, or the next start without
    // arguments would go to systemctl.
    QCOMPARE(first.setting(QStringLiteral("server/as.service")), QVariant());

    // Same root, so the same data folder and lock. The second program has to give way with a
    // message and exit code 0 and leave the first one running.
    DaemonRun second(root.path());
    QVERIFY(second.start(arguments));
    QVERIFY(second.finish());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    QVERIFY(second.process().readAllStandardError().contains(
        " is already running for the data folder "));
    QCOMPARE(first.process().state(), QProcess::Running);

    QVERIFY(::kill(pid_t(first.process().processId()), signalNumber) == 0);
    QVERIFY(first.finish());
    QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.process().exitCode(), 0);
    QVERIFY(!QFileInfo::exists(first.folder() + QStringLiteral("/PlumeDaemon.lock")));
}

void TestDaemon::consoleSaysDataFolderAndPortFirst()
{
    QTemporaryDir root;
    DaemonRun run(root.path());
    const int port = run.prepareServing();
    QVERIFY(run.start({ QStringLiteral("-exec") }));
    QVERIFY(run.waitServing(kServingWait));
    QByteArray said;
    // The output arrives in pieces and reading drains it, so each try adds to what came before.
    // Three line ends guarantee that the lines at 0, 1 and 2 are complete.
    QTRY_VERIFY((said += run.process().readAllStandardOutput()).count('\n') >= 3);
    const QStringList lines = QString::fromLocal8Bit(said).split(QLatin1Char('\n'));
    QVERIFY(lines.at(0).startsWith(serviceName() + QLatin1Char(' ')));
    QCOMPARE(lines.at(1), QStringLiteral("Data folder: ") + run.folder());
    QCOMPARE(lines.at(2), QStringLiteral("Port: %1").arg(port));

    QVERIFY(::kill(pid_t(run.process().processId()), SIGTERM) == 0);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitCode(), 0);
}

void TestDaemon::consoleEndsSayingPortIsTaken()
{
    QTemporaryDir root;
    DaemonRun run(root.path());
    run.prepareServing();
    QTcpServer holder; // takes the daemon's port first, on every address as the daemon asks
    // Port 0 lets the system choose a free port, which the holder then keeps for the whole test.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    // Replaces the free port stored by prepareServing(); its setting against router mapping stays.
    run.setSetting(QStringLiteral("server/port"), holder.serverPort());
    QVERIFY(run.start({ QStringLiteral("-exec") }));
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    // A taken port ends the program in the normal way but with a code of its own, so a caller can
    // tell it from a wanted end, which gives 0.
    QCOMPARE(run.process().exitCode(), 2);
    // The log's errors reach the console too.
    const QString said = QString::fromLocal8Bit(run.process().readAllStandardError());
    QVERIFY2(said.contains(
                 QStringLiteral("E daemon: can't listen on port %1 : ").arg(holder.serverPort())),
        qPrintable(said));
    // The failed start has to give the lock back as well, or the folder would look occupied.
    QVERIFY(!QFileInfo::exists(run.folder() + QStringLiteral("/PlumeDaemon.lock")));
}

void TestDaemon::crashedInstanceDoesNotBlockTheNext()
{
    QTemporaryDir root;
    DaemonRun crashed(root.path());
    crashed.prepareServing();
    QVERIFY(crashed.start({ QStringLiteral("-exec") }));
    QVERIFY(crashed.waitServing(kServingWait));
    const QString lockPath = crashed.folder() + QStringLiteral("/PlumeDaemon.lock");
    QVERIFY(QFileInfo::exists(lockPath));
    // SIGKILL can't be caught, so the daemon has no chance to remove its lock, control socket or
    // stored address. That is the state the next start has to cope with.
    crashed.process().kill();
    QVERIFY(crashed.finish());

    DaemonRun next(root.path());
    QVERIFY(next.start({ QStringLiteral("-exec") }));
    // Used for reading who holds the lock; the test never locks it itself.
    QLockFile lock(lockPath);
    const auto holder = [&lock] {
        qint64 pid = 0;
        QString host;
        QString app;
        // An unreadable or absent lock file gives 0, which matches no process id, so the
        // comparison below goes on trying while the lock changes hands.
        return lock.getLockInfo(&pid, &host, &app) ? pid : 0;
    };
    // waitServing() would return at once here because of the address left in the settings, so the
    // lock holder's process id shows when the new daemon has taken over.
    QTRY_COMPARE_WITH_TIMEOUT(holder(), next.process().processId(), 60000);
    // The control socket left by the crash is replaced, under an address of its own: the
    // crashed one's (still in the settings until the next daemon writes its own) names another
    // server, and a connection made with it is dropped once authentication compares the two.
    const QString crashedAddress = crashed.setting(QStringLiteral("server/dbus")).toString();
    QString address;
    QVERIFY(QTest::qWaitFor(
        [&] {
            address = next.setting(QStringLiteral("server/dbus")).toString();
            return !address.isEmpty() && address != crashedAddress;
        },
        30000));
    QDBusConnection peer = QDBusConnection::connectToPeer(address, QStringLiteral("next"));
    QVERIFY2(peer.isConnected(), qPrintable(peer.lastError().message()));
    // The service name is empty because a peer connection has no bus on which names could be
    // registered.
    QDBusMessage getLog = QDBusMessage::createMethodCall(QString(), QStringLiteral("/log"),
        QStringLiteral("taro.ServerLog"), QStringLiteral("getLog"));
    // The types count as much as the values: 0u is sent as an unsigned and -1 as a signed 32-bit
    // number.
    getLog.setArguments({ 0u, -1 });
    const QDBusMessage reply = peer.call(getLog);
    // The reply is the real proof. isConnected() may hold before authentication is over, while an
    // answer comes only through an accepted connection.
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    // Qt keeps a named connection until it is given up by that name; it is closed here before the
    // daemon is asked to end.
    QDBusConnection::disconnectFromPeer(QStringLiteral("next"));
    QVERIFY(::kill(pid_t(next.process().processId()), SIGTERM) == 0);
    QVERIFY(next.finish());
    QVERIFY2(next.process().exitCode() == 0, next.process().readAllStandardError().right(4000));
}

void TestDaemon::endsCleanlyWhilePeersArrive()
{
    QTemporaryDir root;
    DaemonRun run(root.path());
    run.prepareServing();
    QVERIFY(run.start({ QStringLiteral("-exec") }));
    QVERIFY(run.waitServing(kServingWait));
    const QString address = run.setting(QStringLiteral("server/dbus")).toString();
    // Takes the path up to the first comma, where further parts of the address such as the guid
    // begin. Special characters are percent-encoded in such an address: "/Olva/Plume%20Server" has
    // to become "/Olva/Plume Server" before a plain local socket can use it.
    const QRegularExpression pathIn(QStringLiteral("^unix:path=([^,]+)"));
    const QRegularExpressionMatch found = pathIn.match(address);
    QVERIFY2(found.hasMatch(), qPrintable(address));
    const QString socketPath = QUrl::fromPercentEncoding(found.captured(1).toUtf8());

    // Peers keep arriving on the control socket while the daemon ends: each one the daemon
    // accepts as its loop ends must be let go with the rest, not crash nor stay held at exit
    // (the sanitizer's leak check turns that into a failing exit code).
    QVERIFY(::kill(pid_t(run.process().processId()), SIGTERM) == 0);
    // The sockets are kept until the test ends. If each were closed at once, the daemon could drop
    // the peer because it left, and its own clean-up would not be tested.
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    const int kMostPeers = 2000; // far more than the daemon's ending takes
    while (run.process().state() != QProcess::NotRunning && int(peers.size()) < kMostPeers) {
        peers.push_back(std::make_unique<QLocalSocket>());
        peers.back()->connectToServer(socketPath);
        // Handles the pending connections and also lets QProcess notice the end of the daemon;
        // without it state() would not change and the loop would run to its limit.
        QCoreApplication::processEvents();
    }
    // The loop may have ended for either reason. When the daemon is known to have ended, finish()
    // would return false, so the state is asked first.
    QVERIFY(run.process().state() == QProcess::NotRunning || run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    const QString said = QString::fromLocal8Bit(run.process().readAllStandardError());
    QVERIFY2(run.process().exitCode() == 0, qPrintable(said.right(600)));
    QVERIFY2(!said.contains(QStringLiteral("Sanitizer")), qPrintable(said.right(600)));
}

void TestDaemon::servesControlAndIndexUntilQuit()
{
    QTemporaryDir root;
    DaemonRun run(root.path());
    const int port = run.prepareServing();
    QVERIFY(run.start(QStringList { QStringLiteral("-exec") }));
    QVERIFY(run.waitServing(kServingWait));
    const QString address = run.setting(QStringLiteral("server/dbus")).toString();
    QVERIFY2(address.startsWith(QStringLiteral("unix:path=")), qPrintable(address));

    // The plain D-Bus tool speaks to the daemon as a peer.
    QProcess tool;
    // One QProcess is used again for each call, which works because the call waits for the former
    // run to end. A failed call gives text without the expected answer, so the caller's search
    // fails.
    const auto send = [&](const QStringList &arguments) {
        tool.start(QStringLiteral("dbus-send"),
            QStringList { QStringLiteral("--peer=") + address, QStringLiteral("--print-reply") }
                + arguments);
        tool.waitForFinished(20000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    };
    // The control address is stored before the server has finished starting, so the question is
    // repeated until the answer is true. The page and the log lines checked below depend on that.
    QTRY_VERIFY_WITH_TIMEOUT(
        send({ "/server", "taro.StreamServer.isStarted" }).contains(QStringLiteral("boolean true")),
        30000);

    QProcess curl;
    curl.start(QStringLiteral("curl"),
        { QStringLiteral("-s"), QStringLiteral("http://127.0.0.1:%1/").arg(port) });
    QVERIFY(curl.waitForFinished(20000));
    const QByteArray page = curl.readAllStandardOutput();
    QVERIFY2(page.contains(TaroConfig::option("dev.model.name").toUtf8() + " ["), page.constData());
    QVERIFY(page.contains(" v" + TaroConfig::appVersionText(false).toUtf8()));

    QDBusConnection peer = QDBusConnection::connectToPeer(address, QStringLiteral("daemon"));
    QVERIFY(peer.isConnected());
    QDBusMessage getLog = QDBusMessage::createMethodCall(QString(), QStringLiteral("/log"),
        QStringLiteral("taro.ServerLog"), QStringLiteral("getLog"));
    getLog.setArguments({ 0u, -1 });
    const QDBusMessage reply = peer.call(getLog);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // The log text is the second value of the reply. If it were missing, value(1) would give an
    // empty array and the checks below would fail instead of reading past the end.
    const QByteArray log = reply.arguments().value(1).toByteArray();
    QVERIFY2(log.contains("\tserver daemon version v" + TaroConfig::appVersionText(true).toUtf8()),
        log.constData());
    QVERIFY(log.contains("\tserver is listening on port: " + QByteArray::number(port)));
    QVERIFY(log.contains("\tserver is started"));
    QDBusConnection::disconnectFromPeer(QStringLiteral("daemon"));

    // Quit works while the server is stopped too.
    QVERIFY(send({ "/server", "taro.StreamServer.stop" }).contains(QStringLiteral("boolean true")));
    // The answer is not checked: the daemon may be gone before it replies. Its end and exit code
    // are the proof.
    send({ "/server", "taro.StreamServer.quit" });
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);
    // An orderly end removes the control socket, so no client finds a path that nobody serves.
    QVERIFY(!QFileInfo::exists(run.folder() + QStringLiteral("/run/control")));
    QSettings settings(run.settingsPath(), QSettings::IniFormat);
    // Neither key was stored by prepareServing(), so both come from the daemon. Read from the file
    // they are text, unlike the typed values firstStartSetsUpOnce() sees inside one process.
    QCOMPARE(settings.value(QStringLiteral("server/awake.policy")), QVariant(QStringLiteral("0")));
    QCOMPARE(settings.value(QStringLiteral("server/use.pin")), QVariant(QStringLiteral("true")));
}

void TestDaemon::admitsControlPeersOfOwnAccountRootAndFolderGroup()
{
    if (::geteuid() != 0)
        QSKIP("Running a peer under another account needs root");
    QTemporaryDir root;
    DaemonRun run(root.path());
    run.prepareServing();
    QVERIFY(run.start(QStringList { QStringLiteral("-exec") }));
    QVERIFY(run.waitServing(kServingWait));
    const QString address = run.setting(QStringLiteral("server/dbus")).toString();
    const auto send = [&](bool asNobody) {
        return peerCall(address, asNobody,
            { QStringLiteral("/server"), QStringLiteral("taro.StreamServer.isStarted") });
    };
    // The peer of the daemon's own account goes first and is retried until the server answers.
    // After that, a refusal to nobody can't be mistaken for a daemon that isn't ready.
    QTRY_VERIFY_WITH_TIMEOUT(send(false), 30000);
    // This refusal may come from the folder permissions alone; the next steps open the folders so
    // that the daemon's own check is what decides.
    QVERIFY(!send(true));

    // Even with the folder opened to everyone, the daemon admits no other account.
    QVERIFY(QFile::setPermissions(run.folder() + QStringLiteral("/run"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther));
    // Execute permission for others lets nobody walk through the folders on the way to the socket;
    // the same is done for the two folders above.
    QVERIFY(QFile::setPermissions(
        run.folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(root.path() + QStringLiteral("/Olva"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(
        root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    QVERIFY(!send(true));
    // Shows that the daemon still answers its own account after the permissions were changed, so
    // the refusal just before was about the account.
    QVERIFY(send(false));

    // Once nobody's own group is the data folder's group, nobody is a member and gets in. The
    // library may end a handshake by its own rule (own account and root only) before the
    // daemon's check is on the connection, more often on a loaded machine: a client retries.
    const QString control = run.folder() + QStringLiteral("/run/control");
    for (const QString &path : { run.folder(), run.folder() + QStringLiteral("/run"), control }) {
        const QByteArray name = QFile::encodeName(path);
        // A user id of -1 leaves the owner as it is; only the group changes, to the one nobody
        // belongs to. The daemon is running meanwhile, so it has to look at the folder's group
        // when a peer arrives, not just at its start.
        QVERIFY(::chown(name.constData(), uid_t(-1), gid_t(65534)) == 0);
        QVERIFY(::chmod(name.constData(), 0770) == 0);
    }
    int admitted = 0;
    // One round makes up to five tries and stops at the first that gets in, adding 1 at most.
    // Twenty rounds thus take between 20 and 100 calls, and a sum of 20 means that no round failed
    // five times in a row.
    for (int i = 0; i < 20; ++i)
        admitted += send(true) || send(true) || send(true) || send(true) || send(true) ? 1 : 0;
    QCOMPARE(admitted, 20);

    QVERIFY(::kill(pid_t(run.process().processId()), SIGTERM) == 0);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitCode(), 0);
}

// The class with Q_OBJECT is declared in this source file, not in a header, so the moc output has
// to be included at its end.
TARO_TEST_MAIN(TestDaemon)
#include "tst_daemon.moc"
