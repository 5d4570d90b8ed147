#include "core/tarosettings.h"
#include "daemon/tarodaemon.h"
#include "platform/taroservicemanager.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

const char kDataSubfolder[] = "/Olva/Plume Server";
// A first start on a loaded machine, under the sanitizers, takes its time.
const int kDaemonWait = 180000;
// The disk of a data folder: room for the settings, the database and the control socket.
const qint64 kDiskBytes = 2 * 1024 * 1024;
// An address a daemon before this one stored, which no daemon answers now.
const char kOldAddress[] = "unix:path=/nowhere/run/control,guid=0123456789abcdef0123456789abcdef";

enum Failure { DiskFull, SettingsReadOnly, FolderReadOnly };

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What a folder holds, every kind of entry.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// What a daemon left in the temporary folder `folder`. Qt's GUI start makes, for an account
// without XDG_RUNTIME_DIR, an empty "runtime-<account>" folder there that every run shares.
QStringList leftIn(const QString &folder)
{
    QStringList left = entriesOf(folder);
    for (const QString &entry : entriesOf(folder)) {
        const QString path = folder + QLatin1Char('/') + entry;
        if (entry.startsWith(QLatin1String("runtime-")) && QFileInfo(path).isDir()
            && entriesOf(path).isEmpty())
            left.removeAll(entry);
    }
    return left;
}

// PlumeDaemon on a data root of its own; with `ownNetwork` in a network namespace of its own,
// where the default port is always free.
class Daemon
{
public:
    explicit Daemon(const QString &root)
        : m_root(root)
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QString::fromLatin1(kDataRootVariable), root);
        m_env.insert(QString::fromLatin1(TaroServiceManager::kUnitFolderVariable),
            root + QStringLiteral("/units"));
        m_env.insert(
            QString::fromLatin1(TaroServiceManager::kSystemctlVariable), QStringLiteral("false"));
        m_env.insert(QStringLiteral("PLUME_PIN_URL"), QStringLiteral("http://127.0.0.1:1/"));
        m_env.insert(QStringLiteral("PLUME_IP_ECHO"), QStringLiteral("127.0.0.1:1"));
        m_env.remove(QStringLiteral("INVOCATION_ID"));
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }

    ~Daemon()
    {
        if (QTest::currentTestFailed()) {
            m_out += m_process.readAllStandardOutput();
            m_err += m_process.readAllStandardError();
            qWarning().noquote() << "daemon output:" << m_out.right(3000) << m_err.right(3000);
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    QString folder() const { return m_root + QLatin1String(kDataSubfolder); }
    QString settingsPath() const { return folder() + QStringLiteral("/settings.ini"); }
    QVariant setting(const QString &key) const { return TaroTest::settingOf(settingsPath(), key); }
    void setEnvironment(const QString &name, const QString &value) { m_env.insert(name, value); }
    QProcess &process() { return m_process; }

    bool start(const QStringList &arguments, bool ownNetwork = false)
    {
        const QString refusal = TaroTestLan::refusalToServe();
        if (!refusal.isEmpty()) {
            qWarning("%s", qPrintable(refusal));
            return false;
        }
        m_out.clear();
        m_err.clear();
        m_process.setProcessEnvironment(m_env);
        if (ownNetwork) {
            m_process.setProgram(QStringLiteral("unshare"));
            m_process.setArguments(
                QStringList { QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""),
                    QStringLiteral(PLUME_DAEMON_PATH) }
                + arguments);
        } else {
            m_process.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
            m_process.setArguments(arguments);
        }
        m_process.start();
        return m_process.waitForStarted(10000);
    }

    // Waits by the clock until it has stored an address of its own, or has ended.
    bool waitServing()
    {
        (void)QTest::qWaitFor(
            [this] { return isServing() || m_process.state() == QProcess::NotRunning; },
            kDaemonWait);
        return isServing();
    }

    bool isServing() const
    {
        const QString address = setting(QStringLiteral("server/dbus")).toString();
        return !address.isEmpty() && address != QLatin1String(kOldAddress);
    }

    bool finish()
    {
        const bool ended = m_process.waitForFinished(kDaemonWait);
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return ended;
    }

    bool terminate() { return ::kill(pid_t(m_process.processId()), SIGTERM) == 0 && finish(); }

    QString errors() const { return QString::fromLocal8Bit(m_err); }

    // The daemon's log over its control link, records joined by new lines.
    QString log()
    {
        QDBusConnection peer = QDBusConnection::connectToPeer(
            setting(QStringLiteral("server/dbus")).toString(), QStringLiteral("datafolder"));
        QDBusMessage call = QDBusMessage::createMethodCall(QString(), QStringLiteral("/log"),
            QStringLiteral("taro.ServerLog"), QStringLiteral("getLog"));
        call.setArguments({ 0u, -1 });
        const QDBusMessage reply = peer.call(call);
        QDBusConnection::disconnectFromPeer(QStringLiteral("datafolder"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return QString();
        QByteArray records = reply.arguments().at(1).toByteArray();
        return QString::fromUtf8(records.replace('\x1e', '\n'));
    }

    // Calls `method` of `interface` at `path` without arguments; the reply's first value.
    QVariant control(const QString &path, const QString &interface, const QString &method)
    {
        QDBusConnection peer = QDBusConnection::connectToPeer(
            setting(QStringLiteral("server/dbus")).toString(), QStringLiteral("datafolder"));
        const QDBusMessage reply
            = peer.call(QDBusMessage::createMethodCall(QString(), path, interface, method));
        QDBusConnection::disconnectFromPeer(QStringLiteral("datafolder"));
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            ? reply.arguments().first()
            : QVariant(reply.errorMessage());
    }

private:
    QString m_root;
    QProcessEnvironment m_env;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// Settings with a port of their own and nothing sent outside.
void writeServingSettings(const QString &path, bool asService)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
    settings.setValue(QString::fromLatin1(kPortMappingKey), false);
    settings.setValue(QString::fromLatin1(kPinRegistrationKey), false);
    settings.setValue(QStringLiteral("server/as.service"), asService);
    settings.setValue(QStringLiteral("server/dbus"), QString::fromLatin1(kOldAddress));
}

} // namespace

// The daemon and its data folder: one it can't write, a settings file it can't read, and what a
// killed daemon leaves behind.
class TestDataFolder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endsWhenItCantPublishItsControlLink_data();
    void endsWhenItCantPublishItsControlLink();
    void startsWithNothingOutsideAfterUnreadableSettings();
    void killedDaemonLeavesNoTemporaryFile();
};

void TestDataFolder::endsWhenItCantPublishItsControlLink_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("asService");
    QTest::addColumn<QString>("said");
    const QString notStored = QStringLiteral("E daemon: can't store the control address in %1 : ");
    QTest::newRow("disk full") << int(DiskFull) << false
                               << notStored + QStringLiteral("No space left on device");
    QTest::newRow("settings.ini read-only")
        << int(SettingsReadOnly) << false << notStored + QStringLiteral("Read-only file system");
    QTest::newRow("data folder read-only")
        << int(FolderReadOnly) << false
        << QStringLiteral("E daemon: can't open the control interfaces : ");
    // Under the service manager: nothing on a console, the same end (the manager can reach
    // it no more than a child).
    QTest::newRow("disk full, service") << int(DiskFull) << true << QString();
}

void TestDataFolder::endsWhenItCantPublishItsControlLink()
{
    QFETCH(int, failure);
    QFETCH(bool, asService);
    QFETCH(QString, said);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    Daemon daemon(root.path());
    if (asService)
        daemon.setEnvironment(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123456789abcdef"));
    const QStringList arguments = asService ? QStringList() : QStringList { "-exec" };
    TaroSmallDisk disk;
    QCOMPARE(disk.mount(daemon.folder(), kDiskBytes), QString());
    writeServingSettings(daemon.settingsPath(), asService);
    const QByteArray before = contentOf(daemon.settingsPath());

    switch (Failure(failure)) {
    case DiskFull:
        QCOMPARE(disk.fill(), QString());
        break;
    case SettingsReadOnly:
        QCOMPARE(disk.setFileReadOnly(daemon.settingsPath(), true), QString());
        break;
    case FolderReadOnly:
        QCOMPARE(disk.setReadOnly(true), QString());
        break;
    }
    QVERIFY(daemon.start(arguments));
    QVERIFY(daemon.finish());
    QCOMPARE(daemon.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.process().exitCode(), int(TaroDaemon::kExitNoControlLink));
    if (!said.isEmpty())
        QVERIFY2(daemon.errors().contains(
                     said.contains(QLatin1String("%1")) ? said.arg(daemon.settingsPath()) : said),
            qPrintable(daemon.errors()));
    QCOMPARE(contentOf(daemon.settingsPath()), before);

    // The cause gone, the next start serves.
    switch (Failure(failure)) {
    case DiskFull:
        QCOMPARE(disk.release(), QString());
        break;
    case SettingsReadOnly:
        QCOMPARE(disk.setFileReadOnly(daemon.settingsPath(), false), QString());
        break;
    case FolderReadOnly:
        QCOMPARE(disk.setReadOnly(false), QString());
        break;
    }
    QVERIFY(daemon.start(arguments));
    QVERIFY(daemon.waitServing());
    // The address is stored before the server listens.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return daemon.control(QStringLiteral("/server"), QStringLiteral("taro.StreamServer"),
                       QStringLiteral("isStarted"))
                == QVariant(true);
        },
        kDaemonWait));
    QVERIFY(daemon.terminate());
    QCOMPARE(daemon.process().exitCode(), 0);
}

void TestDataFolder::startsWithNothingOutsideAfterUnreadableSettings()
{
    // Empty, as a write that lost its data leaves it: damaged, never a first start.
    const QByteArray cut;
    QTemporaryDir root;
    QVERIFY(root.isValid());
    Daemon daemon(root.path());
    QVERIFY(QDir().mkpath(daemon.folder()));
    QVERIFY(writeFile(daemon.settingsPath(), cut));

    // The file starts anew on the default port, which its own network keeps free.
    QVERIFY(daemon.start({ QStringLiteral("-exec") }, true));
    QVERIFY(daemon.waitServing());
    const QString kept = daemon.settingsPath() + QLatin1String(kUnreadableSuffix);
    QCOMPARE(contentOf(kept), cut);
    QCOMPARE(daemon.setting(QString::fromLatin1(kPortMappingKey)), QVariant("false"));
    QCOMPARE(daemon.setting(QString::fromLatin1(kPinRegistrationKey)), QVariant("false"));
    QCOMPARE(daemon.control(QStringLiteral("/files"), QStringLiteral("taro.FileRegistry"),
                 QStringLiteral("listBindings")),
        QVariant(QStringList()));
    const QString message
        = QStringLiteral("settings file %1 can't be read (it is empty) and is kept as %2")
              .arg(daemon.settingsPath(), kept);
    QVERIFY2(daemon.log().contains(message), qPrintable(daemon.log()));
    QVERIFY(daemon.terminate());
    // Said on its console too.
    QVERIFY2(
        daemon.errors().contains(QStringLiteral("E sys: ") + message), qPrintable(daemon.errors()));
}

void TestDataFolder::killedDaemonLeavesNoTemporaryFile()
{
    QTemporaryDir root;
    QTemporaryDir temporary;
    QVERIFY(root.isValid() && temporary.isValid());
    Daemon daemon(root.path());
    daemon.setEnvironment(QStringLiteral("TMPDIR"), temporary.path());
    QVERIFY(QDir().mkpath(daemon.folder()));
    writeServingSettings(daemon.settingsPath(), false);

    for (int run = 0; run < 2; ++run) {
        QVERIFY(daemon.start({ QStringLiteral("-exec") }));
        QVERIFY(daemon.waitServing());
        // Its UPnP device is up (or has failed on this network): its documents were made.
        QVERIFY(QTest::qWaitFor(
            [&] { return daemon.log().contains(QLatin1String("register services ")); },
            kDaemonWait));
        QCOMPARE(leftIn(temporary.path()), QStringList());
        if (run == 0) {
            QVERIFY(daemon.process().state() == QProcess::Running);
            daemon.process().kill();
            QVERIFY(daemon.finish());
            QCOMPARE(leftIn(temporary.path()), QStringList());
            // What it leaves is the next one's to take over: only its control socket.
            QCOMPARE(entriesOf(daemon.folder() + QStringLiteral("/run")),
                QStringList { QStringLiteral("control") });
            writeServingSettings(daemon.settingsPath(), false);
        } else {
            QCOMPARE(entriesOf(daemon.folder() + QStringLiteral("/run")),
                QStringList { QStringLiteral("control") });
            QVERIFY(daemon.terminate());
            QCOMPARE(daemon.process().exitCode(), 0);
            QCOMPARE(leftIn(temporary.path()), QStringList());
        }
    }
}

// The mounts of the test's disks stay its own: it leaves the machine's before any thread starts.
int main(int argc, char **argv)
{
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    if (!mounts.isEmpty()) {
        std::fprintf(stderr, "FAIL: %s\n", qPrintable(mounts));
        return 1;
    }
    TaroTest::prepareEnvironment();
    QCoreApplication app(argc, argv);
    TestDataFolder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_datafolder.moc"
