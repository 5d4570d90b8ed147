#include "core/tarosettings.h"
#include "platform/taroaccounts.h"
#include "support/tarorecordinglogger.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QLockFile>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

namespace {

int modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The content of a file, "-" when there is none.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

// A whole file with shares, accounts and what reaches outside turned off.
const char kWholeFile[] = "[folders]\n1\\name=Movies\n1\\path=/srv/movies\n1\\type=video\n"
                          "size=1\n\n[server]\nport=9000\nuse.auto.map=false\nuse.pin=false\n\n"
                          "[users]\n1\\name=alice\nsize=1\n";

// The name an unreadable file is kept under when `earlier` were kept before it.
QString keptName(const QString &path, int earlier)
{
    return path + QLatin1String(kUnreadableSuffix)
        + (earlier == 0 ? QString() : QStringLiteral(".%1").arg(earlier + 1));
}

enum WriteFailure { DiskFull, FileReadOnly, FolderReadOnly };

// What a case of the file table does once the file is there.
enum FileAction { ReadIt, SetOnFullDisk, RemoveOnFullDisk };

// The value of `key` as the table writes it: its text, or "-" when absent.
QString shown(const QSettings &settings, const QString &key)
{
    return settings.contains(key) ? settings.value(key).toString() : QStringLiteral("-");
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void choosesDataRoot_data();
    void choosesDataRoot();
    void judgesSystemFolder_data();
    void judgesSystemFolder();
    void makesDataFolderUnderOverride();
    void closesDataFolderToOthers();
    void keepsFolderFixedAfterFirstCall();
    void writesUtf8IniFile();
    void seesWhatAnotherProgramWroteWhileReading();
    void rechoosesFolderMadeMeanwhile();
    void copiesSettingsAndDatabase_data();
    void copiesSettingsAndDatabase();
    void copyOnFullDiskLeavesFileWhole();
    void keepsUnreadableFileAside_data();
    void keepsUnreadableFileAside();
    void keepsWhatTheFileHolds_data();
    void keepsWhatTheFileHolds();
    void failedWriteLeavesFileWhole_data();
    void failedWriteLeavesFileWhole();

private:
    QByteArray m_home;
};

void TestSettings::initTestCase()
{
    m_home = qgetenv("HOME");
}

void TestSettings::choosesDataRoot_data()
{
    QTest::addColumn<QString>("overridden");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<bool>("systemUsable");
    QTest::addColumn<QString>("expected");

    QTest::newRow("override as user") << "/srv/plume" << false << false << "/srv/plume";
    QTest::newRow("override as root") << "/srv/plume" << true << false << "/srv/plume";
    QTest::newRow("override over a usable system folder")
        << "/srv/plume" << false << true << "/srv/plume";
    QTest::newRow("root uses the system state folder") << "" << true << false << "/var/lib";
    QTest::newRow("user uses the user data folder")
        << "" << false << false << "/home/u/.local/share";
    QTest::newRow("user of the install's writable system folder")
        << "" << false << true << "/var/lib";
}

void TestSettings::choosesDataRoot()
{
    QFETCH(QString, overridden);
    QFETCH(bool, asRoot);
    QFETCH(bool, systemUsable);
    QFETCH(QString, expected);
    QCOMPARE(chooseDataRoot(overridden, asRoot, systemUsable, QStringLiteral("/var/lib"),
                 QStringLiteral("/home/u/.local/share")),
        expected);
}

void TestSettings::judgesSystemFolder_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("usable");

    QTest::newRow("writable folder") << "folder" << 0770 << true;
    QTest::newRow("absent") << "" << 0 << false;
    QTest::newRow("a file, not a folder") << "file" << 0660 << false;
    // Root writes anywhere; the case only says something for an ordinary account.
    QTest::newRow("unwritable folder") << "folder" << 0500 << runsAsSuperuser();
}

void TestSettings::judgesSystemFolder()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(bool, usable);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/Plume Server");
    if (entry == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
    else if (entry == QLatin1String("file"))
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    if (mode != 0)
        QVERIFY(setFileMode(path, uint(mode)));
    QCOMPARE(isWritableFolder(path), usable);
    setFileMode(path, 0700);
}

void TestSettings::makesDataFolderUnderOverride()
{
    const QString expected = TaroTest::dataRoot() + QStringLiteral("/Olva/Plume Server");
    QCOMPARE(dataFolder(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(cacheFolder(), expected + QStringLiteral("/cache"));
    QVERIFY(QFileInfo(cacheFolder()).isDir());
    QCOMPARE(TaroSettings::filePath(), expected + QStringLiteral("/settings.ini"));
    QCOMPARE(TaroSettings().fileName(), TaroSettings::filePath());
    // The process environment is left as it was.
    QCOMPARE(qgetenv("HOME"), m_home);
}

void TestSettings::closesDataFolderToOthers()
{
    // Owner and group read and write; nothing for others, since the file holds accounts.
    QCOMPARE(modeOf(dataFolder()), 02770);
    QCOMPARE(modeOf(TaroTest::dataRoot() + QStringLiteral("/Olva")), 02770);
}

void TestSettings::keepsFolderFixedAfterFirstCall()
{
    const QString folder = dataFolder();
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0750) == 0);
    QCOMPARE(dataFolder(), folder);
    // No second grant.
    QCOMPARE(modeOf(folder), 0750);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 02770) == 0);
}

void TestSettings::writesUtf8IniFile()
{
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("test/name"), QStringLiteral("Grüße"));
        settings.setValue(QStringLiteral("test/port"), 9000);
    }
    QFile file(TaroSettings::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.contains("[test]"));
    QVERIFY2(bytes.contains("name=Gr\xC3\xBC\xC3\x9F"
                            "e"),
        bytes.constData());
    QVERIFY(bytes.contains("port=9000"));
    QCOMPARE(TaroSettings().value(QStringLiteral("test/name")).toString(), QStringLiteral("Grüße"));
    // A file whose keys are all removed is never empty: an empty one reads as damaged.
    TaroSettings().remove(QStringLiteral("test"));
    QCOMPARE(contentOf(TaroSettings::filePath()), QByteArray("[General]\n"));
    QVERIFY(TaroSettings().allKeys().isEmpty());
    QVERIFY(!QFileInfo::exists(TaroSettings::filePath() + QStringLiteral(".bad")));
}

void TestSettings::seesWhatAnotherProgramWroteWhileReading()
{
    // The other program (the daemon, the manager) replaces the file with a new one, as QSettings
    // does, in bursts of writes, while this one reads it again and again. A read here that the
    // first write starts ends after the last: what is read after the burst must be its last
    // write, and a write here must keep it. A long file makes each read long.
    const QString path = TaroSettings::filePath();
    QByteArray filler = "[filler]\n";
    for (int index = 0; index < 2000; ++index)
        filler += "key" + QByteArray::number(index) + "=some value to read\n";
    const int rounds = 60;
    QStringList stale;
    for (int round = 0; round < rounds; ++round) {
        // Each write a key longer than the last: a rewrite of the same size within one tick
        // of the file clock is one no look at the file tells apart.
        QStringList steps;
        QByteArray next;
        for (int step = 0; step < 3; ++step) {
            next = filler + "[race]\nround=" + QByteArray::number(round)
                + "\nstep=" + QByteArray(step + 1, char('0' + step)) + "\n";
            steps << path + QStringLiteral(".step%1").arg(step);
            QVERIFY(writeFile(steps.last(), next));
        }
        std::atomic<bool> written { false };
        std::thread writer([&] {
            // New files renamed over it under the lock QSettings writes under, as it does.
            QLockFile lock(path + QStringLiteral(".lock"));
            lock.lock();
            for (const QString &step : qAsConst(steps))
                ::rename(QFile::encodeName(step).constData(), QFile::encodeName(path).constData());
            written = true;
        });
        while (!written)
            (void)TaroSettings().value(QStringLiteral("race/round"));
        writer.join();
        QCOMPARE(contentOf(path), next);
        const TaroSettings settings;
        const QString seen = settings.value(QStringLiteral("race/round")).toString()
            + QLatin1Char('.') + settings.value(QStringLiteral("race/step")).toString();
        if (seen != QStringLiteral("%1.222").arg(round))
            stale << QStringLiteral("round %1 read %2").arg(round).arg(seen);
        TaroSettings().setValue(QStringLiteral("race/mine"), round);
        if (!contentOf(path).contains("step=222"))
            stale << QStringLiteral("round %1 wrote over it").arg(round);
    }
    QVERIFY2(stale.isEmpty(), qPrintable(stale.join(QStringLiteral(", "))));
    TaroSettings().remove(QStringLiteral("race"));
    TaroSettings().remove(QStringLiteral("filler"));
}

void TestSettings::rechoosesFolderMadeMeanwhile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray root = qgetenv(kDataRootVariable);
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    // As an ordinary account: the test runs as root.
    qunsetenv(kDataRootVariable);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("user"))));
    qputenv(kSystemDataRootVariable, QFile::encodeName(dir.filePath(QStringLiteral("system"))));
    setDataRootSuperuserTest([] { return false; });
    rechooseDataFolder();

    const QString user = dir.filePath(QStringLiteral("user/Olva/Plume Server"));
    const QString system = dir.filePath(QStringLiteral("system/Olva/Plume Server"));
    QCOMPARE(systemDataFolder(), system);
    QCOMPARE(dataFolder(), user);
    QCOMPARE(cacheFolder(), user + QStringLiteral("/cache"));
    // The install makes its folder: the choice goes there, but only when asked to choose again.
    QVERIFY(QDir().mkpath(system));
    QCOMPARE(chooseDataFolder(), system);
    QCOMPARE(dataFolder(), user);
    rechooseDataFolder();
    QCOMPARE(dataFolder(), system);
    QCOMPARE(TaroSettings::filePath(), system + QStringLiteral("/settings.ini"));
    QCOMPARE(TaroSettings().fileName(), system + QStringLiteral("/settings.ini"));
    QCOMPARE(cacheFolder(), system + QStringLiteral("/cache"));
    QVERIFY(QFileInfo(cacheFolder()).isDir());

    qputenv(kDataRootVariable, root);
    qputenv("XDG_DATA_HOME", xdg);
    qunsetenv(kSystemDataRootVariable);
    setDataRootSuperuserTest(nullptr);
    rechooseDataFolder();
    QCOMPARE(dataFolder(), TaroTest::dataRoot() + QStringLiteral("/Olva/Plume Server"));
}

void TestSettings::copiesSettingsAndDatabase_data()
{
    QTest::addColumn<QByteArrayList>("from");
    QTest::addColumn<QByteArrayList>("to");
    QTest::addColumn<QByteArrayList>("expected");

    // settings.ini, metadata.db, metadata.db-wal, metadata.db-shm; "-" for none.
    QTest::newRow("into an install's folder")
        << QByteArrayList { "[server]\nport=9123\n", "db", "-", "-" }
        << QByteArrayList { "[server]\nas.service=true\n", "-", "-", "-" }
        << QByteArrayList { "[server]\nport=9123\n", "db", "-", "-" };
    QTest::newRow("with what the log holds")
        << QByteArrayList { "s", "db", "log", "index" } << QByteArrayList { "-", "-", "-", "-" }
        << QByteArrayList { "s", "db", "log", "-" };
    QTest::newRow("another database's log removed")
        << QByteArrayList { "s", "db", "-", "-" } << QByteArrayList { "old", "old", "old", "old" }
        << QByteArrayList { "s", "db", "-", "-" };
    QTest::newRow("no database yet")
        << QByteArrayList { "s", "-", "-", "-" } << QByteArrayList { "-", "-", "-", "-" }
        << QByteArrayList { "s", "-", "-", "-" };
}

void TestSettings::copiesSettingsAndDatabase()
{
    QFETCH(QByteArrayList, from);
    QFETCH(QByteArrayList, to);
    QFETCH(QByteArrayList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("user"));
    const QString target = dir.filePath(QStringLiteral("system"));
    const QStringList names { QStringLiteral("/settings.ini"), QStringLiteral("/metadata.db"),
        QStringLiteral("/metadata.db-wal"), QStringLiteral("/metadata.db-shm") };
    QCOMPARE(databasePath(target), target + names[1]);
    for (const QString &folder : { source, target })
        QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < names.size(); ++i) {
        if (from[i] != "-")
            QVERIFY(writeFile(source + names[i], from[i]));
        if (to[i] != "-")
            QVERIFY(writeFile(target + names[i], to[i]));
    }
    TaroRecordingLogger logger;
    QVERIFY(copyDataFiles(source, target));
    QVERIFY(logger.records().isEmpty());
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(contentOf(target + names[i]), expected[i]);
        // The source stays as it was.
        QCOMPARE(contentOf(source + names[i]), from[i]);
    }
}

void TestSettings::copyOnFullDiskLeavesFileWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("user"));
    const QString target = dir.filePath(QStringLiteral("system"));
    QVERIFY(QDir().mkpath(source));
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    QCOMPARE(disk.mount(target, 256 * 1024), QString());
    QVERIFY(writeFile(source + QStringLiteral("/settings.ini"), kWholeFile));
    QVERIFY(writeFile(target + QStringLiteral("/settings.ini"), "[server]\nas.service=true\n"));
    QCOMPARE(disk.fill(), QString());
    TaroRecordingLogger logger;
    QVERIFY(!copyDataFiles(source, target));
    QCOMPARE(logger.records().size(), 1);
    QVERIFY2(logger.records().first().message.endsWith(QStringLiteral("No space left on device")),
        qPrintable(logger.records().first().message));
    QCOMPARE(contentOf(target + QStringLiteral("/settings.ini")),
        QByteArray("[server]\nas.service=true\n"));
    QCOMPARE(disk.unmount(), QString());
}

void TestSettings::keepsUnreadableFileAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("earlier");

    const QByteArray whole(kWholeFile);
    QRandomGenerator random(60);
    QByteArray garbage(4096, '\0');
    for (char &byte : garbage)
        byte = char(random.bounded(256));
    QTest::newRow("readable") << whole << true << 0;
    QTest::newRow("binary garbage") << garbage << false << 0;
    QTest::newRow("an earlier one kept") << garbage << false << 1;
    QTest::newRow("two earlier ones kept") << garbage << false << 2;
}

void TestSettings::keepsUnreadableFileAside()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readable);
    QFETCH(int, earlier);

    const QString path = TaroSettings::filePath();
    for (int kept = 0; kept < earlier; ++kept)
        QVERIFY(writeFile(keptName(path, kept), "earlier " + QByteArray::number(kept)));
    QVERIFY(writeFile(path, content));
    TaroRecordingLogger logger;
    {
        const TaroSettings settings;
        if (readable) {
            QCOMPARE(settings.value(QStringLiteral("users/size")), QVariant(QStringLiteral("1")));
            QCOMPARE(settings.value(QStringLiteral("server/use.pin")).toBool(), false);
        } else {
            // Nothing of it is used: no share is left open without its accounts.
            QCOMPARE(settings.childGroups(), QStringList { QStringLiteral("server") });
            for (const char *key : { kPortMappingKey, kPinRegistrationKey }) {
                QVERIFY(settings.contains(QLatin1String(key)));
                QCOMPARE(settings.value(QLatin1String(key), true).toBool(), false);
            }
        }
    }
    QCOMPARE(contentOf(keptName(path, earlier)), readable ? QByteArray("-") : content);
    for (int kept = 0; kept < earlier; ++kept)
        QCOMPARE(contentOf(keptName(path, kept)), "earlier " + QByteArray::number(kept));
    if (readable) {
        QCOMPARE(contentOf(path), content);
        QCOMPARE(logger.records().size(), 0);
    } else {
        // The file starts anew with nothing reaching outside.
        QCOMPARE(contentOf(path), QByteArray("[server]\nuse.auto.map=false\nuse.pin=false\n"));
        QCOMPARE(logger.records().size(), 1);
        QCOMPARE(logger.records().first().level, int(TaroLogError));
        QCOMPARE(logger.records().first().tag, QByteArray("sys"));
        QCOMPARE(logger.records().first().message,
            QStringLiteral("settings file %1 can't be read (it holds NUL bytes) and is kept as %2 "
                           ": shared folders, accounts and settings start anew, with router port "
                           "mapping and PIN registration off until they are turned on")
                .arg(path, keptName(path, earlier)));
    }
    // Read again: nothing more is kept aside.
    (void)TaroSettings().value(QStringLiteral("server/port"));
    QVERIFY(!QFileInfo::exists(keptName(path, earlier + 1)));

    for (int kept = 0; kept <= earlier; ++kept)
        QFile::remove(keptName(path, kept));
    QFile::remove(path);
}

void TestSettings::keepsWhatTheFileHolds_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("keptAside");
    // Keys and the text each reads as afterwards ("-": absent).
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    // What the log says, one record each, in order.
    QTest::addColumn<QStringList>("logged");

    const QStringList server { QStringLiteral("server/port"), QStringLiteral("server/use.auto.map"),
        QStringLiteral("server/use.pin") };
    const QString fresh = QStringLiteral("-,false,false");
    const QByteArray whole(kWholeFile);
    const QString path = TaroSettings::filePath();
    const auto leftOut = [&path](int line, const char *why) {
        return QStringLiteral("settings file %1 line %2 is left out : %3")
            .arg(path)
            .arg(line)
            .arg(QLatin1String(why));
    };
    const auto notBoolean = [&path](int line, const char *key) {
        return QStringLiteral("settings file %1 line %2 : %3 is neither true nor false and reads "
                              "as false")
            .arg(path)
            .arg(line)
            .arg(QLatin1String(key));
    };
    const auto damaged = [&path](const char *why) {
        return QStringLiteral("settings file %1 can't be read (%2) and is kept as %1.bad : shared "
                              "folders, accounts and settings start anew, with router port "
                              "mapping and PIN registration off until they are turned on")
            .arg(path, QLatin1String(why));
    };
    const QString notStored
        = QStringLiteral("can't store settings file %1 : No space left on device").arg(path);

    QTest::newRow("comment lines")
        << QByteArray("# by hand\n[server]\nport=9000\n; Qt's own comment\n  # indented\n"
                      "use.pin=false\n")
        << int(ReadIt) << false << server << QStringList { "9000", "-", "false" }
        << QStringList { leftOut(1, "a comment"), leftOut(5, "a comment") };
    QTest::newRow("byte-order mark")
        << QByteArray("\xEF\xBB\xBF[server]\nport=9000\nuse.auto.map=true\n") << int(ReadIt)
        << false << server << QStringList { "9000", "true", "-" } << QStringList();
    QTest::newRow("CRLF line ends")
        << QByteArray("[server]\r\nport=9000\r\n\r\n[users]\r\n1\\name=alice\r\nsize=1\r\n")
        << int(ReadIt) << false << QStringList { "server/port", "users/1/name", "users/size" }
        << QStringList { "9000", "alice", "1" } << QStringList();
    QTest::newRow("stray line") << QByteArray(
        "[server]\nport=9000\nthis line has no equals sign\nuse.pin=false\n")
                                << int(ReadIt) << false << server
                                << QStringList { "9000", "-", "false" }
                                << QStringList { leftOut(3, "no '=' in it") };
    // Cut while written: what was written before the cut is kept.
    QTest::newRow("cut in a section name")
        << whole.left(whole.indexOf("[users]") + 4) << int(ReadIt) << false
        << QStringList { "folders/1/name", "server/port", "users/size" }
        << QStringList { "Movies", "9000", "-" }
        << QStringList { leftOut(12, "a section name without ']'") };
    QTest::newRow("cut in a key") << whole.left(whole.indexOf("name=alice") + 2) << int(ReadIt)
                                  << false
                                  << QStringList { "folders/1/name", "server/use.pin",
                                         "users/1/name" }
                                  << QStringList { "Movies", "false", "-" }
                                  << QStringList { leftOut(13, "no '=' in it") };
    QTest::newRow("NUL bytes") << QByteArray("[server]\nport=90\0"
                                             "00\n",
        18) << int(ReadIt) << true
                               << server << fresh.split(',')
                               << QStringList { damaged("it holds NUL bytes") };
    QTest::newRow("not text") << QByteArray("[server]\nport=\xFF\xFE\n") << int(ReadIt) << true
                              << server << fresh.split(',')
                              << QStringList { damaged("it is not UTF-8 text") };
    QTest::newRow("empty file") << QByteArray() << int(ReadIt) << true << server << fresh.split(',')
                                << QStringList { damaged("it is empty") };
    QTest::newRow("no key at all")
        << QByteArray("# all commented out\n#port=9000\n") << int(ReadIt) << true << server
        << fresh.split(',') << QStringList { damaged("no key can be read from it") };
    QTest::newRow("sections and Qt's comments only")
        << QByteArray("[General]\n; nothing set\n") << int(ReadIt) << false << server
        << QStringList { "-", "-", "-" } << QStringList();
    QTest::newRow("cut-short value")
        << QByteArray("[server]\nport=9000\nuse.auto.map=fal") << int(ReadIt) << false << server
        << QStringList { "9000", "false", "-" }
        << QStringList { notBoolean(3, "server/use.auto.map") };
    QTest::newRow("hand-typed no")
        << QByteArray("[server]\nuse.auto.map=True\nuse.pin=no ; off\n") << int(ReadIt) << false
        << server << QStringList { "-", "True", "false" }
        << QStringList { notBoolean(3, "server/use.pin") };
    QTest::newRow("full disk on write")
        << whole << int(SetOnFullDisk) << false << server
        << QStringList { "9000", "false", "false" } << QStringList { notStored };
    QTest::newRow("full disk on remove")
        << whole << int(RemoveOnFullDisk) << false
        << QStringList { "server/port", "users/1/name", "folders/1/path" }
        << QStringList { "9000", "alice", "/srv/movies" } << QStringList { notStored };
}

void TestSettings::keepsWhatTheFileHolds()
{
    QFETCH(QByteArray, content);
    QFETCH(int, action);
    QFETCH(bool, keptAside);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QStringList, logged);

    // A disk of the test's own: full to the last byte where the case says so.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    QCOMPARE(disk.mount(dataFolder(), 1024 * 1024), QString());
    const QString path = TaroSettings::filePath();
    QVERIFY(writeFile(path, content));
    if (action != ReadIt) {
        (void)TaroSettings().value(QStringLiteral("server/port"));
        QCOMPARE(disk.fill(), QString());
    }

    TaroRecordingLogger logger;
    {
        TaroSettings settings;
        if (action == SetOnFullDisk) {
            settings.setValue(QStringLiteral("server/port"), 9100);
            settings.setValue(QStringLiteral("server/use.pin"), true);
            QString why;
            QVERIFY(!settings.writeThrough(&why));
            QCOMPARE(why, QStringLiteral("No space left on device"));
        } else if (action == RemoveOnFullDisk) {
            settings.remove(QStringLiteral("users"));
            settings.remove(QStringLiteral("folders"));
        }
    }
    // What is read now is what the file holds: a change that could not be stored is not seen.
    {
        const TaroSettings settings;
        QStringList seen;
        for (const QString &key : qAsConst(keys))
            seen << shown(settings, key);
        QCOMPARE(seen, values);
    }
    QStringList messages;
    for (const TaroRecordingLogger::Record &record : logger.records())
        messages << QString::fromUtf8(record.tag) + QLatin1Char(' ') + record.message;
    QStringList expected;
    for (const QString &message : qAsConst(logged))
        expected << QStringLiteral("sys ") + message;
    QCOMPARE(messages.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));

    if (keptAside) {
        QCOMPARE(contentOf(path + QStringLiteral(".bad")), content);
        QCOMPARE(contentOf(path), QByteArray("[server]\nuse.auto.map=false\nuse.pin=false\n"));
    } else {
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".bad")));
        // A hand edit is left as it is until the next write; a write that failed leaves it whole.
        QCOMPARE(contentOf(path), content);
    }
    QStringList beside = QDir(dataFolder()).entryList(QDir::Files | QDir::Hidden);
    beside.removeAll(QStringLiteral("filler"));
    beside.removeAll(QStringLiteral("settings.ini.bad"));
    beside.removeAll(QStringLiteral("settings.ini.lock"));
    QCOMPARE(beside, QStringList { QStringLiteral("settings.ini") });

    if (action != ReadIt) {
        // Space again: the next write stores what this one sets, and nothing of the failed one.
        QCOMPARE(disk.release(), QString());
        {
            TaroSettings settings;
            settings.setValue(QStringLiteral("server/awake.policy"), 1);
            QVERIFY(settings.writeThrough());
        }
        const QByteArray now = contentOf(path);
        QVERIFY2(now.contains("awake.policy=1") && now.contains("port=9000")
                && now.contains("name=alice") && !now.contains("9100"),
            now.constData());
    }
    QCOMPARE(disk.unmount(), QString());
}

void TestSettings::failedWriteLeavesFileWhole_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("disk full") << int(DiskFull) << QStringLiteral("No space left on device");
    QTest::newRow("file read-only") << int(FileReadOnly) << QStringLiteral("Read-only file system");
    QTest::newRow("folder read-only")
        << int(FolderReadOnly) << QStringLiteral("Read-only file system");
}

void TestSettings::failedWriteLeavesFileWhole()
{
    QFETCH(int, failure);
    QFETCH(QString, reason);

    // As root file modes don't bite: a disk of the test's own, full or read-only.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    const QString folder = dataFolder();
    QCOMPARE(disk.mount(folder, 256 * 1024), QString());
    const QString path = TaroSettings::filePath();
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), 9000);
        settings.setValue(QStringLiteral("users/size"), 1);
        QVERIFY(settings.writeThrough());
    }
    const QByteArray before = contentOf(path);
    QVERIFY(before.contains("port=9000"));

    switch (WriteFailure(failure)) {
    case DiskFull:
        QCOMPARE(disk.fill(), QString());
        break;
    case FileReadOnly:
        QCOMPARE(disk.setFileReadOnly(path, true), QString());
        break;
    case FolderReadOnly:
        QCOMPARE(disk.setReadOnly(true), QString());
        break;
    }
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/dbus"), QStringLiteral("unix:path=/x"));
        QString why;
        QVERIFY(!settings.writeThrough(&why));
        QCOMPARE(why, reason);
    }
    // The old file whole, and no half-written one beside it.
    QCOMPARE(contentOf(path), before);
    QStringList beside = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    beside.removeAll(QStringLiteral("filler"));
    beside.removeAll(QStringLiteral("settings.ini.lock"));
    QCOMPARE(beside, QStringList { QStringLiteral("settings.ini") });

    // The cause gone, the next write reaches the file.
    switch (WriteFailure(failure)) {
    case DiskFull:
        QCOMPARE(disk.release(), QString());
        break;
    case FileReadOnly:
        QCOMPARE(disk.setFileReadOnly(path, false), QString());
        break;
    case FolderReadOnly:
        QCOMPARE(disk.setReadOnly(false), QString());
        break;
    }
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/dbus"), QStringLiteral("unix:path=/y"));
        QString why;
        QVERIFY2(settings.writeThrough(&why), qPrintable(why));
    }
    QVERIFY(contentOf(path).contains("dbus=\"unix:path=/y\""));
    QCOMPARE(disk.unmount(), QString());
}

TARO_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
