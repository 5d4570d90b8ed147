/*
 * Tests the daemon from inside and from outside. The first tests create a TaroDaemon in this
 * process and look at its logger and at the defaults it stores. The others launch the real program
 * through DaemonRun, each on a temporary data root, and can judge it only by its exit code, error
 * output, settings file and lock file. Settings are cleared before each test, so the in-process
 * tests begin as a first start.
 */
#include "core/taroconfig.h"
#include "core/tarocorelogger.h"
#include "core/tarodaemon.h"
#include "core/tarodaemonlogger.h"
#include "core/tarosettings.h"
#include "platform/taroplatform.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <csignal>

namespace {

// Path below the data root where the program keeps settings.ini and its lock file. It has to agree
// with the program's own choice, or the tests would watch an empty folder.
const char kDataSubfolder[] = "/Olva/Plume Server";

// Records of `logger` without their time field.
QByteArrayList recordsOf(const TaroCoreLogger &logger)
{
    QList<QByteArray> records;
    logger.readLines(0, -1, records);
    QByteArrayList out;
    for (const QByteArray &record : records) {
        QList<QByteArray> fields = record.split('\t');
        // Takes the time out entirely: "I\t12:00:00\ttest\tx" becomes "I\ttest\tx". This relies on
        // records having at least two fields.
        fields.removeAt(1);
        out << fields.join('\t');
    }
    return out;
}

// A daemon program run on its own data root.
class DaemonRun
{
public:
    // Only prepares the process; start() launches it. Two objects with the same root compete for
    // the same data folder, which the instance tests make use of.
    explicit DaemonRun(const QString &root)
        : m_root(root)
    {
        // Starts from the full environment, so the program still finds its libraries and paths,
        // and then changes just what the test needs.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kDataRootVariable), root);
        // The daemon chooses its own headless platform.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_process.setProcessEnvironment(env);
        m_process.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
    }

    // Ends a program that is still running when a test stops early. The tests declare the
    // temporary folder before this object, so the process is gone before its folder is removed.
    ~DaemonRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess &process() { return m_process; }
    QString folder() const { return m_root + QLatin1String(kDataSubfolder); }
    QString settingsPath() const { return folder() + QStringLiteral("/settings.ini"); }

    QVariant setting(const QString &key) const
    {
        // Opened anew for each call, because another process writes the file and callers poll it.
        // A missing key gives an invalid QVariant.
        QSettings settings(settingsPath(), QSettings::IniFormat);
        return settings.value(key);
    }

    void setSetting(const QString &key, const QVariant &value)
    {
        // Called before the program has ever run, so the folder may not exist yet. The value
        // reaches the file at the latest when the local QSettings object is destroyed.
        QDir().mkpath(folder());
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    bool start(const QStringList &arguments)
    {
        m_process.setArguments(arguments);
        m_process.start();
        // True means only that the process exists. It may still be setting itself up or about to
        // exit; use isServing() to wait until it works.
        return m_process.waitForStarted(10000);
    }

    // The first start has written its defaults: the daemon passed the instance check and runs.
    bool isServing() const { return setting(QStringLiteral("server/port")).isValid(); }

    // Tells that the process ended, not how: a crash counts as finished too, so callers check the
    // exit status and code themselves.
    bool finish(int timeout = 60000) { return m_process.waitForFinished(timeout); }

private:
    QString m_root;
    QProcess m_process;
};

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void firstStartSetsUpOnce();
    void keepsStoredSettings();
    void stopsAndStartsWithoutNewSetup();
    void secondInstanceExitsAndFirstEndsOnSignal_data();
    void secondInstanceExitsAndFirstEndsOnSignal();
    void crashedInstanceDoesNotBlockTheNext();
    void commandLineChoosesWhatRuns_data();
    void commandLineChoosesWhatRuns();
};

void TestDaemon::initTestCase()
{
    // The media engine measures the processor clock at start-up; no need to wait a second here.
    setCpuClockWait([](int) { QThread::msleep(10); });
}

void TestDaemon::init()
{
    // Leaves no stored keys behind, so each in-process start has to write its defaults again.
    TaroSettings().clear();
}

void TestDaemon::firstStartSetsUpOnce()
{
    // Becomes the active logger on construction, so the following taroLog call lands here before
    // the daemon has a logger of its own.
    TaroCoreLogger early;
    taroLog("test", TaroLogInfo, QStringLiteral("before the daemon"));
    char program[] = "PlumeDaemon";
    // Shaped like the arguments of main: a writable program name and a closing null pointer.
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, &early);
    // Constructing the daemon neither starts the server nor creates its logger; both happen in
    // startServer().
    QVERIFY(!daemon.isStarted());
    QVERIFY(!daemon.log());

    daemon.startServer();
    QVERIFY(daemon.isStarted());
    TaroDaemonLogger *log = daemon.log();
    QVERIFY(log);
    // The daemon's logger has taken over the active role from the early one, which still exists.
    QCOMPARE(activeLogger(), static_cast<TaroLogger *>(log));
    // As a child of the daemon it is deleted together with it.
    QCOMPARE(log->parent(), &daemon);

    const QByteArrayList records = recordsOf(*log);
    QVERIFY(!records.isEmpty());
    // The early record comes first, ahead of what the daemon logged itself.
    QCOMPARE(records.first(), QByteArray("I\ttest\tbefore the daemon"));
    QVERIFY2(records.contains(
                 "I\tdaemon\tserver daemon version v" + TaroConfig::appVersionText(true).toUtf8()),
        records.join('\n').constData());
    QCOMPARE(log->logInfo(), 0u);
    // The early log handed its records over.
    int earlyRows = -1;
    early.logInfo(&earlyRows);
    // Adopting records leaves the source filled, so an empty early log shows that it was cleared
    // after the hand-over.
    QCOMPARE(earlyRows, 0);

    TaroSettings settings;
    QCOMPARE(settings.value(QStringLiteral("server/port")), QVariant(8888));
    QCOMPARE(settings.value(QStringLiteral("server/awake.policy")), QVariant(0));
    QCOMPARE(settings.value(QStringLiteral("server/use.auto.map")), QVariant(true));
    QCOMPARE(settings.value(QStringLiteral("server/use.pin")), QVariant(true));
}

void TestDaemon::keepsStoredSettings()
{
    {
        // The inner block destroys this object, and so writes its values out, before the daemon
        // reads the settings.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), 9000);
        settings.setValue(QStringLiteral("server/use.pin"), false);
    }
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    // The early logger is optional; null means there is nothing to take over.
    TaroDaemon daemon(1, argv, nullptr);
    daemon.startServer();
    TaroSettings settings;
    QCOMPARE(settings.value(QStringLiteral("server/port")).toInt(), 9000);
    QCOMPARE(settings.value(QStringLiteral("server/use.pin")).toBool(), false);
    // Defaults are filled in key by key: the two stored values survive, while the two missing ones
    // are added beside them.
    QCOMPARE(settings.value(QStringLiteral("server/awake.policy")), QVariant(0));
    QCOMPARE(settings.value(QStringLiteral("server/use.auto.map")), QVariant(true));
}

void TestDaemon::stopsAndStartsWithoutNewSetup()
{
    char program[] = "PlumeDaemon";
    char *argv[] = { program, nullptr };
    TaroDaemon daemon(1, argv, nullptr);
    // Stopping a daemon that was never started must do nothing.
    daemon.stopServer();
    QVERIFY(!daemon.isStarted());
    daemon.startServer();
    TaroDaemonLogger *log = daemon.log();
    // A second start while running must change nothing either.
    daemon.startServer();
    QVERIFY(daemon.isStarted());
    daemon.stopServer();
    QVERIFY(!daemon.isStarted());
    daemon.startServer();
    QVERIFY(daemon.isStarted());
    // The logger outlives a stop; the restart goes on with the same object, so pointers to it stay
    // valid.
    QCOMPARE(daemon.log(), log);
    int versionLines = 0;
    for (const QByteArray &record : recordsOf(*log))
        versionLines += record.contains("server daemon version") ? 1 : 0;
    // Two real starts and one repeated one leave a single version line, which shows that the setup
    // ran only once.
    QCOMPARE(versionLines, 1);
}

void TestDaemon::secondInstanceExitsAndFirstEndsOnSignal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("-exec, SIGTERM") << QStringList { "-exec" } << int(SIGTERM);
    QTest::newRow("-e, SIGINT") << QStringList { "-e" } << int(SIGINT);
    QTest::newRow("no argument runs in the foreground, SIGINT") << QStringList() << int(SIGINT);
}

void TestDaemon::secondInstanceExitsAndFirstEndsOnSignal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signalNumber);
    QTemporaryDir root;
    DaemonRun first(root.path());
    QVERIFY(first.start(arguments));
    // The second instance may start only now. Earlier, either process could still win the instance
    // check, and the outcome would be random.
    QTRY_VERIFY_WITH_TIMEOUT(first.isServing(), 60000);
    // Running in the foreground must not mark the service mode.
    QCOMPARE(first.setting(QStringLiteral("server/as.service")), QVariant());

    DaemonRun second(root.path());
    QVERIFY(second.start(arguments));
    QVERIFY(second.finish());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    // Finding another instance is not an error: the second one leaves with code 0, and the first
    // keeps running.
    QCOMPARE(second.process().exitCode(), 0);
    QCOMPARE(first.process().state(), QProcess::Running);

    QVERIFY(::kill(pid_t(first.process().processId()), signalNumber) == 0);
    QVERIFY(first.finish());
    // A normal exit shows that the program handles the signal; the default action would end it as
    // a crash.
    QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.process().exitCode(), 0);
    // An orderly end removes the lock file, unlike the kill in the next test.
    QVERIFY(!QFileInfo::exists(first.folder() + QStringLiteral("/PlumeDaemon.lock")));
}

void TestDaemon::crashedInstanceDoesNotBlockTheNext()
{
    QTemporaryDir root;
    DaemonRun crashed(root.path());
    QVERIFY(crashed.start({ QStringLiteral("-exec") }));
    QTRY_VERIFY_WITH_TIMEOUT(crashed.isServing(), 60000);
    const QString lockPath = crashed.folder() + QStringLiteral("/PlumeDaemon.lock");
    QVERIFY(QFileInfo::exists(lockPath));
    // On Unix this sends SIGKILL, which cannot be caught, so the program has no chance to remove
    // its lock file.
    crashed.process().kill();
    QVERIFY(crashed.finish());

    DaemonRun next(root.path());
    QVERIFY(next.start({ QStringLiteral("-exec") }));
    // Never locked here; it serves only to read who holds the lock.
    QLockFile lock(lockPath);
    const auto holder = [&lock] {
        qint64 pid = 0;
        QString host;
        QString app;
        // 0 stands for "no readable lock" and equals no running process, so the polling below
        // simply goes on.
        return lock.getLockInfo(&pid, &host, &app) ? pid : 0;
    };
    // isServing() would be no help, as the crashed run already wrote the port to the same file.
    // Instead the test waits until the lock names the new process, which proves that the stale
    // lock was replaced.
    QTRY_COMPARE_WITH_TIMEOUT(holder(), next.process().processId(), 60000);
    QVERIFY(::kill(pid_t(next.process().processId()), SIGTERM) == 0);
    QVERIFY(next.finish());
    QCOMPARE(next.process().exitCode(), 0);
}

void TestDaemon::commandLineChoosesWhatRuns_data()
{
    QTest::addColumn<QStringList>("arguments");
    // An invalid variant means that the key is absent, before the run as well as after it.
    QTest::addColumn<QVariant>("asServiceBefore");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QVariant>("asServiceAfter");

    QTest::newRow("-setup only sets up the media engine")
        << QStringList { "-setup" } << QVariant() << 0 << QVariant();
    // The expected value is the text "true" because INI files hold text and lose the type. The
    // exit code is 1 although the key was written.
    QTest::newRow("-i marks the service mode")
        << QStringList { "-i" } << QVariant() << 1 << QVariant(QStringLiteral("true"));
    // A stored false is overwritten, not kept.
    QTest::newRow("-install marks the service mode")
        << QStringList { "-install" } << QVariant(false) << 1 << QVariant(QStringLiteral("true"));
    // Options are case-sensitive: "-I" is refused and leaves the key absent.
    QTest::newRow("-I is not -i") << QStringList { "-I" } << QVariant() << 1 << QVariant();
    // The same empty command line runs in the foreground when the key is absent; a stored true
    // makes it exit with 1 instead.
    QTest::newRow("no argument in service mode")
        << QStringList() << QVariant(true) << 1 << QVariant(QStringLiteral("true"));
    QTest::newRow("-uninstall is a service control")
        << QStringList { "-uninstall" } << QVariant() << 1 << QVariant();
}

void TestDaemon::commandLineChoosesWhatRuns()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVariant, asServiceBefore);
    QFETCH(int, exitCode);
    QFETCH(QVariant, asServiceAfter);

    QTemporaryDir root;
    DaemonRun run(root.path());
    // Skipped for an absent key, since storing an invalid value would not be the same as having
    // none.
    if (asServiceBefore.isValid())
        run.setSetting(QStringLiteral("server/as.service"), asServiceBefore);
    QVERIFY(run.start(arguments));
    QVERIFY(run.finish());
    // Checked first, because the exit code means nothing after a crash.
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), exitCode);
    QCOMPARE(run.setting(QStringLiteral("server/as.service")), asServiceAfter);
    // Nothing was started: no defaults were written.
    QVERIFY(!run.isServing());
    // Runs that end with an error must name "-exec" in their error output.
    if (exitCode != 0)
        QVERIFY(run.process().readAllStandardError().contains("-exec"));
}

TARO_TEST_MAIN(TestDaemon)
#include "tst_daemon.moc"
