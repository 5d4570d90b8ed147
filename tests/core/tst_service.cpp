/*
 * Runs a helper service program as a child process and checks its output, its exit code, the unit
 * file it writes and the systemctl calls it makes. Before a test function or data row starts,
 * init() makes a fresh folder holding a unit folder and a fake systemctl. environment() points the
 * child at both, touch() leaves files that steer the fake, and calls() reads back its log. One
 * test keeps a running helper in m_service across its rows, which cleanupTestCase() stops. The
 * tests of failure options, program paths and unit names call TaroServiceManager directly, without
 * a child.
 */
#include "core/qtservicecontroller.h"
#include "platform/taroservicemanager.h"
#include "support/tarofakesystemctl.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kName = QStringLiteral("Taro Test Service");
// Written out by hand rather than derived from kName, so the two must be changed together. The
// spaces of the service name appear here as hyphens.
const QString kUnit = QStringLiteral("Taro-Test-Service.service");

QString helperPath()
{
    // TARO_SERVICE_HELPER must expand to a string literal, since QStringLiteral accepts nothing
    // else.
    return QStringLiteral(TARO_SERVICE_HELPER);
}

// Installing reports and writes the path with symbolic links resolved, while -v, -h and the
// console run show the path the program was started with. Expectations have to pick the matching
// one of the two.
QString helperCanonicalPath()
{
    return QFileInfo(helperPath()).canonicalFilePath();
}

// Turns literal text into an anchored pattern, so that one column can hold fixed messages as well
// as real patterns. Escaping keeps the dots and brackets of a message from acting as pattern
// characters.
QString exact(const QString &text)
{
    return QLatin1Char('^') + QRegularExpression::escape(text) + QLatin1Char('$');
}

// Writes an argument list the way the fake logs it, so the result can be compared with an entry of
// calls(). Argument order counts.
QString call(const QStringList &arguments)
{
    return TaroFakeSystemctl::call(arguments);
}

// The question about whether a unit runs. The "--" ends the options, so a unit name that begins
// with a hyphen is still taken as a name.
QString showState(const QString &unit = kUnit)
{
    return call({ QStringLiteral("show"), QStringLiteral("--property=ActiveState"),
        QStringLiteral("--value"), QStringLiteral("--"), unit });
}

// Pausing asks for the process id instead of the state, as the row "-p to a stopped service"
// shows.
QString showPid()
{
    return call({ QStringLiteral("show"), QStringLiteral("--property=MainPID"),
        QStringLiteral("--value"), QStringLiteral("--"), kUnit });
}

// Covers start, enable and disable. Stopping also passes --no-block, so its rows spell the call
// out.
QString unitCall(const char *verb)
{
    return call({ QLatin1String(verb), QStringLiteral("--"), kUnit });
}

// What one finished child left behind. The exit code starts at -1, which no normally ended Unix
// process can report, so a child that timed out or crashed fails any comparison with a real code.
struct Run
{
    QString out;
    QString err;
    int exitCode = -1;
};

} // namespace

// Qt Test calls init() before every data row, so m_dir, m_units and m_fake change from row to row.
// m_service is left alone by init() and therefore outlives the folder it was started with.
class TestService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanupTestCase();
    void answersSwitches_data();
    void answersSwitches();
    void printsHelp_data();
    void printsHelp();
    void installsUnitFile_data();
    void installsUnitFile();
    void leavesNothingWhenInstallFails_data();
    void leavesNothingWhenInstallFails();
    void uninstallRemovesUnitFile();
    void cutsAndCleansServiceName_data();
    void cutsAndCleansServiceName();
    void stopsCleanlyOnSigterm_data();
    void stopsCleanlyOnSigterm();
    void serviceRunEndsWithItsOwnCode();
    void deliversControlsToRunningService_data();
    void deliversControlsToRunningService();
    void readsFailureOptions_data();
    void readsFailureOptions();
    void keepsProgramPathInUnitFile_data();
    void keepsProgramPathInUnitFile();
    void namesUnits_data();
    void namesUnits();

private:
    QProcessEnvironment environment(const QStringList &extra = QStringList()) const;
    Run run(const QStringList &arguments, const QStringList &extra = QStringList()) const;
    void touch(const QString &name, const QByteArray &content = QByteArray()) const;
    QStringList calls() const;
    QString unitFile() const { return m_units + QLatin1Char('/') + kUnit; }

    void stopService();

    std::unique_ptr<QTemporaryDir> m_dir;
    // The running helper shared by rows of deliversControlsToRunningService(). Null means that
    // none is running.
    std::unique_ptr<QProcess> m_service;
    // The flags m_service was started with. The initial -1 equals no row's flags, which are 0 or
    // 1.
    int m_serviceFlags = -1;
    QString m_units;
    QString m_fake;
};

// Replacing m_dir also deletes the previous row's folder, and with it the old unit file, state
// files and call log. No row can see what an earlier one left.
void TestService::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_units = m_dir->filePath(QStringLiteral("units"));
    QVERIFY(QDir().mkpath(m_units));
    // This object may go out of scope here because the state lives in the folder: calls() makes
    // another one for the same path to read the log.
    const TaroFakeSystemctl fake(m_dir->path());
    QVERIFY(fake.isValid());
    m_fake = fake.program();
}

QProcessEnvironment TestService::environment(const QStringList &extra) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // systemd sets this variable for the processes it starts. If the tests run under systemd
    // themselves, an inherited value would make the helper behave as a started service instead of
    // a control program. Removing it comes before the extras, so a test can set it on purpose.
    env.remove(QStringLiteral("INVOCATION_ID"));
    env.insert(QString::fromLatin1(TaroServiceManager::kUnitFolderVariable), m_units);
    env.insert(QString::fromLatin1(TaroServiceManager::kSystemctlVariable), m_fake);
    // Splits at the first equals sign only: "A=b=c" sets A to "b=c". A later pair with the same
    // name replaces an earlier one.
    for (const QString &pair : extra)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return env;
}

// Starts the helper, waits up to 30 seconds and collects both output streams. It suits runs that
// end by themselves; tests that must signal a live helper use their own QProcess.
Run TestService::run(const QStringList &arguments, const QStringList &extra) const
{
    QProcess process;
    process.setProcessEnvironment(environment(extra));
    process.start(helperPath(), arguments);
    Run result;
    // A failed start, a timeout and a crash all return the untouched result with code -1. A child
    // still running is killed when the local QProcess is destroyed.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    result.exitCode = process.exitCode();
    return result;
}

// Creates or overwrites a file in the test folder. The file is closed on return, so its content is
// on disk before a child starts. A failed QVERIFY here records the failure but leaves only this
// function, not the calling test.
void TestService::touch(const QString &name, const QByteArray &content) const
{
    QFile file(m_dir->filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList TestService::calls() const
{
    return TaroFakeSystemctl(m_dir->path()).calls();
}

void TestService::answersSwitches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>(
        "state"); // files of the fake: installed, active, fail-*, slow-stop
    QTest::addColumn<QString>("out");
    // A pattern rather than plain text, because some messages end in a bracketed part that the
    // rows leave open.
    QTest::addColumn<QString>("errPattern");
    QTest::addColumn<int>("exitCode");
    // The complete log in order, so a missing, extra or reordered call fails the row.
    QTest::addColumn<QStringList>("expectedCalls");

    const QString version = QStringLiteral("The service\n\t") + kName + QStringLiteral("\n\t")
        + helperPath() + QStringLiteral("\n\n");
    // Whether the service is installed is read from the unit file, so the single call here asks
    // about running only.
    QTest::newRow("-v not installed")
        << QStringList { QStringLiteral("-v") } << QStringList()
        << version + QStringLiteral("is not installed and not running\n\n") << exact(QString()) << 0
        << QStringList { showState() };
    QTest::newRow("-version installed and running")
        << QStringList { QStringLiteral("-version") }
        << QStringList { QStringLiteral("installed"), QStringLiteral("active") }
        << version + QStringLiteral("is installed and running\n\n") << exact(QString()) << 0
        << QStringList { showState() };
    // Without a unit file there is nothing to disable, so systemctl is not called and the exit
    // code stays 0.
    QTest::newRow("-u not installed")
        << QStringList { QStringLiteral("-u") } << QStringList() << QString()
        << exact(QStringLiteral("The service Taro Test Service is not installed\n")) << 0
        << QStringList();
    // Disabling comes first, while the unit file still exists, and the reload follows so that the
    // manager forgets the unit.
    QTest::newRow("-uninstall") << QStringList { QStringLiteral("-uninstall") }
                                << QStringList { QStringLiteral("installed") }
                                << QStringLiteral(
                                       "The service Taro Test Service has been uninstalled.\n")
                                << exact(QString()) << 0
                                << QStringList { unitCall("disable"),
                                       call({ QStringLiteral("daemon-reload") }) };
    // A refused disable ends the removal: no reload follows. A Unix exit status keeps eight bits,
    // so a returned -1 would be seen as 255.
    QTest::newRow("-u refused by systemctl")
        << QStringList { QStringLiteral("-u") }
        << QStringList { QStringLiteral("installed"), QStringLiteral("fail-disable") } << QString()
        << exact(QStringLiteral("The service Taro Test Service could not be uninstalled\n")) << 255
        << QStringList { unitCall("disable") };
    QTest::newRow("-i already installed")
        << QStringList { QStringLiteral("-i") } << QStringList { QStringLiteral("installed") }
        << QString()
        << exact(QStringLiteral("The service Taro Test Service is already installed\n")) << 0
        << QStringList();
    // With --no-block the stop request returns before the service has ended, so the program asks
    // for the state afterwards. The fake stops at once here, and one question is enough.
    QTest::newRow("-t") << QStringList { QStringLiteral("-t") }
                        << QStringList { QStringLiteral("active") } << QString() << exact(QString())
                        << 0
                        << QStringList { call(
                                             { QStringLiteral("stop"), QStringLiteral("--no-block"),
                                                 QStringLiteral("--"), kUnit }),
                               showState() };
    const QString stop = call(
        { QStringLiteral("stop"), QStringLiteral("--no-block"), QStringLiteral("--"), kUnit });
    // After a refused stop the state is not asked at all. The exit code is still 0, so a script
    // can notice the failure only from the error text.
    QTest::newRow("-terminate refused")
        << QStringList { QStringLiteral("-terminate") }
        << QStringList { QStringLiteral("fail-stop") } << QString()
        << QStringLiteral(
               "^stopping \\(Failed to stop\\)\nThe service could not be stopped\\. \\(.*\\)\n$")
        << 0 << QStringList { stop };
    // The number of questions is part of what is checked: one stop and eleven state questions make
    // twelve log entries. A change to the polling interval or its limit has to be matched here.
    QStringList slowCalls { stop };
    for (int i = 0; i < 11; ++i)
        slowCalls << showState();
    QTest::newRow("-t gives up after about 2 s")
        << QStringList { QStringLiteral("-t") }
        << QStringList { QStringLiteral("active"), QStringLiteral("slow-stop") } << QString()
        << QStringLiteral("^The service could not be stopped\\. \\(.*\\)\n$") << 0 << slowCalls;
    // The code is refused before the state is asked, so the log is empty although the service
    // counts as active. The highest code delivered is 127.
    QTest::newRow("-c 200 sends nothing")
        << QStringList { QStringLiteral("-c"), QStringLiteral("200") }
        << QStringList { QStringLiteral("active") } << QString() << exact(QString()) << 0
        << QStringList();
    // The code is left out, which is valid and stands for 0, so the state is asked. A stopped
    // service gets nothing, and the program reports neither a message nor an error code.
    QTest::newRow("-c to a stopped service")
        << QStringList { QStringLiteral("-command") } << QStringList() << QString()
        << exact(QString()) << 0 << QStringList { showState() };
    QTest::newRow("-p to a stopped service")
        << QStringList { QStringLiteral("-p") } << QStringList() << QString() << exact(QString())
        << 0 << QStringList { showPid() };
    // Without INVOCATION_ID and without arguments the program acts as a control program and asks
    // systemctl to start the unit.
    QTest::newRow("no argument starts the service")
        << QStringList() << QStringList { QStringLiteral("installed") } << QString()
        << exact(QString()) << 0 << QStringList { unitCall("start") };
    // No unit file exists in this row: the start is requested anyway, and the failure comes from
    // systemctl.
    QTest::newRow("no argument, start refused")
        << QStringList() << QStringList { QStringLiteral("fail-start") } << QString()
        << exact(QStringLiteral(
               "starting (Job failed)\nThe service Taro Test Service could not start\n"))
        << 252 << QStringList { unitCall("start") };
    // Switches are case sensitive, so -I is not -i and counts as a start parameter. The parameters
    // appear in a warning, while the start call names just the unit.
    QTest::newRow("unknown switch starts the service with it")
        << QStringList { QStringLiteral("-I"), QStringLiteral("more") } << QStringList()
        << QString()
        << exact(QStringLiteral(
               "QtService: start parameters are not passed to the service: -I more\n"))
        << 0 << QStringList { unitCall("start") };
    // The switch itself is removed and the other arguments reach the application, joined by bars
    // in its output. The run ends with the application's own code 7, prints no stop line and never
    // touches systemctl.
    QTest::newRow("-e runs the console program") << QStringList { QStringLiteral("-e"),
        QStringLiteral("one"), QStringLiteral("--quit-after-start") }
                                                 << QStringList()
                                                 << QStringLiteral("app:") + helperPath()
            + QStringLiteral("|one|--quit-after-start\nstart\n")
                                                 << exact(QString()) << 7 << QStringList();
    QTest::newRow("-exec runs the console program")
        << QStringList { QStringLiteral("-exec"), QStringLiteral("--quit-after-start") }
        << QStringList()
        << QStringLiteral("app:") + helperPath() + QStringLiteral("|--quit-after-start\nstart\n")
        << exact(QString()) << 7 << QStringList();
}

void TestService::answersSwitches()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, state);
    QFETCH(QString, out);
    QFETCH(QString, errPattern);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedCalls);
    for (const QString &item : state) {
        // "installed" becomes an empty unit file, which is enough to count as installed. "active"
        // needs text for the fake to report, while the remaining names work by existing.
        if (item == QLatin1String("installed"))
            QVERIFY(QFile(unitFile()).open(QIODevice::WriteOnly));
        else if (item == QLatin1String("active"))
            touch(item, "active\n");
        else
            touch(item);
    }
    const Run result = run(arguments);
    QCOMPARE(result.out, out);
    // A failure prints the actual error text, since a failed pattern match alone would not show
    // it.
    QVERIFY2(QRegularExpression(errPattern).match(result.err).hasMatch(), qPrintable(result.err));
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(calls(), expectedCalls);
}

void TestService::printsHelp_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("short") << QStringLiteral("-h");
    QTest::newRow("long") << QStringLiteral("-help");
}

void TestService::printsHelp()
{
    QFETCH(QString, argument);
    const Run result = run({ argument });
    // The only placeholder is %1, filled with the path the helper was started with. Tabs and
    // spaces are compared exactly, so a change to the help text must be copied here.
    const QString help = QStringLiteral(
        "\n%1 -[i|u|e|s|v|h]\n"
        "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
        "and password\n"
        "\t-u(ninstall)\t: Uninstall the service.\n"
        "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
        "\t-t(erminate)\t: Stop the service.\n"
        "\t-c(ommand) num\t: Send command code num to the service.\n"
        "\t-v(ersion)\t: Print version and status information.\n"
        "\t-h(elp)   \t: Show this help\n"
        "\tNo arguments\t: Start the service.\n");
    QCOMPARE(result.out, help.arg(helperPath()));
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(calls(), QStringList());
}

void TestService::installsUnitFile_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("extraEnvironment");
    QTest::addColumn<QString>("userLine");
    QTest::addColumn<QString>("err");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("system account")
        << QStringList { QStringLiteral("-i") } << QStringList() << QString() << QString() << true;
    // The account has to exist on the machine running the test, because an unknown one is refused.
    QTest::newRow("named account")
        << QStringList { QStringLiteral("-install"), QStringLiteral("nobody") } << QStringList()
        << QStringLiteral("User=nobody\n") << QString() << true;
    // The part up to the backslash is dropped, leaving "nobody" for the User line.
    QTest::newRow("account with domain")
        << QStringList { QStringLiteral("-i"), QStringLiteral("HOST\\nobody") } << QStringList()
        << QStringLiteral("User=nobody\n") << QString() << true;
    // This account means the system's own, so no User line is written. The password still causes
    // the warning.
    QTest::newRow("local system by name")
        << QStringList { QStringLiteral("-i"), QStringLiteral(".\\LocalSystem"),
               QStringLiteral("pw") }
        << QStringList() << QString()
        << QStringLiteral(
               "QtService: the service password is not used on this system and was ignored.\n")
        << true;
    QTest::newRow("password ignored")
        << QStringList { QStringLiteral("-i"), QStringLiteral("nobody"),
               QStringLiteral("s3cr3t-pass") }
        << QStringList() << QStringLiteral("User=nobody\n")
        << QStringLiteral(
               "QtService: the service password is not used on this system and was ignored.\n")
        << true;
    // The unit file is the same as for an automatic start; only the enable call is left out.
    QTest::newRow("manual start is not enabled")
        << QStringList { QStringLiteral("-i") }
        << QStringList { QStringLiteral("TARO_TEST_SERVICE_MANUAL=1") } << QString() << QString()
        << false;
}

void TestService::installsUnitFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, extraEnvironment);
    QFETCH(QString, userLine);
    QFETCH(QString, err);
    QFETCH(bool, enabled);
    const Run result = run(arguments, extraEnvironment);
    QCOMPARE(result.out,
        QStringLiteral("The service Taro Test Service has been installed under: ")
            + helperCanonicalPath() + QLatin1Char('\n'));
    QCOMPARE(result.err, err);
    // The password given on the command line must not be echoed. The full comparison of the unit
    // file below shows that it is not stored there either.
    QVERIFY(!result.err.contains(QStringLiteral("s3cr3t")));
    QCOMPARE(result.exitCode, 0);

    QFile file(unitFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares the whole file, so the order of sections and keys counts. The percent sign is
    // doubled because systemd expands % specifiers in unit files. The helper's path is inserted
    // unescaped, so this comparison needs a build path free of quotes, backslashes, dollars and
    // percent signs.
    QCOMPARE(QString::fromUtf8(file.readAll()),
        QStringLiteral("[Unit]\n"
                       "Description=Test service: 100%% shell\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart=\"")
            + helperCanonicalPath() + QStringLiteral("\"\n") + userLine
            + QStringLiteral("Restart=on-failure\n"
                             "RestartSec=60ms\n"
                             "\n"
                             "[Install]\n"
                             "WantedBy=multi-user.target\n"));
    // The file decides which program the service manager runs and as whom, so group and others
    // must not be able to write to it.
    QVERIFY(!(file.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)));
    // The reload comes before enabling, so the manager has read the new unit by then.
    QStringList expected { call({ QStringLiteral("daemon-reload") }) };
    if (enabled)
        expected << unitCall("enable");
    // Must stay ahead of the -v run below, which adds a state question to the same log.
    QCOMPARE(calls(), expected);

    // The installed program is what the controller reports.
    const Run version = run({ QStringLiteral("-v") });
    QVERIFY(version.out.contains(QStringLiteral("is installed and not running")));
}

void TestService::leavesNothingWhenInstallFails_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fakeState");
    QTest::addColumn<QStringList>("expectedCalls");
    // Account checks come before any systemctl call, hence the empty list.
    QTest::newRow("unknown account")
        << QStringList { QStringLiteral("-i"), QStringLiteral("no-such-user-x") } << QString()
        << QStringList();
    // Written as given, the line break would end the User line and add a command of the caller's
    // choice to the unit file.
    QTest::newRow("account that is not a name")
        << QStringList { QStringLiteral("-i"), QStringLiteral("nobody\nExecStartPre=/bin/true") }
        << QString() << QStringList();
    // The first reload announces the new unit. Once enabling fails the file is taken away again,
    // and the second reload makes the manager drop it.
    QTest::newRow("enable refused")
        << QStringList { QStringLiteral("-i") } << QStringLiteral("fail-enable")
        << QStringList { call({ QStringLiteral("daemon-reload") }), unitCall("enable"),
               call({ QStringLiteral("daemon-reload") }) };
}

void TestService::leavesNothingWhenInstallFails()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fakeState);
    QFETCH(QStringList, expectedCalls);
    if (!fakeState.isEmpty())
        touch(fakeState);
    const Run result = run(arguments);
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err, QStringLiteral("The service Taro Test Service could not be installed\n"));
    QCOMPARE(result.exitCode, 255);
    // Hidden files are listed too, so a leftover temporary file with a leading dot would also fail
    // the test.
    QCOMPARE(QDir(m_units).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(calls(), expectedCalls);
}

// Its runs share one folder, since init() is called once for the function. Unlike the -uninstall
// row above, the removed file is one the program wrote itself, and the last run shows that it then
// counts as not installed.
void TestService::uninstallRemovesUnitFile()
{
    QCOMPARE(run({ QStringLiteral("-i") }).exitCode, 0);
    QVERIFY(QFileInfo::exists(unitFile()));
    const Run result = run({ QStringLiteral("-u") });
    QCOMPARE(result.out, QStringLiteral("The service Taro Test Service has been uninstalled.\n"));
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!QFileInfo::exists(unitFile()));
    QCOMPARE(run({ QStringLiteral("-u") }).err,
        QStringLiteral("The service Taro Test Service is not installed\n"));
}

void TestService::cutsAndCleansServiceName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("unit");
    // The name is cut to 255 characters. The unit name must also fit into 255 with its suffix:
    // ".service" takes 8, which leaves 247 for the name.
    QTest::newRow("300 characters")
        << QString(300, QLatin1Char('a')) << QString(255, QLatin1Char('a'))
        << QStringLiteral("QtService: 'name' is longer than 255 characters.\n")
        << QString(247, QLatin1Char('a')) + QStringLiteral(".service");
    // The longest name accepted without a warning. The unit name is shortened all the same, to 247
    // + 8 = 255.
    QTest::newRow("255 characters")
        << QString(255, QLatin1Char('b')) << QString(255, QLatin1Char('b')) << QString()
        << QString(247, QLatin1Char('b')) + QStringLiteral(".service");
    // The backslash becomes character 0, where printing the name ends.
    QTest::newRow("backslash") << QStringLiteral("Taro\\Svc") << QStringLiteral("Taro")
                               << QStringLiteral("QtService: 'name' contains backslashes '\\'.\n")
                               << QStringLiteral("Taro-Svc.service");
}

void TestService::cutsAndCleansServiceName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(QString, warning);
    QFETCH(QString, unit);
    const Run result
        = run({ QStringLiteral("-v") }, { QStringLiteral("TARO_TEST_SERVICE_NAME=") + name });
    QCOMPARE(result.err, warning);
    QVERIFY2(
        result.out.startsWith(QStringLiteral("The service\n\t") + shown + QStringLiteral("\n\t")),
        qPrintable(result.out.left(300)));
    // -v asks for the state of its unit, so the log reveals the unit name the program derived. In
    // the backslash row that is the full Taro-Svc, although the printed name ends after Taro.
    QCOMPARE(calls(), QStringList { showState(unit) });
}

void TestService::stopsCleanlyOnSigterm_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("appLine");
    // A service run presents the service name as its program name, while a console run keeps the
    // path.
    QTest::newRow("service run") << QStringList() << QStringLiteral("app:Taro Test Service");
    QTest::newRow("console run") << QStringList { QStringLiteral("-e") }
                                 << QStringLiteral("app:") + helperPath();
}

void TestService::stopsCleanlyOnSigterm()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, appLine);
    QProcess service;
    // With this variable set, a start without arguments runs the service itself instead of asking
    // systemctl to start it.
    service.setProcessEnvironment(
        environment({ QStringLiteral("INVOCATION_ID=0123456789abcdef") }));
    service.start(helperPath(), arguments);
    QVERIFY(service.waitForStarted());
    QByteArray out;
    // The macro evaluates its expression repeatedly, so each try appends what has arrived since;
    // the line may come in pieces. Waiting for it also matters for the signal: a SIGTERM sent
    // before the program handles it would kill the process instead of stopping it cleanly.
    QTRY_VERIFY_WITH_TIMEOUT((out += service.readAllStandardOutput()).contains("start\n"), 20000);
    service.terminate();
    QVERIFY(service.waitForFinished(20000));
    // Fetches what was written between the start line and the exit, including the stop line.
    out += service.readAllStandardOutput();
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(out), appLine + QStringLiteral("\nstart\nstop\n"));
    QCOMPARE(QString::fromLocal8Bit(service.readAllStandardError()), QString());
    // Under the service manager the program never asks systemctl to start itself.
    QCOMPARE(calls(), QStringList());
}

// Under the service manager the arguments go to the application, whereas a control run refuses
// them with a warning. An application that quits by itself prints no stop line.
void TestService::serviceRunEndsWithItsOwnCode()
{
    // The service manager learns from the code that the service failed (and may restart it).
    const Run result = run({ QStringLiteral("--quit-after-start") },
        { QStringLiteral("INVOCATION_ID=0123456789abcdef") });
    QCOMPARE(result.out, QStringLiteral("app:Taro Test Service|--quit-after-start\nstart\n"));
    QCOMPARE(result.exitCode, 7);
    QCOMPARE(calls(), QStringList());
}

void TestService::deliversControlsToRunningService_data()
{
    // Given to the service through TARO_TEST_SERVICE_FLAGS when it starts. Rows with equal flags
    // stand together, because each change between neighbouring rows restarts the service.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QStringList>("arguments");
    // What the service prints for the row's control. Empty means that nothing may arrive.
    QTest::addColumn<QString>("received");
    QTest::newRow("-c without a number sends 0")
        << 0 << QStringList { QStringLiteral("-c") } << QStringLiteral("command 0\n");
    QTest::newRow("-command 5") << 0
                                << QStringList { QStringLiteral("-command"), QStringLiteral("5") }
                                << QStringLiteral("command 5\n");
    QTest::newRow("-c 127") << 0 << QStringList { QStringLiteral("-c"), QStringLiteral("127") }
                            << QStringLiteral("command 127\n");
    QTest::newRow("-c 128 sends nothing")
        << 0 << QStringList { QStringLiteral("-c"), QStringLiteral("128") } << QString();
    QTest::newRow("-c 200 sends nothing")
        << 0 << QStringList { QStringLiteral("-c"), QStringLiteral("200") } << QString();
    QTest::newRow("-c -1 sends nothing")
        << 0 << QStringList { QStringLiteral("-c"), QStringLiteral("-1") } << QString();
    // The control program still reports success with no message; what counts is that the service
    // prints nothing.
    QTest::newRow("-pause to a service that cannot")
        << 0 << QStringList { QStringLiteral("-pause") } << QString();
    QTest::newRow("-r to a service that cannot")
        << 0 << QStringList { QStringLiteral("-r") } << QString();
    QTest::newRow("-p to a service that can be suspended")
        << 1 << QStringList { QStringLiteral("-p") } << QStringLiteral("pause\n");
    QTest::newRow("-resume to a service that can be suspended")
        << 1 << QStringList { QStringLiteral("-resume") } << QStringLiteral("resume\n");
}

void TestService::deliversControlsToRunningService()
{
    QFETCH(int, flags);
    QFETCH(QStringList, arguments);
    QFETCH(QString, received);
    // One running service per set of flags serves all rows that use it.
    if (!m_service || m_serviceFlags != flags) {
        stopService();
        m_service.reset(new QProcess);
        m_serviceFlags = flags;
        m_service->setProcessEnvironment(
            environment({ QStringLiteral("INVOCATION_ID=0123456789abcdef"),
                QStringLiteral("TARO_TEST_SERVICE_FLAGS=%1").arg(flags) }));
        m_service->start(helperPath(), QStringList());
        QVERIFY(m_service->waitForStarted());
        // Takes the start-up lines out of the stream, so that the comparison below sees nothing
        // but controls.
        QByteArray started;
        QTRY_VERIFY_WITH_TIMEOUT(
            (started += m_service->readAllStandardOutput()).contains("start\n"), 20000);
    }
    // The shared service may be older than this row's folder, so its state has to be written into
    // the new one each time.
    touch(QStringLiteral("active"), "active\n");
    // The real process id lets the control run reach the live helper through the fake's answer.
    touch(QStringLiteral("mainpid"), QByteArray::number(m_service->processId()) + '\n');

    const Run control = run(arguments);
    QCOMPARE(control.exitCode, 0);
    QCOMPARE(control.err, QString());
    // A command that always arrives marks the end of what the first one delivered.
    QCOMPARE(run({ QStringLiteral("-c"), QStringLiteral("99") }).exitCode, 0);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += m_service->readAllStandardOutput()).contains("command 99\n"), 20000);
    // For -command 5 the output is "command 5" and then "command 99". For a refused control it is
    // "command 99" alone, which proves that nothing came before it without waiting a fixed time.
    // This relies on controls arriving in the order they were sent.
    QCOMPARE(QString::fromLocal8Bit(out), received + QStringLiteral("command 99\n"));
}

void TestService::cleanupTestCase()
{
    stopService();
}

// Ends the shared service, both before a restart with other flags and after the last test. Calling
// it with no service running does nothing.
void TestService::stopService()
{
    if (!m_service)
        return;
    m_service->terminate();
    QVERIFY(m_service->waitForFinished(20000));
    QCOMPARE(m_service->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service->exitCode(), 0);
    // Only the end is compared, because a row that failed early may have left output unread.
    QVERIFY(m_service->readAllStandardOutput().endsWith("stop\n"));
    m_service.reset();
}

void TestService::readsFailureOptions_data()
{
    QTest::addColumn<QStringList>("options");
    // The kinds are the enum's numbers: 1 comes from failure-restart, 2 from failure-reboot and 3
    // from failure-run.
    QTest::addColumn<QString>("actions"); // kind:delay, comma separated
    QTest::addColumn<int>("resetSeconds");
    QTest::addColumn<QString>("command");
    // An option the parser does not know adds no action. The delay is in milliseconds, while the
    // reset time is in seconds.
    QTest::newRow("shipped options") << QStringList { QStringLiteral("non-interative"),
        QStringLiteral("failure-reset=7200"), QStringLiteral("failure-restart=60") }
                                     << QStringLiteral("1:60") << 7200 << QString();
    QTest::newRow("three actions and a day")
        << QStringList { QStringLiteral("failure-restart=60000"),
               QStringLiteral("failure-restart=60000"), QStringLiteral("failure-reboot=0"),
               QStringLiteral("failure-reset=86400") }
        << QStringLiteral("1:60000,1:60000,2:0") << 86400 << QString();
    // Each delay equals its position, so the result shows which entries were kept: 0 to 15 stay
    // and the seventeenth, with delay 16, is dropped.
    QStringList seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen << QStringLiteral("failure-restart=%1").arg(i);
    // Once sixteen actions are held, later options of other kinds are passed over too: the reset
    // time stays 0 although 30 was given.
    QStringList sixteenThenReset = seventeen.mid(0, 16);
    sixteenThenReset << QStringLiteral("failure-reset=30");
    QStringList sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen << QStringLiteral("1:%1").arg(i);
    QTest::newRow("seventeen restarts")
        << seventeen << sixteen.join(QLatin1Char(',')) << 0 << QString();
    QTest::newRow("reset after a full list")
        << sixteenThenReset << sixteen.join(QLatin1Char(',')) << 0 << QString();
    // The delay ends at the first comma and the command follows it. There is one command for the
    // whole list, so the later one replaces the earlier, while both actions keep their own delays.
    QTest::newRow("run command") << QStringList { QStringLiteral("failure-run=5,/usr/bin/notify,x"),
        QStringLiteral("failure-run=6,/usr/bin/later") }
                                 << QStringLiteral("3:5,3:6") << 0
                                 << QStringLiteral("/usr/bin/later");
    QTest::newRow("run without a comma") << QStringList { QStringLiteral("failure-run=7") }
                                         << QStringLiteral("3:7") << 0 << QString();
    // An unreadable delay counts as 0, and the action is kept.
    QTest::newRow("not a number") << QStringList { QStringLiteral("failure-restart=soon") }
                                  << QStringLiteral("1:0") << 0 << QString();
    QTest::newRow("case matters") << QStringList { QStringLiteral("Failure-restart=1") }
                                  << QString() << 0 << QString();
}

void TestService::readsFailureOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QString, actions);
    QFETCH(int, resetSeconds);
    QFETCH(QString, command);
    const TaroServiceManager::FailureActions parsed
        = TaroServiceManager::parseFailureOptions(options);
    // The actions are turned back into text, so a mismatch prints both lists in full.
    QStringList got;
    for (const TaroServiceManager::FailureAction &action : parsed.actions)
        got << QStringLiteral("%1:%2").arg(int(action.kind)).arg(action.delayMs);
    QCOMPARE(got.join(QLatin1Char(',')), actions);
    QCOMPARE(parsed.resetSeconds, resetSeconds);
    QCOMPARE(parsed.command, command);
}

void TestService::keepsProgramPathInUnitFile_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("writable");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/PlumeDaemon") << true;
    // These characters have a meaning of their own in an ExecStart line. They must be escaped when
    // written and come back unchanged when read.
    QTest::newRow("quotes, dollars, percent, backslash")
        << QStringLiteral("/opt/a b/\"q\"/$HOME%n\\x") << true;
    // No escaping is tried for a line break: the text comes back empty, which callers must treat
    // as a refusal to write the unit.
    QTest::newRow("line break") << QStringLiteral("/opt/x\nExecStartPre=/bin/true") << false;
}

void TestService::keepsProgramPathInUnitFile()
{
    QFETCH(QString, program);
    QFETCH(bool, writable);
    TaroServiceManager::UnitSettings settings;
    settings.serviceName = kName;
    settings.programPath = program;
    const QByteArray text = TaroServiceManager::unitFileText(settings);
    QCOMPARE(!text.isEmpty(), writable);
    if (!writable)
        return;
    // The leading line break counts lines that begin with the key, and the equals sign keeps
    // ExecStartPre from matching.
    QCOMPARE(text.count("\nExecStart="), 1);
    QFile file(unitFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Closing writes out the buffered text; the controller below opens the file on its own and
    // would otherwise find it empty.
    file.close();
    // The children learn the folder from their environment, but the controller here runs inside
    // the test process and has to be told directly.
    TaroServiceManager::setUnitFolder(m_units);
    const QtServiceController controller(kName);
    QVERIFY(controller.isInstalled());
    // The round trip: the path read from the file equals the one given to unitFileText(), with the
    // escaping undone.
    QCOMPARE(controller.serviceFilePath(), program);
    TaroServiceManager::setUnitFolder(QString());
}

void TestService::namesUnits_data()
{
    QTest::addColumn<QString>("serviceName");
    QTest::addColumn<QString>("unit");
    QTest::newRow("spaces") << QStringLiteral("Plume Server Daemon")
                            << QStringLiteral("Plume-Server-Daemon.service");
    // Each of the four characters becomes one hyphen. A slash would separate folders, @ marks a
    // unit template and % starts a specifier.
    QTest::newRow("separators and templates")
        << QStringLiteral("a/b\\c@d%e") << QStringLiteral("a-b-c-d-e.service");
    QTest::newRow("allowed punctuation")
        << QStringLiteral("x:y_z.1-2") << QStringLiteral("x:y_z.1-2.service");
    // The accented letter gives one hyphen although it takes two bytes in UTF-8, so replacement
    // goes by character and not by byte.
    QTest::newRow("non-ASCII") << QStringLiteral("caf\u00e9") << QStringLiteral("caf-.service");
    // An empty name gives an empty unit name, not a bare ".service", so callers can test for it.
    QTest::newRow("empty") << QString() << QString();
}

void TestService::namesUnits()
{
    QFETCH(QString, serviceName);
    QFETCH(QString, unit);
    QCOMPARE(TaroServiceManager::unitName(serviceName), unit);
}

TARO_TEST_MAIN(TestService)
#include "tst_service.moc"
