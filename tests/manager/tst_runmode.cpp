/*
 * Drives the manager window through switching the server between a child process and a systemd
 * service, with shell scripts standing for the daemon and the elevation program and a fake
 * systemctl. The scripts append their arguments to logs in one temporary folder, and the tests
 * compare those logs with the progress dialog's steps, the message boxes, the unit file and the
 * stored settings. initTestCase writes the scripts once, and init clears settings, logs and unit
 * file before each data row. runChange carries out most of the switches and records what the
 * dialog showed. The last test lets the real daemon program do the install and checks that the
 * user's data follows into the system folder.
 */
#include "core/taroconfig.h"
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "manager/taroapp.h"
#include "platform/taroplatform.h"
#include "platform/taroservicemanager.h"
#include "support/tarofakesystemctl.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Distinctive enough that finding it in a log, the settings file or a systemctl call can only mean
// that the password got there.
const char kSecret[] = "s3cret-pass";

// Records and closes every message box shown while it lives: "title|text", and "|informative
// text" when it has one.
class BoxCatcher : public QObject
{
public:
    // A box run with its own event loop holds up the code that opened it, but timers still fire
    // inside that loop, so polling every 5 ms can read the box and close it.
    BoxCatcher()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // The progress dialog of a change can be the active modal widget too; the cast gives
            // null for it, so it is left alone.
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                QString seen = box->windowTitle() + QLatin1Char('|') + box->text();
                if (!box->informativeText().isEmpty())
                    seen += QLatin1Char('|') + box->informativeText();
                // Recorded before the click, since the click ends the box and lets the code that
                // opened it go on.
                boxes << seen;
                // button() gives null when a box has no OK button, so only boxes with one may show
                // up while the catcher lives.
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_timer.start();
    }
    // In the order shown, one entry per box; the tests compare the whole list, so an unexpected
    // second box fails them.
    QStringList boxes;

private:
    QTimer m_timer;
};

// A file that can't be opened reads as empty text, so a test can poll a log that its script has
// not created yet.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Replaces any earlier content and makes the file executable by its owner. The file is closed on
// return, which matters because Linux refuses to run a program that is still open for writing.
// Empty text succeeds too (0 bytes written equal size 0), which is how the marker files are made.
bool writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
        && file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

} // namespace

// QtTest calls init and cleanup around each data row and initTestCase once before them all. The
// rows share the scripts and the environment, so a test that needs another elevation program
// writes it under its own name and sets it for itself.
class TestRunMode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void programToService_data();
    void programToService();
    void serviceToProgram();
    void refusedElevationKeepsMode_data();
    void refusedElevationKeepsMode();
    void installWithoutServiceKeepsMode();
    void waitsForInstallToEnd();
    void roundTripKeepsData();

private:
    std::unique_ptr<TaroApp> makeWindow(int installWaitMsec = 400);
    // Runs the change and waits for its dialog to go; the labels it showed.
    bool runChange(TaroApp *window, bool asService, const QString &user, const QString &pass,
        QStringList *labels, qint64 *elapsedMsec, int timeoutMsec = 10000);
    // Every elevated run: one line each, the arguments in brackets.
    QStringList elevatedRuns() const;
    QString unitPath() const;

    // Holds the scripts, their logs and the unit folder. Declared before m_systemctl, so the
    // folder is removed only after that object is gone.
    QTemporaryDir m_dir;
    std::unique_ptr<TaroFakeSystemctl> m_systemctl;
    QString m_daemon;
    QString m_elevator;
};

// A failed check here ends the function, and QtTest then runs none of the tests, so they can count
// on the scripts being in place.
void TestRunMode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString units = m_dir.filePath(QStringLiteral("units"));
    QVERIFY(QDir().mkpath(units));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("systemctl"))));
    m_systemctl = std::make_unique<TaroFakeSystemctl>(m_dir.filePath(QStringLiteral("systemctl")));
    QVERIFY(m_systemctl->isValid());
    // Set for the whole process before the first window is made; child processes inherit these
    // variables as well.
    qputenv("PLUME_SYSTEMD_UNIT_DIR", QFile::encodeName(units));
    qputenv("PLUME_SYSTEMCTL", QFile::encodeName(m_systemctl->program()));
    // The system install's folder, away from the machine's own.
    qputenv(kSystemDataRootVariable, QFile::encodeName(m_dir.filePath(QStringLiteral("system"))));

    // The daemon: records its arguments and stays until it is ended.
    m_daemon = m_dir.filePath(QStringLiteral("daemon"));
    // Started with -exec it logs "[-exec]", which is the text the tests wait for and count. The
    // exec replaces the shell with sleep under the same process id, so ending the child leaves no
    // sleeper behind. The log is found through the script's own path, whatever the working folder
    // is.
    QVERIFY(writeScript(
        m_daemon, "#!/bin/sh\necho \"[$*]\" >> \"$(dirname \"$0\")/daemon.log\"\nexec sleep 60\n"));
    // The elevation program: records what it was asked to run and does what the daemon's
    // install and uninstall do to the unit folder ("no-unit" makes an install register nothing).
    m_elevator = m_dir.filePath(QStringLiteral("elevate"));
    // Pasted into the script between single quotes, so the path may hold blanks but no single
    // quote.
    const QByteArray unit = QFile::encodeName(unitPath());
    // The first argument is the program to run and the second its option: "elevate /t/daemon
    // -install alice" logs "[/t/daemon][-install][alice]", so blanks inside an argument can be
    // told from the gap between two. With the program alone no case matches, and the run is only
    // logged. An install that finds "no-unit" still exits with 0, so its exit code doesn't give it
    // away.
    QVERIFY(writeScript(m_elevator,
        "#!/bin/sh\n"
        "dir=\"$(dirname \"$0\")\"\n"
        "line=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "echo \"$line\" >> \"$dir/elevated.log\"\n"
        "case \"$2\" in\n"
        "-install) [ -f \"$dir/no-unit\" ] || printf '[Service]\\nExecStart=\"%s\" -service\\n' "
        "\"$1\" > '"
            + unit
            + "' ;;\n"
              "-uninstall) rm -f '"
            + unit
            + "' ;;\n"
              "esac\n"));
}

// The path comes from the service manager's own function, so scripts and checks look at the same
// file as the code under test.
QString TestRunMode::unitPath() const
{
    return TaroServiceManager::unitFilePath(TaroConfig::option("daemon.name"));
}

void TestRunMode::init()
{
    // A mode left in the settings would decide how the next window runs its daemon: after
    // serviceToProgram's setup, for one, a window starts no child process.
    TaroSettings().clear();
    // Set again for each row, because cleanup takes it away and some tests put their own program
    // in its place.
    setElevationProgram(m_elevator);
    QFile::remove(unitPath());
    QDir(m_dir.filePath(QStringLiteral("system"))).removeRecursively();
    // A "no-unit" left behind would make the installs of later tests register nothing, and old log
    // lines would upset the exact lists and counts. Removing a file that doesn't exist just
    // returns false, which is ignored.
    for (const char *name : { "elevated.log", "daemon.log", "no-unit" })
        QFile::remove(m_dir.filePath(QLatin1String(name)));
    m_systemctl->setState(QStringLiteral("active"), "inactive\n");
    m_systemctl->clearCalls();
}

// QtTest runs this even when a check made the test return early, so the elevation program of one
// test doesn't outlast it.
void TestRunMode::cleanup()
{
    setElevationProgram(QString());
}

// Each script run ends its line with a newline; skipping empty parts drops the rest after the last
// one. "[d][-install]\n[d]\n" gives two entries, and a missing log gives an empty list.
QStringList TestRunMode::elevatedRuns() const
{
    return readAll(m_dir.filePath(QStringLiteral("elevated.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<TaroApp> TestRunMode::makeWindow(int installWaitMsec)
{
    TaroAppFacts facts;
    // An hour each, so neither of these periods runs out within a test.
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.quitWaitMsec = 100;
    facts.daemonProgram = m_daemon;
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    // This wait and the two below are kept short but are summed by the tests as a least duration:
    // 300 + 400 + 200 ms towards the service, 300 + 200 ms back. Change the numbers there as well
    // when changing them here.
    facts.uninstallWaitMsec = 300;
    facts.installWaitMsec = installWaitMsec;
    facts.launchWaitMsec = 200;
    return std::make_unique<TaroApp>(facts);
}

// Starts the change, then polls its dialog until it is destroyed. The title, the text and each
// progress value in the order first seen are appended to labels, so a caller that reuses the list
// must clear it. Returns false when no dialog appeared, leaving labels and elapsedMsec untouched,
// or when the dialog outlived the timeout.
bool TestRunMode::runChange(TaroApp *window, bool asService, const QString &user,
    const QString &pass, QStringList *labels, qint64 *elapsedMsec, int timeoutMsec)
{
    QElapsedTimer elapsed;
    elapsed.start();
    window->setupServer(asService, user, pass);
    // Looked up right after the call, so setupServer must have made the dialog before it returns.
    auto *dialog = window->findChild<QProgressDialog *>();
    if (!dialog)
        return false;
    // Turns null when the dialog is deleted, which is the sign that the change has ended, and
    // keeps the polling from reading a deleted object.
    QPointer<QProgressDialog> watched(dialog);
    labels->append(dialog->windowTitle());
    labels->append(dialog->labelText());
    QList<int> values;
    // qWaitFor handles events between two calls of the lambda, and that is what lets the change go
    // on. A step that comes and goes between two calls would not be recorded, so each has to last
    // longer than a poll.
    const bool done = QTest::qWaitFor(
        [&] {
            if (watched && !values.contains(watched->value()))
                values << watched->value();
            return watched.isNull();
        },
        timeoutMsec);
    *elapsedMsec = elapsed.elapsed();
    for (int value : values)
        labels->append(QString::number(value));
    return done;
}

void TestRunMode::programToService_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("install");
    QTest::addColumn<QString>("storedUser");

    // The password alone adds no argument: without an account the install is called bare and an
    // empty user is stored.
    QTest::newRow("empty account") << "" << kSecret << "[-install]"
                                   << "";
    // "LocalSystem" counts as no account, so it is neither passed on nor stored.
    QTest::newRow("system account") << "LocalSystem"
                                    << ""
                                    << "[-install]"
                                    << "";
    QTest::newRow("named account") << "alice" << kSecret << "[-install][alice]"
                                   << "alice";
    // The account must arrive as a single argument. Split at its blanks it would be logged as
    // "[a]["b"][c]" instead of "[a "b" c]".
    QTest::newRow("account with quotes and blanks")
        << "a \"b\" c" << kSecret << "[-install][a \"b\" c]"
        << "a \"b\" c";
}

// Follows one change from a running child process to an installed and started service, for each
// kind of account, and then looks for the password in the places it could have reached.
void TestRunMode::programToService()
{
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(QString, install);
    QFETCH(QString, storedUser);

    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
    // The change has to begin with a child process, or its disappearance further down would prove
    // nothing.
    QVERIFY(window->daemonProcess());

    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), true, user, pass, &labels, &elapsed));
    QCOMPARE(labels,
        QStringList(
            { "Setup Server", "Setup server as system service...", "0", "1", "2", "3", "4" }));
    // The waits after the uninstall, the install and the launch.
    QVERIFY2(elapsed >= 300 + 400 + 200, qPrintable(QString::number(elapsed)));
    // The child process is gone; the service was installed, then started.
    QVERIFY(!window->daemonProcess());
    const QString daemon = QLatin1Char('[') + m_daemon + QLatin1Char(']');
    // Polled, because the script that starts the service writes its line in its own time. The
    // second line is the program alone, without an option.
    QTRY_COMPARE(elevatedRuns(), QStringList({ daemon + install, daemon }));
    QVERIFY(QFileInfo::exists(unitPath()));
    TaroSettings settings;
    QCOMPARE(
        settings.value(QStringLiteral("server/as.service")).toString(), QStringLiteral("true"));
    QCOMPARE(settings.value(QStringLiteral("server/as.service.user")).toString(), storedUser);

    // The password goes nowhere.
    QVERIFY(!readAll(m_dir.filePath(QStringLiteral("elevated.log"))).contains(kSecret));
    QVERIFY(!readAll(TaroSettings::filePath()).contains(kSecret));
    QVERIFY(!logger.messages().join(QLatin1Char('\n')).contains(kSecret));
    for (const QString &call : m_systemctl->calls())
        QVERIFY(!call.contains(kSecret));
}

void TestRunMode::serviceToProgram()
{
    {
        // Stored before makeWindow, so that the window opens in service mode; the check that it
        // has no child process confirms it.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), true);
        settings.setValue(QStringLiteral("server/as.service.user"), QStringLiteral("alice"));
    }
    // Together with the stored mode and the "active" answer of systemctl this makes up an
    // installed, running service. The unit names m_daemon, which is the program expected in the
    // elevated runs below.
    QVERIFY(
        writeScript(unitPath(), "[Service]\nExecStart=\"" + QFile::encodeName(m_daemon) + "\"\n"));
    m_systemctl->setState(QStringLiteral("active"), "active\n");
    auto window = makeWindow();
    QVERIFY(!window->daemonProcess());

    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), false, QString(), QString(), &labels, &elapsed));
    QCOMPARE(labels,
        QStringList(
            { "Setup Server", "Setup server as normal application...", "0", "1", "2", "3", "4" }));
    // Nothing is installed on the way back, so the least duration is 300 + 200 = 500 ms, without
    // the 400 ms install wait.
    QVERIFY2(elapsed >= 300 + 200, qPrintable(QString::number(elapsed)));
    const QString daemon = QLatin1Char('[') + m_daemon + QLatin1Char(']');
    // The order matters: the running service is ended first, and only then is its unit removed.
    QTRY_COMPARE(elevatedRuns(), QStringList({ daemon + "[-terminate]", daemon + "[-uninstall]" }));
    QVERIFY(!QFileInfo::exists(unitPath()));
    QCOMPARE(TaroSettings().value(QStringLiteral("server/as.service")).toString(),
        QStringLiteral("false"));
    QVERIFY(window->daemonProcess());
    // The child process exists before its script has written a line, so the log is polled.
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
}

void TestRunMode::refusedElevationKeepsMode_data()
{
    QTest::addColumn<QString>("elevator"); // missing, or the exit of the install
    QTest::addColumn<QString>("reason"); // with the paths of {elevator} and {daemon}
    QTest::newRow("elevation program missing")
        << "missing"
        << "the elevation program {elevator} is not installed";
    // Exit code 126 is reported as a declined prompt, with what the program wrote to its error
    // output in brackets.
    QTest::newRow("password prompt declined")
        << "126"
        << "the password prompt was declined (Error executing command as another user: Request "
           "dismissed)";
    // This code is reported by its number, with the program that was to be run named in front.
    QTest::newRow("install failed")
        << "255"
        << "{daemon} ended with exit code 255 (The service could not be installed)";
}

// Runs the same change with an elevation program that can't start or that fails at the install.
// Whatever the cause, the box and the log must give the reason, and neither settings nor unit file
// may change.
void TestRunMode::refusedElevationKeepsMode()
{
    QFETCH(QString, elevator);
    QFETCH(QString, reason);
    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    // No file of this name is ever written, so starting it fails.
    QString program = m_dir.filePath(QStringLiteral("no-such-elevator"));
    if (elevator != QLatin1String("missing")) {
        // pkexec's exit for a dismissed prompt (126), or the install's own failure.
        program = m_dir.filePath(QStringLiteral("elevate-") + elevator);
        const QByteArray said = elevator == QLatin1String("126")
            ? "Error executing command as another user: Request dismissed"
            : "The service could not be installed";
        // Only the install fails. A run with another option matches no case, writes nothing and
        // exits with 0, so the failure can't come from a different step.
        QVERIFY(writeScript(program,
            "#!/bin/sh\ncase \"$2\" in\n-install) echo '" + said + "' >&2; exit "
                + elevator.toLatin1() + " ;;\nesac\n"));
    }
    setElevationProgram(program);
    // Has to live before the change starts, since the box can open while runChange is still
    // waiting.
    BoxCatcher boxes;
    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(
        window.get(), true, QStringLiteral("alice"), QLatin1String(kSecret), &labels, &elapsed));
    // Ended at the install (the step after it may show for a moment while the install runs).
    QCOMPARE(labels.mid(2, 3), QStringList({ "0", "1", "2" }));
    // A 4 would show that the change went on to its last step in spite of the failed install.
    QVERIFY(!labels.mid(2).contains(QStringLiteral("4")));
    QString shown = reason;
    // The folder is known only at run time, so the row holds marks for the paths: "{daemon} ended
    // with exit code 255" becomes the full path of the script followed by the same words.
    shown.replace(QLatin1String("{elevator}"), program)
        .replace(QLatin1String("{daemon}"), m_daemon);
    QTRY_COMPARE(boxes.boxes,
        QStringList({ "Setup Server|Fail to install server as system service.|" + shown }));
    QVERIFY(logger.contains(QStringLiteral("install server daemon service failed")));
    QVERIFY(
        logger.contains(QStringLiteral("can't run %1 as administrator : %2").arg(m_daemon, shown)));
    // Asks for the key and not its value: init emptied the settings, so even a stored "false"
    // would be a trace of the failed change.
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service.user")));
    QVERIFY(!QFileInfo::exists(unitPath()));
}

void TestRunMode::installWithoutServiceKeepsMode()
{
    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    // The first start must be in the log before the change, so that the count of 2 at the end
    // stands for one start and one restart.
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
    // An empty marker file is enough: the elevation script then skips writing the unit and still
    // exits with 0. Only looking for the unit can tell that the install came to nothing.
    QVERIFY(writeScript(m_dir.filePath(QStringLiteral("no-unit")), ""));
    BoxCatcher boxes;
    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), true, QString(), QString(), &labels, &elapsed));
    // Step 3 is reached, as the install itself ended well; the missing 4 shows that the change
    // stopped there.
    QCOMPARE(labels.mid(2), QStringList({ "0", "1", "2", "3" }));
    QTRY_COMPARE(boxes.boxes,
        QStringList({ "Setup Server|Fail to install server as system service.|The install "
                      "registered no service." }));
    QVERIFY(logger.contains(QStringLiteral("install server daemon service failed")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    // The daemon runs again in the mode still stored.
    QVERIFY(window->daemonProcess());
    QTRY_COMPARE(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).count("[-exec]"), 2);
}

void TestRunMode::waitsForInstallToEnd()
{
    // An install whose password prompt stays open: it ends once the gate file is made.
    const QString gate = m_dir.filePath(QStringLiteral("gate"));
    // init doesn't remove this file, and one left over would let the install end at once.
    QFile::remove(gate);
    const QString elevator = m_dir.filePath(QStringLiteral("elevate-slow"));
    QVERIFY(writeScript(elevator,
        "#!/bin/sh\n"
        "case \"$2\" in\n"
        "-install) while [ ! -f '"
            + QFile::encodeName(gate) + "' ]; do sleep 0.05; done\n"
            + "  printf '[Service]\\nExecStart=\"%s\" -service\\n' \"$1\" > '"
            + QFile::encodeName(unitPath()) + "' ;;\nesac\n"));
    // Replaces the program that init set, and must come before the change that is to use it.
    setElevationProgram(elevator);
    const int installWait = 200;
    auto window = makeWindow(installWait);
    BoxCatcher boxes;
    // Called directly, as runChange would return only after the dialog has gone, and this test has
    // to look while it is still open.
    window->setupServer(true, QString(), QString());
    QPointer<QProgressDialog> dialog = window->findChild<QProgressDialog *>();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->value(), 3);
    // Many times the wait after an install: the change still waits for this one to end.
    QTest::qWait(5 * installWait);
    // After 5 * 200 = 1000 ms the dialog must still stand at step 3, with no box shown and no mode
    // stored.
    QVERIFY(dialog);
    QCOMPARE(dialog->value(), 3);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));

    // The script looks for this file every 0.05 seconds, so the install ends shortly after it
    // appears.
    QVERIFY(writeScript(gate, ""));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 20000);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(QFileInfo::exists(unitPath()));
    QCOMPARE(TaroSettings().value(QStringLiteral("server/as.service")).toString(),
        QStringLiteral("true"));
}

namespace {

// What the round trip checks: an account, a shared folder, a setting and a database row.
struct SetUpData
{
    QString user;
    QString binding;
    QString bindingPath;
    int port = 0;
    // Compared for equality after the round trip, so use a number that a double holds exactly,
    // such as 42.
    double progress = 0;
};

// Names the database row together with the user, so storing and checking must use the same path.
const char kMediaPath[] = "/movies/a.mp4";

// Writes one item of each kind into the current data folder and returns false at the first that is
// refused; what was stored before that stays. The users are declared first because the file
// registry holds on to them and must go before them.
bool storeData(const SetUpData &data)
{
    TaroUserRegistry users;
    users.load();
    if (users.createUser(data.user, QStringLiteral("pw")).isNull())
        return false;
    users.save();
    TaroFileRegistry files(&users);
    files.load();
    if (files.addBinding(data.binding, data.bindingPath, QStringLiteral("video")).isNull())
        return false;
    files.save();
    TaroSettings().setValue(QStringLiteral("server/port"), data.port);
    TaroMetaRegistry metadata(QString::fromLatin1(kDatabaseName));
    return metadata.isUsable()
        && metadata.putRecent(data.user, QLatin1String(kMediaPath), data.progress);
}

// What the data folder now holds of `data`; empty when all of it is there.
QString missingData(const SetUpData &data)
{
    // The registries are built anew and loaded from disk, so the answer tells what the current
    // data folder holds and not what an earlier object remembers. Only the first missing item is
    // named.
    TaroUserRegistry users;
    users.load();
    if (users.findUser(data.user).isNull())
        return QStringLiteral("account");
    TaroFileRegistry files(&users);
    files.load();
    const TaroFolderBinding binding = files.findBinding(data.binding);
    // A folder that kept its name but lost its path counts as missing too.
    if (binding.isNull() || binding.realPath() != data.bindingPath)
        return QStringLiteral("shared folder");
    if (TaroSettings().value(QStringLiteral("server/port")).toInt() != data.port)
        return QStringLiteral("setting");
    TaroMetaRegistry metadata(QString::fromLatin1(kDatabaseName));
    TaroRecentEntry recent;
    if (!metadata.recent(data.user, QLatin1String(kMediaPath), recent)
        || recent.progress != data.progress)
        return QStringLiteral("database row");
    return QString();
}

// The test runs as root; for this while it chooses its data folder as a user does, under a
// user data folder of its own.
class UserDataFolder
{
public:
    // The old values are read in the initializer list, before the body changes the variables.
    explicit UserDataFolder(const QString &userRoot)
        : m_root(qgetenv(kDataRootVariable))
        , m_xdg(qgetenv("XDG_DATA_HOME"))
    {
        qunsetenv(kDataRootVariable);
        qputenv("XDG_DATA_HOME", QFile::encodeName(userRoot));
        // Must be set before rechooseDataFolder, which chooses by what holds at the time of the
        // call.
        setDataRootSuperuserTest([] { return false; });
        rechooseDataFolder();
    }
    // Puts the variables and the superuser test back before choosing again, so later code is back
    // in the folder it had. This also happens when a failed check leaves the test early.
    ~UserDataFolder()
    {
        qputenv(kDataRootVariable, m_root);
        qputenv("XDG_DATA_HOME", m_xdg);
        setDataRootSuperuserTest(nullptr);
        rechooseDataFolder();
    }

private:
    const QByteArray m_root;
    const QByteArray m_xdg;
};

} // namespace

void TestRunMode::roundTripKeepsData()
{
    const QString userRoot = m_dir.filePath(QStringLiteral("user"));
    const QString systemFolder = systemDataFolder();
    // What is found there later must have been brought by this install.
    QVERIFY(!QFileInfo::exists(systemFolder));
    // Declared before the window, so the window is destroyed while the user's choice of folder
    // still holds.
    const UserDataFolder chosen(userRoot);
    const QString userFolder = userRoot + QStringLiteral("/Olva/Plume Server");
    QCOMPARE(dataFolder(), userFolder);

    SetUpData data;
    data.user = QStringLiteral("alice");
    data.binding = QStringLiteral("Movies");
    data.bindingPath = m_dir.filePath(QStringLiteral("movies"));
    QVERIFY(QDir().mkpath(data.bindingPath));
    data.port = 9123;
    data.progress = 42;
    QVERIFY(storeData(data));
    // Checked before any change, so a later miss is the fault of the move and not of storing the
    // data.
    QCOMPARE(missingData(data), QString());

    // The install runs the real daemon program as pkexec would: as root, with the asking user
    // named and without the caller's data root.
    const QString elevator = m_dir.filePath(QStringLiteral("elevate-real"));
    // The shift drops the daemon script named as first argument, and the real program runs in its
    // place with the remaining arguments. The exec hands its exit code straight to the manager.
    // Runs with neither option are only logged, so the service is never really started.
    QVERIFY(writeScript(elevator,
        "#!/bin/sh\n"
        "dir=\"$(dirname \"$0\")\"\n"
        "line=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "echo \"$line\" >> \"$dir/elevated.log\"\n"
        "case \"$2\" in\n"
        "-install|-uninstall) shift; exec env -u QT_QPA_PLATFORM PKEXEC_UID=0 '"
            + QFile::encodeName(QStringLiteral(PLUME_DAEMON_PATH))
            + "' \"$@\" >> \"$dir/install.log\" 2>&1 ;;\n"
              "esac\n"));
    setElevationProgram(elevator);

    // A real install may take a while on a busy machine: step 3 waits long for it.
    const int installWait = 20000;
    auto window = makeWindow(installWait);
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
    QStringList labels;
    qint64 elapsed = 0;
    // The install step alone may use its 20 s, so the whole change gets 20000 + 60000 = 80000 ms.
    QVERIFY(runChange(
        window.get(), true, QString(), QString(), &labels, &elapsed, installWait + 60000));
    QCOMPARE(labels.mid(2), QStringList({ "0", "1", "2", "3", "4" }));
    QVERIFY2(QFileInfo::exists(unitPath()), qPrintable(readAll(m_dir.filePath("install.log"))));
    const QString stub = QLatin1Char('[') + m_daemon + QLatin1Char(']');
    // The unit names the installed program by its canonical path.
    const QString real = QLatin1Char('[')
        + QFileInfo(QStringLiteral(PLUME_DAEMON_PATH)).canonicalFilePath() + QLatin1Char(']');
    // The install was asked of the manager's own daemon path, while the start names the program
    // found in the unit that the real install wrote.
    QTRY_COMPARE(elevatedRuns(), QStringList({ stub + "[-install]", real }));
    // The manager follows the daemon into the system folder, with everything it had.
    QCOMPARE(dataFolder(), systemFolder);
    QCOMPARE(TaroSettings::filePath(), systemFolder + QStringLiteral("/settings.ini"));
    QCOMPARE(TaroSettings().value(QStringLiteral("server/as.service")).toString(),
        QStringLiteral("true"));
    QCOMPARE(missingData(data), QString());
    // What the user had is left where it was.
    QVERIFY(QFileInfo::exists(databasePath(userFolder)));

    // runChange appends, and the steps of the first change would otherwise still lead the list.
    labels.clear();
    QVERIFY(runChange(window.get(), false, QString(), QString(), &labels, &elapsed, 60000));
    QCOMPARE(labels.mid(2), QStringList({ "0", "1", "2", "3", "4" }));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(unitPath()), 60000);
    // No "-terminate" run is expected: systemctl still gives the "inactive" that init set, whereas
    // serviceToProgram sets "active".
    QCOMPARE(elevatedRuns(), QStringList({ stub + "[-install]", real, real + "[-uninstall]" }));
    // Going back to a child process doesn't move the data back; the manager stays in the system
    // folder.
    QCOMPARE(dataFolder(), systemFolder);
    QCOMPARE(TaroSettings().value(QStringLiteral("server/as.service")).toString(),
        QStringLiteral("false"));
    QCOMPARE(missingData(data), QString());
    // One start when the window opened and one after the change back.
    QTRY_COMPARE(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).count("[-exec]"), 2);
}

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
TARO_TEST_MAIN_IMPL(QApplication, TestRunMode)
#include "tst_runmode.moc"
