#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/tarostartuplog.h"
#include "platform/taroaccounts.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A manager under sanitizers on a loaded machine takes its time to start.
const int kLoadedWait = 120000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The real program on `root`, as the account `uid` (with its group `gid`) when it is not this
// process's own, with a runtime folder of that account.
class ManagerRun
{
public:
    ManagerRun(const QString &root, const QString &runtime, uint uid, uint gid)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PLUME_DATA_ROOT"), root);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("HOME"), runtime);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (uid == effectiveUserId()) {
            m_process.setProgram(QStringLiteral(PLUME_MANAGER_PATH));
        } else {
            m_process.setProgram(QStringLiteral("setpriv"));
            m_process.setArguments({ QStringLiteral("--reuid=%1").arg(uid),
                QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--clear-groups"),
                QStringLiteral("--"), QStringLiteral(PLUME_MANAGER_PATH) });
        }
    }
    ~ManagerRun() { stop(); }

    bool start()
    {
        m_process.start();
        return m_process.waitForStarted();
    }
    // Ends it as a request to end does; its exit code, -1 when it did not end.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        m_process.terminate();
        if (m_process.waitForFinished(kLoadedWait))
            return m_process.exitCode();
        m_process.kill();
        m_process.waitForFinished();
        return -1;
    }
    QProcess &process() { return m_process; }
    QString output() { return QString::fromLocal8Bit(m_said += m_process.readAll()); }

private:
    QProcess m_process;
    QByteArray m_said;
};

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void tellsOfSettingsSetAside();
    void tellsOfDamageFoundAfterStart();
    void runsOneManagerPerUser();
};

void TestStartup::init()
{
    // Each case starts as a program does: this process has read no file yet.
    QFile::remove(TaroSettings::filePath());
    (void)TaroSettings().value(QStringLiteral("server/port"));
    (void)TaroSettings::takeKeptAside();
}

void TestStartup::tellsOfSettingsSetAside()
{
    // A damaged file found by the first read of the start-up, before the window and its log
    // view exist: the Log page shows why, and a notice where the old file is.
    const QString path = TaroSettings::filePath();
    QVERIFY(writeFile(path,
        QByteArray("[server]\nport=9\0"
                   "000\n",
            18)));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TaroStartupLog startupLog;
    (void)TaroSettings().value(QStringLiteral("prefs/display.language"));
    const QString kept = path + QStringLiteral(".bad");
    QVERIFY(QFileInfo::exists(kept));

    TaroAppFacts facts;
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.daemonProgram = dir.filePath(QStringLiteral("no-daemon"));
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    TaroApp window(facts);
    TaroViewLog logger(window);
    startupLog.handOver(&window);

    const QString reason = QStringLiteral(
        "settings file %1 can't be read (it holds NUL bytes) and is kept as %2 : shared folders, "
        "accounts and settings start anew, with router port mapping and PIN registration off "
        "until they are turned on")
                               .arg(path, kept);
    QVERIFY2(logger.messages("sys").contains(reason),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
    QTRY_COMPARE(window.findChildren<QMessageBox *>().size(), 1);
    const QList<QMessageBox *> boxes = window.findChildren<QMessageBox *>();
    QCOMPARE(boxes.first()->windowTitle(), QStringLiteral("Settings File"));
    QVERIFY2(boxes.first()->text().contains(QStringLiteral("It is kept as %1.").arg(kept)),
        qPrintable(boxes.first()->text()));
    QTRY_VERIFY(boxes.first()->isVisible());
    boxes.first()->close();
    // Said once: the next start-up has nothing more to tell.
    QVERIFY(TaroSettings::takeKeptAside().file.isEmpty());
    QFile::remove(kept);
}

void TestStartup::tellsOfDamageFoundAfterStart()
{
    // NUL bytes written into the file while the manager runs: what it read before goes back in
    // its place, the Log page says so, and a notice where the damaged file is.
    const QString path = TaroSettings::filePath();
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), 19414);
        settings.setValue(QStringLiteral("server/uuid"), QStringLiteral("{0a1b}"));
        settings.setValue(QStringLiteral("server/dbus"), QStringLiteral("unix:path=/x"));
        settings.setValue(QStringLiteral("prefs/subtitle.font"), QStringLiteral("DejaVu Sans"));
        QVERIFY(settings.writeThrough());
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TaroAppFacts facts;
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.daemonProgram = dir.filePath(QStringLiteral("no-daemon"));
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    TaroApp window(facts);
    TaroViewLog logger(window);
    window.show();
    QCOMPARE(TaroSettings().value(QStringLiteral("server/port")).toInt(), 19414);
    // With the defaults its Settings page wrote in it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray held = file.readAll();
    file.close();

    QByteArray damaged = held;
    damaged.replace(3, 4, QByteArray(4, '\0'));
    QVERIFY(writeFile(path, damaged));
    // Any read finds it: here the window's, before a tray message.
    window.showMessage(QStringLiteral("x"), QSystemTrayIcon::Information);
    const QString kept = path + QStringLiteral(".bad");
    QVERIFY(QFileInfo::exists(kept));
    QTRY_COMPARE(window.findChildren<QMessageBox *>().size(), 1);
    const QMessageBox *box = window.findChildren<QMessageBox *>().first();
    QCOMPARE(box->windowTitle(), QStringLiteral("Settings File"));
    QVERIFY2(box->text().contains(QStringLiteral("It is kept as %1.").arg(kept))
            && box->text().contains(
                QStringLiteral("What was read of it before is written back in its place.")),
        qPrintable(box->text()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), held);
    file.close();
    const QString reason = QStringLiteral("settings file %1 can't be read (it holds NUL bytes) and "
                                          "is kept as %2 : what was read of it before is written "
                                          "back in its place")
                               .arg(path, kept);
    QVERIFY2(logger.messages("sys").contains(reason), qPrintable(logger.dump()));
    QVERIFY(TaroSettings::takeKeptAside().file.isEmpty());
    QFile::remove(kept);
}

void TestStartup::runsOneManagerPerUser()
{
    // The system data folder the install makes: its group may read and write it, and each of
    // its users runs a manager of their own on it; a second start of one user shows that user's
    // window and ends.
    uint otherUid = 0;
    uint otherGid = 0;
    QVERIFY(accountUserId(QStringLiteral("nobody"), &otherUid));
    QVERIFY(accountPrimaryGroup(otherUid, &otherGid));
    QVERIFY(otherUid != effectiveUserId());
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/plume-shared-XXXXXX"));
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString folder = root + QStringLiteral("/Olva/Plume Server");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(root + QStringLiteral("/Olva")).constData(), 0755), 0);
    QCOMPARE(::chown(QFile::encodeName(folder).constData(), 0, gid_t(otherGid)), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 02770), 0);
    {
        QSettings settings(folder + QStringLiteral("/settings.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("prefs/start.minimized"), true);
        settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
    }
    QCOMPARE(
        ::chmod(QFile::encodeName(folder + QStringLiteral("/settings.ini")).constData(), 0660), 0);
    // Each start with a runtime folder of its own: the lock is found in the data folder.
    const auto runtime = [&dir](const QString &name, uint uid) {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        ::chown(QFile::encodeName(path).constData(), uid_t(uid), gid_t(-1));
        ::chmod(QFile::encodeName(path).constData(), 0700);
        return path;
    };
    const uint ownUid = effectiveUserId();
    uint ownGid = 0;
    QVERIFY(accountPrimaryGroup(ownUid, &ownGid));
    const QString ownLock = folder + QStringLiteral("/PlumeServer-%1.lock").arg(ownUid);
    const QString otherLock = folder + QStringLiteral("/PlumeServer-%1.lock").arg(otherUid);

    ManagerRun first(root, runtime(QStringLiteral("run-own"), ownUid), ownUid, ownGid);
    QVERIFY(first.start());
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(ownLock), qPrintable(first.output()), kLoadedWait);
    ManagerRun other(root, runtime(QStringLiteral("run-other"), otherUid), otherUid, otherGid);
    QVERIFY(other.start());
    QTRY_VERIFY2_WITH_TIMEOUT(
        QFileInfo::exists(otherLock) || other.process().state() != QProcess::Running,
        qPrintable(other.output()), kLoadedWait);
    QVERIFY2(other.process().state() == QProcess::Running, qPrintable(other.output()));
    QCOMPARE(QFileInfo(otherLock).ownerId(), otherUid);

    // A second start of either user, from another runtime folder, wakes that user's manager.
    for (const uint uid : { otherUid, ownUid }) {
        const uint gid = uid == ownUid ? ownGid : otherGid;
        ManagerRun again(root, runtime(QStringLiteral("run-again-%1").arg(uid), uid), uid, gid);
        QVERIFY(again.start());
        const bool ended = again.process().waitForFinished(kLoadedWait);
        QVERIFY2(ended, qPrintable(again.output()));
        QCOMPARE(again.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(again.process().exitCode() == 0, qPrintable(again.output()));
    }
    QVERIFY2(first.process().state() == QProcess::Running, qPrintable(first.output()));
    QVERIFY2(other.process().state() == QProcess::Running, qPrintable(other.output()));
    QCOMPARE(other.stop(), 0);
    QCOMPARE(first.stop(), 0);
}

TARO_TEST_MAIN_IMPL(QApplication, TestStartup)
#include "tst_startup.moc"
