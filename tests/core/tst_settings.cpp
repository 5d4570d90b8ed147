/*
 * Exercises the settings store against real files: where the data folder lies, how the INI text is
 * read and written, and what survives a damaged, unreadable or hand-edited file, a full or
 * read-only disk, or a killed writer. A typical case puts bytes at the settings path, opens
 * short-lived store objects on it, then compares the values seen, the bytes on disk and the log
 * records, often with Qt's own INI reader as the judge. The cases share one process, one data
 * folder and what the store remembers of earlier reads, so they clear the file first and put back
 * changed environment, modes and mounts. Tests of disk failures mount a small disk over the data
 * folder.
 */
#include "core/taroinitext.h"
#include "core/tarosettings.h"
#include "platform/taroaccounts.h"
#include "support/tarofilemodes.h"
#include "support/tarorecordinglogger.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRect>
#include <QtTest>

#include <atomic>
#include <type_traits>
#include <cstdio>
#include <thread>

#include <csignal>

#include <sys/stat.h>

namespace {

// Gives the twelve mode bits, so the set-group-ID bit counts in a comparison: 02770 and 0770
// differ. It gives -1 when the path can't be looked up, which equals no mode and has every low bit
// set, so a test for "no rights for others" fails on it as well.
int modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Truncates and rewrites the file in place, unlike the rename by which the programs replace it. A
// plain string literal passed here ends at its first NUL, so content holding NUL bytes must come
// as a QByteArray built with a length.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The content of a file, "-" when there is none.
QByteArray contentOf(const QString &path)
{
    // An empty file gives an empty array and so stays distinct from "-", which the tables rely on
    // to tell "no file" from "file with nothing in it". A file that can't be opened for its mode
    // also gives "-".
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

// Lets the store of this process see that `path` is gone: what it read of an earlier file there
// is not what a damaged one found next is replaced with.
void removeSeen(const QString &path)
{
    // The order matters: both files must be gone before the look on the last line, since that look
    // is what makes the store notice the absence. Without it a case that damages the file would
    // get the content of an earlier case written back.
    QFile::remove(path);
    // Nor is what the last write kept beside it.
    QFile::remove(path + QLatin1String(kLastStoredSuffix));
    (void)TaroSettings().value(QStringLiteral("server/port"));
}

// A whole file with shares, accounts and what reaches outside turned off.
const char kWholeFile[] = "[folders]\n1\\name=Movies\n1\\path=/srv/movies\n1\\type=video\n"
                          "size=1\n\n[server]\nport=9000\nuse.auto.map=false\nuse.pin=false\n\n"
                          "[users]\n1\\name=alice\nsize=1\n";

// The name an unreadable file is kept under when `earlier` were kept before it.
QString keptName(const QString &path, int earlier)
{
    // The first kept file has the bare suffix and the count starts at 2 after that: earlier 0
    // gives "settings.ini.bad", 1 gives "settings.ini.bad.2" and 2 gives "settings.ini.bad.3".
    return path + QLatin1String(kUnreadableSuffix)
        + (earlier == 0 ? QString() : QStringLiteral(".%1").arg(earlier + 1));
}

// Passed through the test table as int and cast back in the test, as the enum is not declared to
// Qt's type system, which a table column needs.
enum WriteFailure { DiskFull, FileReadOnly, FolderReadOnly };

// What a case of the file table does once the file is there.
enum FileAction {
    // The plain case: a store object is opened and closed without a change, then a second one
    // reads the values. Nothing may be written unless the file is damaged.
    ReadIt,
    // Sets two values and asks for the write at once, so the refusal comes back to the caller with
    // its reason.
    SetOnFullDisk,
    // Removes two groups and lets the object's end do the write, so the failure shows only in the
    // log and in what is read next.
    RemoveOnFullDisk,
    // With the temporary folder full: the file replaced by the other program and read again,
    // or a value set.
    ReadChangedOnFullTemp,
    // The write must succeed here: only the temporary folder is full, the data folder has room.
    SetOnFullTemp
};

// The value of `key` as the table writes it: its text, or "-" when absent.
QString shown(const TaroSettings &settings, const QString &key)
{
    // The presence is asked first, since value() alone gives an empty text both for an absent key
    // and for one stored empty.
    return settings.contains(key) ? settings.value(key).toString() : QStringLiteral("-");
}

// What Qt's own INI reader (UTF-8) makes of `text`.
QSettings::SettingsMap qtRead(const QByteArray &text)
{
    // A new folder for each call gives QSettings a path it has not met, so nothing it holds of an
    // earlier text can be mixed in. The folder is made under the temporary path, so a test that
    // has pointed TMPDIR at a full disk must put it back before calling this.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qt.ini"));
    // A failure comes back as a map no expected result equals, so the comparison in the caller
    // fails and prints the path.
    if (!writeFile(path, text))
        return { { QStringLiteral("can't write"), path } };
    QSettings ini(path, QSettings::IniFormat);
    // The codec must be set before the first key is asked for; without it Qt 5 reads the bytes of
    // an INI file as Latin-1 and "ü" would come out as two characters.
    ini.setIniCodec("UTF-8");
    QSettings::SettingsMap map;
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys)
        map.insert(key, ini.value(key));
    return map;
}

// The text Qt's own INI writer (UTF-8) makes of `map`.
QByteArray qtWrite(const QSettings::SettingsMap &map)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qt.ini"));
    {
        // QSettings writes when it is destroyed, so the inner block has to end before the file is
        // read back.
        QSettings ini(path, QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            ini.setValue(it.key(), it.value());
    }
    return contentOf(path);
}

// Without the keys Qt can't look up by name (empty, with a "/" first or last, or "//").
QSettings::SettingsMap lookedUp(QSettings::SettingsMap map)
{
    // Works on its own copy of the map, so the caller's stays whole. erase() gives the next entry,
    // which is why the step forward is only in the other branch. QSettings tidies the slashes of a
    // name before it looks it up, so value() can't find such an entry even though allKeys() lists
    // it; both sides of a comparison are passed through here to drop them alike.
    for (auto it = map.begin(); it != map.end();) {
        if (it.key().isEmpty() || it.key().startsWith(QLatin1Char('/'))
            || it.key().endsWith(QLatin1Char('/')) || it.key().contains(QStringLiteral("//")))
            it = map.erase(it);
        else
            ++it;
    }
    return map;
}

// A map as lines of key, type and value, to compare and to show.
QStringList described(const QSettings::SettingsMap &map)
{
    // The debug text of a QVariant names its type, so the number 9000 and the text "9000" give
    // different lines and a lost type shows as a failure. The map is sorted by key, so two equal
    // maps give the same lines in the same order.
    QStringList lines;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QString value;
        // The stream is a temporary that ends with this statement, so the text is complete before
        // the next line uses it.
        QDebug(&value).nospace() << it.value();
        lines << it.key() + QLatin1Char('=') + value;
    }
    return lines;
}

// Qt's sync() and status() are not virtual: through a QSettings pointer they would store nothing
// and report success.
static_assert(!std::is_base_of<QSettings, TaroSettings>::value,
    "TaroSettings holds its QSettings and is not one");

} // namespace

// QtTest runs the private slots in the order they are declared here and calls a slot named with
// "_data" once before its test to fill the table, then the test once per row. A failing check
// returns from the slot at once, so the restoring steps at the end of a test are reached only when
// it passes.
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
    void writesValuesAsQtDoes_data();
    void writesValuesAsQtDoes();
    void readsTextAsQtDoes_data();
    void readsTextAsQtDoes();
    void keepsEveryKeyOfHandEditThroughWrites_data();
    void keepsEveryKeyOfHandEditThroughWrites();
    void keepsWhatWasReadWhileUnreadable();
    void showsNothingOfFileNeverRead();
    void writesBackWhatWasReadWhenDamagedLater_data();
    void writesBackWhatWasReadWhenDamagedLater();
    void restoresNewestEitherProgramStored_data();
    void restoresNewestEitherProgramStored();
    void usesNothingOfDamagedFileLeftInPlace_data();
    void usesNothingOfDamagedFileLeftInPlace();
    void killedWritersLeaveNoCopyOutside();

private:
    // HOME as it was before the first test asked for the data folder; compared after the folder
    // was made, to show that making it does not alter the environment.
    QByteArray m_home;
};

// Runs before the tests of the class, which is what makes the value a usable "before".
void TestSettings::initTestCase()
{
    m_home = qgetenv("HOME");
}

// The rows fix an order of precedence: an override wins over everything, then the system folder
// for root or for a user who can write there, then the user's own folder. For example no override,
// not root and a usable system folder gives "/var/lib"; with the last fact turned false it gives
// "/home/u/.local/share".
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
    // Root gets the system folder even though it is not usable yet, since root can make it.
    QTest::newRow("root uses the system state folder") << "" << true << false << "/var/lib";
    QTest::newRow("user uses the user data folder")
        << "" << false << false << "/home/u/.local/share";
    QTest::newRow("user of the install's writable system folder")
        << "" << false << true << "/var/lib";
}

// The function under test takes each fact as an argument, so the rows need neither root rights nor
// a real "/var/lib".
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

// An empty entry makes nothing on disk, and mode 0 means the mode is not set. The file row has
// mode 0660, so it can be written to and is refused for not being a folder, not for its rights.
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

// The path is built under a temporary folder of its own for each row, so a folder left by one row
// can't make the "absent" row pass or fail.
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
    // Set after the entry is made, since the mode given at creation would be narrowed by the
    // process's creation mask.
    if (mode != 0)
        QVERIFY(setFileMode(path, uint(mode)));
    QCOMPARE(isWritableFolder(path), usable);
    // Gives the owner full rights again so that the temporary folder can be cleared away. The
    // result is not checked because the "absent" row has no entry to change.
    setFileMode(path, 0700);
}

// Asking for the folder is also what makes it: the check right after the first call finds it on
// disk, and the cache folder inside it likewise. The override decides only the root; the two name
// parts below it are added by the code under test.
void TestSettings::makesDataFolderUnderOverride()
{
    const QString expected = TaroTest::dataRoot() + QStringLiteral("/Olva/Plume Server");
    QCOMPARE(dataFolder(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(cacheFolder(), expected + QStringLiteral("/cache"));
    QVERIFY(QFileInfo(cacheFolder()).isDir());
    QCOMPARE(TaroSettings::filePath(), expected + QStringLiteral("/settings.ini"));
    // The static path and the one an open object works on must agree, as the tests edit the file
    // by the first and read it through the second.
    QCOMPARE(TaroSettings().fileName(), TaroSettings::filePath());
    // The process environment is left as it was.
    QCOMPARE(qgetenv("HOME"), m_home);
}

// The leading 2 in 02770 is the set-group-ID bit: on Linux what is made in such a folder takes the
// folder's group, so files made by one account stay within reach of the group's other members.
void TestSettings::closesDataFolderToOthers()
{
    // Owner and group read and write; nothing for others, since the file holds accounts.
    QCOMPARE(modeOf(dataFolder()), 02770);
    // The folder above gets the same mode, as it is made by the same call; a looser one there
    // would let others list what lies below.
    QCOMPARE(modeOf(TaroTest::dataRoot() + QStringLiteral("/Olva")), 02770);
}

// The folder is chosen and given its mode once per process. The test narrows the mode by hand to
// 0750 and asks again: had the grant been repeated, the mode would be back at 02770.
void TestSettings::keepsFolderFixedAfterFirstCall()
{
    const QString folder = dataFolder();
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0750) == 0);
    QCOMPARE(dataFolder(), folder);
    // No second grant.
    QCOMPARE(modeOf(folder), 0750);
    // Puts the mode back, as the later tests use the same folder.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 02770) == 0);
}

// Looks at the stored bytes themselves, not only at what the store reads back, because a reader
// and a writer that share the same wrong encoding would agree with each other.
void TestSettings::writesUtf8IniFile()
{
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("test/name"), QStringLiteral("Grüße"));
        settings.setValue(QStringLiteral("test/port"), 9000);
    }
    // Opened after the block above has ended: the settings object stores its changes when it is
    // destroyed.
    QFile file(TaroSettings::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.contains("[test]"));
    // "ü" is C3 BC and "ß" is C3 9F in UTF-8. The literal is split before the last "e" because a
    // hex escape takes all hex digits that follow, and "\x9Fe" would be one number.
    QVERIFY2(bytes.contains("name=Gr\xC3\xBC\xC3\x9F"
                            "e"),
        bytes.constData());
    QVERIFY(bytes.contains("port=9000"));
    QCOMPARE(TaroSettings().value(QStringLiteral("test/name")).toString(), QStringLiteral("Grüße"));
    // A file whose keys are all removed is never empty: an empty one reads as damaged.
    TaroSettings().remove(QStringLiteral("test"));
    // Compares the whole file, so it holds only if no earlier test left a key behind. The bare
    // section line is what tells an emptied settings file from one cut to nothing, which is
    // treated as damage.
    QCOMPARE(contentOf(TaroSettings::filePath()), QByteArray("[General]\n"));
    QVERIFY(TaroSettings().allKeys().isEmpty());
    QVERIFY(!QFileInfo::exists(TaroSettings::filePath() + QStringLiteral(".bad")));
}

// The main thread reads in a loop while a second thread swaps in three new files. What is checked
// is the state after the burst: a read must give the third file's values, and a write must build
// on them and not on an older read.
void TestSettings::seesWhatAnotherProgramWroteWhileReading()
{
    // The other program (the daemon, the manager) replaces the file with a new one, as QSettings
    // does, in bursts of writes, while this one reads it again and again. A read here that the
    // first write starts ends after the last: what is read after the burst must be its last
    // write, and a write here must keep it. A long file makes each read long.
    const QString path = TaroSettings::filePath();
    // Two thousand keys make one read slow enough for the renames to fall inside it, which is the
    // moment the test is after.
    QByteArray filler = "[filler]\n";
    for (int index = 0; index < 2000; ++index)
        filler += "key" + QByteArray::number(index) + "=some value to read\n";
    const int rounds = 60;
    // Rounds that went wrong are collected and reported together, since how often and in which
    // rounds it happens says more about a race than the first hit.
    QStringList stale;
    for (int round = 0; round < rounds; ++round) {
        // Each write a key longer than the last: a rewrite of the same size within one tick
        // of the file clock is one no look at the file tells apart.
        QStringList steps;
        QByteArray next;
        // Gives "step=0", "step=11" and "step=222", so each file is one byte longer than the one
        // before. All three are written before the thread starts, which leaves only quick renames
        // for the burst itself.
        for (int step = 0; step < 3; ++step) {
            next = filler + "[race]\nround=" + QByteArray::number(round)
                + "\nstep=" + QByteArray(step + 1, char('0' + step)) + "\n";
            steps << path + QStringLiteral(".step%1").arg(step);
            QVERIFY(writeFile(steps.last(), next));
        }
        // Atomic because one thread sets it while the other polls it; a plain bool would be a data
        // race and the loop might never see it change.
        std::atomic<bool> written { false };
        std::thread writer([&] {
            // New files renamed over it under the lock QSettings writes under, as it does.
            QLockFile lock(path + QStringLiteral(".lock"));
            // One lock spans all three renames, so no write through the store can come between
            // them.
            lock.lock();
            for (const QString &step : qAsConst(steps))
                ::rename(QFile::encodeName(step).constData(), QFile::encodeName(path).constData());
            // Set after the last rename but with the lock still held, so the reading loop goes on
            // for as long as the file can change.
            written = true;
        });
        // Each pass makes a new object, which looks at the file again; the value itself is of no
        // interest here.
        while (!written)
            (void)TaroSettings().value(QStringLiteral("race/round"));
        // No check stands between the start of the thread and this line: a failing one would
        // return from the function, and destroying a thread that was not joined ends the whole
        // program.
        writer.join();
        // First makes sure of the starting point: the file is the third one, so a wrong value
        // below comes from the reader and not from the renames.
        QCOMPARE(contentOf(path), next);
        const TaroSettings settings;
        // Both keys are read from one object, giving for round 7 the text "7.222". "7.11" would be
        // a read stopped at the second file, "6.222" one from the round before.
        const QString seen = settings.value(QStringLiteral("race/round")).toString()
            + QLatin1Char('.') + settings.value(QStringLiteral("race/step")).toString();
        if (seen != QStringLiteral("%1.222").arg(round))
            stale << QStringLiteral("round %1 read %2").arg(round).arg(seen);
        // A write stores the whole set of keys, not just the one that was set. If it started from
        // an older read, the file would fall back to "step=0" or "step=11", which the next check
        // would find.
        TaroSettings().setValue(QStringLiteral("race/mine"), round);
        if (!contentOf(path).contains("step=222"))
            stale << QStringLiteral("round %1 wrote over it").arg(round);
    }
    QVERIFY2(stale.isEmpty(), qPrintable(stale.join(QStringLiteral(", "))));
    // Takes out the test's keys so that the later tests start without the long file.
    TaroSettings().remove(QStringLiteral("race"));
    TaroSettings().remove(QStringLiteral("filler"));
}

// Walks through an install that happens while the program runs. The choice is made from the
// environment, from who runs the process and from what exists on disk, so the test sets all three,
// and the chosen folder may change only on an explicit request.
void TestSettings::rechoosesFolderMadeMeanwhile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Kept for the restoring steps at the end; the rest of the tests need the override that is
    // removed here.
    const QByteArray root = qgetenv(kDataRootVariable);
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    // As an ordinary account: the test runs as root.
    qunsetenv(kDataRootVariable);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("user"))));
    qputenv(kSystemDataRootVariable, QFile::encodeName(dir.filePath(QStringLiteral("system"))));
    // Replaces the question "is this root?", because root would be given the system folder at once
    // and the user's folder would never be chosen.
    setDataRootSuperuserTest([] { return false; });
    // Without this call the changes to the environment have no effect, as the folder chosen
    // earlier stays in force.
    rechooseDataFolder();

    const QString user = dir.filePath(QStringLiteral("user/Olva/Plume Server"));
    const QString system = dir.filePath(QStringLiteral("system/Olva/Plume Server"));
    QCOMPARE(systemDataFolder(), system);
    // The system folder is named but does not exist yet, so it isn't usable and the choice falls
    // to the user's own.
    QCOMPARE(dataFolder(), user);
    QCOMPARE(cacheFolder(), user + QStringLiteral("/cache"));
    // The install makes its folder: the choice goes there, but only when asked to choose again.
    QVERIFY(QDir().mkpath(system));
    // Tells what would be chosen now without acting on it: the next line still gives the user's
    // folder. A caller can thus compare the two and move the data before it switches.
    QCOMPARE(chooseDataFolder(), system);
    QCOMPARE(dataFolder(), user);
    rechooseDataFolder();
    QCOMPARE(dataFolder(), system);
    // The settings path, a newly made settings object and the cache folder follow the switch
    // together; one of them lagging behind would split the data over two folders.
    QCOMPARE(TaroSettings::filePath(), system + QStringLiteral("/settings.ini"));
    QCOMPARE(TaroSettings().fileName(), system + QStringLiteral("/settings.ini"));
    QCOMPARE(cacheFolder(), system + QStringLiteral("/cache"));
    QVERIFY(QFileInfo(cacheFolder()).isDir());

    qputenv(kDataRootVariable, root);
    qputenv("XDG_DATA_HOME", xdg);
    qunsetenv(kSystemDataRootVariable);
    // A null function brings back the real test for root. It and the variables must be in place
    // before the folder is chosen again on the next line.
    setDataRootSuperuserTest(nullptr);
    rechooseDataFolder();
    // Makes sure the later tests work in the test's own folder again and not in the temporary one,
    // which is about to be removed.
    QCOMPARE(dataFolder(), TaroTest::dataRoot() + QStringLiteral("/Olva/Plume Server"));
}

// Each list holds four entries that go by position with the file names in the test: the content of
// each file before the copy at the source and at the target, and after it at the target.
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
    // The write-ahead log goes along because SQLite may hold committed data there that is not yet
    // in the database file. The -shm file is only an index of that log, which SQLite builds again,
    // so it is not copied.
    QTest::newRow("with what the log holds")
        << QByteArrayList { "s", "db", "log", "index" } << QByteArrayList { "-", "-", "-", "-" }
        << QByteArrayList { "s", "db", "log", "-" };
    // The target had a database of its own. Its log and index must go even though the source has
    // none: left beside the new database they would belong to another one.
    QTest::newRow("another database's log removed")
        << QByteArrayList { "s", "db", "-", "-" } << QByteArrayList { "old", "old", "old", "old" }
        << QByteArrayList { "s", "db", "-", "-" };
    // Having no database is not a failure: the settings are copied alone and the copy reports
    // success.
    QTest::newRow("no database yet")
        << QByteArrayList { "s", "-", "-", "-" } << QByteArrayList { "-", "-", "-", "-" }
        << QByteArrayList { "s", "-", "-", "-" };
}

// Lays out both folders from the row, copies, and compares each file on both sides, so a file left
// behind at the target or changed at the source fails the row.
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
    // Ties the list of names to the path the programs use for the database.
    QCOMPARE(databasePath(target), target + names[1]);
    for (const QString &folder : { source, target })
        QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < names.size(); ++i) {
        if (from[i] != "-")
            QVERIFY(writeFile(source + names[i], from[i]));
        if (to[i] != "-")
            QVERIFY(writeFile(target + names[i], to[i]));
    }
    // Created just before the copy so that it records only what the copy says, and a copy that
    // works says nothing.
    TaroRecordingLogger logger;
    QVERIFY(copyDataFiles(source, target));
    QVERIFY(logger.records().isEmpty());
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(contentOf(target + names[i]), expected[i]);
        // The source stays as it was.
        QCOMPARE(contentOf(source + names[i]), from[i]);
    }
}

// The target already holds settings and its disk has no byte left. The copy must fail, say why
// once, and leave the old file as it was, which rules out emptying the target file before the new
// content is safely written.
void TestSettings::copyOnFullDiskLeavesFileWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("user"));
    const QString target = dir.filePath(QStringLiteral("system"));
    QVERIFY(QDir().mkpath(source));
    // The disk helper answers with an empty text when all went well and with the problem
    // otherwise, so its calls are compared with an empty QString. This call comes before the first
    // mount.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    // Only the target lies on the small disk. The source is outside it and stays readable, so the
    // one thing that can fail is the writing.
    QCOMPARE(disk.mount(target, 256 * 1024), QString());
    QVERIFY(writeFile(source + QStringLiteral("/settings.ini"), kWholeFile));
    QVERIFY(writeFile(target + QStringLiteral("/settings.ini"), "[server]\nas.service=true\n"));
    // Filled last, since the two files above need room themselves.
    QCOMPARE(disk.fill(), QString());
    TaroRecordingLogger logger;
    QVERIFY(!copyDataFiles(source, target));
    QCOMPARE(logger.records().size(), 1);
    // The message must end in the system's own reason; the part before it, with the paths, is left
    // open.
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
    // A fixed seed gives the same 4096 bytes in every run. The values run from 0 to 255, so NUL
    // bytes are among them, which the expected log message names as the reason.
    QRandomGenerator random(60);
    QByteArray garbage(4096, '\0');
    for (char &byte : garbage)
        byte = char(random.bounded(256));
    // The counterpart to the others: a file that reads must stay in place, with nothing kept aside
    // and nothing logged.
    QTest::newRow("readable") << whole << true << 0;
    QTest::newRow("binary garbage") << garbage << false << 0;
    QTest::newRow("an earlier one kept") << garbage << false << 1;
    QTest::newRow("two earlier ones kept") << garbage << false << 2;
}

// The first store object made on a damaged file does all the work: it moves the file's bytes to
// the next free name, puts a fresh file in place and logs it. Earlier kept files must not be
// written over, as they may be the only copy of someone's accounts.
void TestSettings::keepsUnreadableFileAside()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readable);
    QFETCH(int, earlier);

    const QString path = TaroSettings::filePath();
    // As found by a program's first read: nothing read before goes in its place.
    removeSeen(path);
    // Fills the names that are taken already. With two earlier ones, the new one has to land on
    // the third name.
    for (int kept = 0; kept < earlier; ++kept)
        QVERIFY(writeFile(keptName(path, kept), "earlier " + QByteArray::number(kept)));
    QVERIFY(writeFile(path, content));
    TaroRecordingLogger logger;
    {
        const TaroSettings settings;
        if (readable) {
            // The value is compared as a text: numbers come back from an INI file as strings.
            QCOMPARE(settings.value(QStringLiteral("users/size")), QVariant(QStringLiteral("1")));
            QCOMPARE(settings.value(QStringLiteral("server/use.pin")).toBool(), false);
        } else {
            // Nothing of it is used: no share is left open without its accounts.
            QCOMPARE(settings.childGroups(), QStringList { QStringLiteral("server") });
            // The default handed in is true, so getting false shows that the value really is set
            // and does not come from the caller's own fallback.
            for (const char *key : { kPortMappingKey, kPinRegistrationKey }) {
                QVERIFY(settings.contains(QLatin1String(key)));
                QCOMPARE(settings.value(QLatin1String(key), true).toBool(), false);
            }
        }
    }
    // For a readable file this name must not exist; otherwise it must hold the damaged bytes
    // exactly, so that they can still be repaired by hand.
    QCOMPARE(contentOf(keptName(path, earlier)), readable ? QByteArray("-") : content);
    for (int kept = 0; kept < earlier; ++kept)
        QCOMPARE(contentOf(keptName(path, kept)), "earlier " + QByteArray::number(kept));
    if (readable) {
        QCOMPARE(contentOf(path), content);
        QCOMPARE(logger.records().size(), 0);
    } else {
        // The file starts anew with nothing reaching outside.
        QCOMPARE(contentOf(path), QByteArray("[server]\nuse.auto.map=false\nuse.pin=false\n"));
        // Exactly one record, although the object above was asked for several values.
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
    // Had the fresh file been taken for damaged too, it would now have been moved to the following
    // name.
    QVERIFY(!QFileInfo::exists(keptName(path, earlier + 1)));

    // Runs up to and including the name this row used. For the readable row that file doesn't
    // exist and the removal does nothing.
    for (int kept = 0; kept <= earlier; ++kept)
        QFile::remove(keptName(path, kept));
    QFile::remove(path);
}

// Each row gives a file, what is done with it, the values read afterwards and the exact log. The
// rows draw one line: a slip in a hand edit costs its own line and is logged with the line's
// number, while a file that is empty, binary or without any key counts as damaged as a whole and
// is kept aside.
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

    // The three keys most rows look at, in the order their expected values are listed.
    const QStringList server { QStringLiteral("server/port"), QStringLiteral("server/use.auto.map"),
        QStringLiteral("server/use.pin") };
    // What a file started anew gives for those keys: no port, and both ways of reaching outside
    // turned off. Rows for damaged files split this at the commas.
    const QString fresh = QStringLiteral("-,false,false");
    const QByteArray whole(kWholeFile);
    const QString path = TaroSettings::filePath();
    // For a line of which nothing is used.
    const auto leftOut = [&path](int line, const char *why) {
        return QStringLiteral("settings file %1 line %2 is left out : %3")
            .arg(path)
            .arg(line)
            .arg(QLatin1String(why));
    };
    // For a line that is used with a correction, such as a value cut at an open quote or a section
    // name completed.
    const auto inPart = [&path](int line, const char *why) {
        return QStringLiteral("settings file %1 line %2 : %3")
            .arg(path)
            .arg(line)
            .arg(QLatin1String(why));
    };
    const char quoteOpen[] = "a quote is left open : its value ends with the line";
    const char backslashAtEnd[] = "it ends in '\\' : the next line is read on its own";
    const auto notBoolean = [&path](int line, const char *key) {
        return QStringLiteral("settings file %1 line %2 : %3 is neither true nor false and reads "
                              "as false")
            .arg(path)
            .arg(line)
            .arg(QLatin1String(key));
    };
    // The path stands in the text twice and both places are filled by one call. Passing both
    // values together also keeps a "%" followed by a digit in the path from being taken for a
    // place to fill.
    const auto damaged = [&path](const char *why) {
        return QStringLiteral("settings file %1 can't be read (%2) and is kept as %1.bad : shared "
                              "folders, accounts and settings start anew, with router port "
                              "mapping and PIN registration off until they are turned on")
            .arg(path, QLatin1String(why));
    };
    // The encoding is judged line by line, so one line typed in another editor does not change how
    // the rest is read.
    const auto latin1 = [&path](int line) {
        return QStringLiteral("settings file %1 line %2 is not UTF-8 and is read as "
                              "Windows-1252")
            .arg(path)
            .arg(line);
    };
    const QString notStored
        = QStringLiteral("can't store settings file %1 : No space left on device").arg(path);

    // Lines starting with "#" are reported, even indented, but the ";" line is not: it is the INI
    // format's own comment, which Qt accepts as well.
    QTest::newRow("comment lines")
        << QByteArray("# by hand\n[server]\nport=9000\n; Qt's own comment\n  # indented\n"
                      "use.pin=false\n")
        << int(ReadIt) << false << server << QStringList { "9000", "-", "false" }
        << QStringList { leftOut(1, "a comment"), leftOut(5, "a comment") };
    // A hand edit's slip costs its own line, never the lines after it.
    QTest::newRow("quote in a comment")
        << QByteArray("[server]\n# moved to the 27\" monitor room\nport=18971\nuse.auto.map=false\n"
                      "use.pin=false\n\n[users]\n1\\name=alice\n1\\password=\"{{QUJD}}\"\nsize=1\n")
        << int(ReadIt) << false
        << QStringList { "server/port", "server/use.auto.map", "server/use.pin", "users/1/name",
               "users/1/password", "users/size" }
        << QStringList { "18971", "false", "false", "alice", "{{QUJD}}", "1" }
        << QStringList { leftOut(2, "a comment") };
    // The quotes in a line without "=" open nothing, so the lines after it are read as usual.
    QTest::newRow("quote in a stray line")
        << QByteArray("[server]\nport=9000\nthe \"big\" room\nuse.pin=false\n\n[users]\n"
                      "1\\name=\"alice\"\nsize=1\n")
        << int(ReadIt) << false
        << QStringList { "server/port", "server/use.pin", "users/1/name", "users/size" }
        << QStringList { "9000", "false", "alice", "1" }
        << QStringList { leftOut(3, "no '=' in it") };
    // Taken by Qt's rule, an open quote would swallow the lines up to the next quote, and with
    // them the port and the PIN setting. Here it ends with its line, so the name reads as Movies
    // and all that follows is kept.
    QTest::newRow("quote left open, keys and sections after it")
        << QByteArray("[folders]\n1\\name=\"Movies\n1\\path=/srv/movies\nsize=1\n\n[server]\n"
                      "port=9000\nuse.pin=false\n\n[users]\n1\\name=\"alice\"\nsize=1\n")
        << int(ReadIt) << false
        << QStringList { "folders/1/name", "folders/1/path", "folders/size", "server/port",
               "server/use.pin", "users/1/name", "users/size" }
        << QStringList { "Movies", "/srv/movies", "1", "9000", "false", "alice", "1" }
        << QStringList { inPart(2, quoteOpen) };
    // The same rule seen from the other side: the value is just "a", and the rest of it, b",
    // becomes a line of its own with no "=" in it.
    QTest::newRow("raw line end inside quotes")
        << QByteArray("[s]\r\nk=\"a\r\nb\"\r\nj=w\r\n") << int(ReadIt) << false
        << QStringList { "s/k", "s/j" } << QStringList { "a", "w" }
        << QStringList { inPart(2, quoteOpen), leftOut(3, "no '=' in it") };
    // In Qt's reader a backslash at the end joins the next line to the value, and the entry's name
    // would become part of its path. Here the backslash is dropped and the next line stands for
    // itself.
    QTest::newRow("backslash at a line's end")
        << QByteArray("[folders]\n1\\path=/srv/movies\\\n1\\name=Movies\nsize=1\n") << int(ReadIt)
        << false << QStringList { "folders/1/path", "folders/1/name", "folders/size" }
        << QStringList { "/srv/movies", "Movies", "1" }
        << QStringList { inPart(2, backslashAtEnd) };
    QTest::newRow("CR line ends") << QByteArray(
        "[server]\rport=9000\r# the \"old\" port\ruse.pin=false\r\r[users]\r"
        "1\\name=alice\rsize=1\r") << int(ReadIt)
                                  << false
                                  << QStringList { "server/port", "server/use.pin", "users/1/name" }
                                  << QStringList { "9000", "false", "alice" }
                                  << QStringList { leftOut(3, "a comment") };
    // CR and LF together count as one line end; counted singly the comment would be on a later
    // line than 3.
    QTest::newRow("CRLF line ends, a quote in a comment")
        << QByteArray("[server]\r\nport=9000\r\n# a 27\" screen\r\nuse.pin=false\r\n")
        << int(ReadIt) << false << server << QStringList { "9000", "-", "false" }
        << QStringList { leftOut(3, "a comment") };
    // The mark at the start must be skipped before the line is judged, or the "#" would not be its
    // first character.
    QTest::newRow("byte-order mark, a quote in a comment")
        << QByteArray("\xEF\xBB\xBF# a \"note\r\n[server]\r\nport=9000\r\n") << int(ReadIt) << false
        << server << QStringList { "9000", "-", "-" } << QStringList { leftOut(1, "a comment") };
    // Spaces at the ends of a section name are dropped and those inside it are kept.
    QTest::newRow("section names with spaces")
        << QByteArray("[ server ]\nport=9000\n[my shares]\nk=v\n") << int(ReadIt) << false
        << QStringList { "server/port", "my shares/k" } << QStringList { "9000", "v" }
        << QStringList();
    // Keys before the first section have no group in their name: "port" and "server/port" are two
    // keys.
    QTest::newRow("key outside any section")
        << QByteArray("port=1\n[server]\nport=9000\n") << int(ReadIt) << false
        << QStringList { "port", "server/port" } << QStringList { "1", "9000" } << QStringList();
    // The last setting wins, as it does in Qt. The log names the line that lost, 2, and the one
    // that won, 4.
    QTest::newRow("key repeated") << QByteArray("[server]\nport=9000\nuse.pin=false\nport=9100\n")
                                  << int(ReadIt) << false << server
                                  << QStringList { "9100", "-", "false" }
                                  << QStringList { QStringLiteral(
                                         "settings file %1 line 2 is left out : server/port is set "
                                         "again on line 4")
                                                       .arg(path) };
    // Unlike the comment row above, the mark stands before a section here. Were it taken as part
    // of the line, the section and its keys would be lost.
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
        << QStringList { inPart(12, "a section name without ']' : read as [use]") };
    // Cuts the file after "1\na", the start of its thirteenth line. That line has no "=" yet and
    // is dropped; the twelve before it stay in use.
    QTest::newRow("cut in a key") << whole.left(whole.indexOf("name=alice") + 2) << int(ReadIt)
                                  << false
                                  << QStringList { "folders/1/name", "server/use.pin",
                                         "users/1/name" }
                                  << QStringList { "Movies", "false", "-" }
                                  << QStringList { leftOut(13, "no '=' in it") };
    // The length is given because the text holds a NUL: 16 bytes up to "port=90", the NUL, and one
    // more character make 18. The literal is split after "\0" since "\000" would be a single octal
    // escape.
    QTest::newRow("NUL bytes") << QByteArray("[server]\nport=90\0"
                                             "00\n",
        18) << int(ReadIt) << true
                               << server << fresh.split(',')
                               << QStringList { damaged("it holds NUL bytes") };
    // A hand edit in a Latin-1 editor: every key is kept.
    QTest::newRow("Latin-1 value")
        << QByteArray("[folders]\n1\\name=Vid\xE9os\n1\\path=/srv/vid\xE9os \xE0 voir\nsize=1\n\n"
                      "[server]\nport=9000\nuse.pin=false\n")
        << int(ReadIt) << false
        << QStringList { "folders/1/name", "folders/1/path", "folders/size", "server/port",
               "server/use.pin" }
        << QStringList { QStringLiteral("Vidéos"), QStringLiteral("/srv/vidéos à voir"), "1",
               "9000", "false" }
        << QStringList { latin1(2), latin1(3) };
    // Bytes that aren't UTF-8 are reported only where they reach a value. Here they are all in
    // comments, and the one record is for the "#" line being left out. The note after the port is
    // cut off, so the port is plain 9000.
    QTest::newRow("Latin-1 comments")
        << QByteArray("[server]\n; r\xE9glage \xE0 la main\nport=9000 ; \xE9t\xE9\n"
                      "# ancien r\xE9glage\nuse.pin=false\n")
        << int(ReadIt) << false << server << QStringList { "9000", "-", "false" }
        << QStringList { leftOut(4, "a comment") };
    // Holds no NUL, so it is turned away by another test than the row above: control characters
    // that don't occur in text.
    QTest::newRow("not text") << QByteArray("\x01\x02\x03=\x04\x05\x06\x07\x08\x0E\x0F\n"
                                            "[server]\nport=\x10\x11\x12\x13\n")
                              << int(ReadIt) << true << server << fresh.split(',')
                              << QStringList { damaged("it is not text") };
    // The store itself leaves "[General]" in a file without keys, so no bytes at all means that
    // something cut the file.
    QTest::newRow("empty file") << QByteArray() << int(ReadIt) << true << server << fresh.split(',')
                                << QStringList { damaged("it is empty") };
    // Compare with the next row: lines that are all left out give no sign that this was a settings
    // file, so it is kept aside and started anew.
    QTest::newRow("no key at all")
        << QByteArray("# all commented out\n#port=9000\n") << int(ReadIt) << true << server
        << fresh.split(',') << QStringList { damaged("no key can be read from it") };
    // Sections without keys are fine, as this is the shape the store gives a file whose keys were
    // all removed. The port mapping and PIN keys are then simply absent and not forced to false.
    QTest::newRow("sections and Qt's comments only")
        << QByteArray("[General]\n; nothing set\n") << int(ReadIt) << false << server
        << QStringList { "-", "-", "-" } << QStringList();
    // The cut leaves "fal". A value that is neither true nor false reads as false, so a cut can't
    // turn port mapping on.
    QTest::newRow("cut-short value")
        << QByteArray("[server]\nport=9000\nuse.auto.map=fal") << int(ReadIt) << false << server
        << QStringList { "9000", "false", "-" }
        << QStringList { notBoolean(3, "server/use.auto.map") };
    // "True" is accepted in any case of letters and keeps its spelling; "no" is not a word the
    // store knows and becomes false. The note after ";" is not part of the value.
    QTest::newRow("hand-typed no")
        << QByteArray("[server]\nuse.auto.map=True\nuse.pin=no ; off\n") << int(ReadIt) << false
        << server << QStringList { "-", "True", "false" }
        << QStringList { notBoolean(3, "server/use.pin") };
    // A list is read by the entries the file holds; its size line only counts them.
    const QByteArray twoUsers("[users]\n1\\name=alice\n1\\comment=one\n2\\name=bob\n"
                              "2\\comment=two\n");
    // The third user is asked for too: it must be absent in each row, which shows that a size too
    // high adds no empty entries.
    const QStringList users { QStringLiteral("users/1/name"), QStringLiteral("users/2/name"),
        QStringLiteral("users/2/comment"), QStringLiteral("users/3/name"),
        QStringLiteral("users/size") };
    // The size reads as 2 whatever the file says, because it is counted from the entries.
    const QStringList bothUsers { "alice", "bob", "two", "-", "2" };
    QTest::newRow("list without size line")
        << twoUsers << int(ReadIt) << false << users << bothUsers
        << QStringList { inPart(2, "users has no size line : the entries it holds (2) are read") };
    QTest::newRow("list size too low")
        << twoUsers + "size=1\n" << int(ReadIt) << false << users << bothUsers
        << QStringList { inPart(
               6, "users/size is 1, but the list holds 2 : the entries it holds are read") };
    // Taken at its word, a size of 5 would give three accounts without a name.
    QTest::newRow("list size too high")
        << twoUsers + "size=5\n" << int(ReadIt) << false << users << bothUsers
        << QStringList { inPart(
               6, "users/size is 5, but the list holds 2 : the entries it holds are read") };
    // The entries keep their order but are numbered anew: what the file calls 3 is read as
    // users/2, and so bob and his comment "two" move together. The size line is right here, so
    // only the numbering is reported.
    QTest::newRow("list numbered with a gap")
        << QByteArray("[users]\n1\\name=alice\n3\\name=bob\n3\\comment=two\nsize=2\n")
        << int(ReadIt) << false << users << bothUsers
        << QStringList { inPart(
               5, "users numbers its entries 1, 3 : they are read in that order as 1 to 2") };
    // A size with no entries behind it gives an empty list and not three blank users.
    QTest::newRow("list with only a size")
        << QByteArray("[server]\nport=9000\n[users]\nsize=3\n") << int(ReadIt) << false
        << QStringList { "server/port", "users/1/name", "users/size" }
        << QStringList { "9000", "-", "0" }
        << QStringList { inPart(
               4, "users/size is 3, but the list holds 0 : the entries it holds are read") };
    // Cut short where an editor's crash or a full disk leaves it: at the size line's "=".
    QTest::newRow("list cut short")
        << QByteArray("[server]\nport=9000\n\n[folders]\n1\\name=Movies\n1\\path=/srv/movies\n"
                      "1\\type=video\n1\\enabled=true\nsize=")
        << int(ReadIt) << false
        << QStringList { "server/port", "folders/1/name", "folders/1/path", "folders/size" }
        << QStringList { "9000", "Movies", "/srv/movies", "1" }
        << QStringList { inPart(9,
                             "the file ends in this line, with no line end and no value : it was "
                             "cut short"),
               inPart(9,
                   "folders/size is \"\", not a number : the entries the list holds (1) are "
                   "read") };
    // The 8888 in the result is the store's default port and has nothing to do with the 8888 in
    // the note: the next row gets the same number from 70000. A "#" after a value does not start a
    // comment, so the whole text is the value and fails as a number.
    QTest::newRow("value with a note after it")
        << QByteArray("[server]\nport=19403 # old 8888\nawake.policy=1\nuse.pin=false\n")
        << int(ReadIt) << false
        << QStringList { "server/port", "server/awake.policy", "server/use.pin" }
        << QStringList { "8888", "1", "false" }
        << QStringList { inPart(2,
               "server/port is \"19403 # old 8888\", not a port number from 1 to 65535 : 8888 "
               "is used instead") };
    // Both values are checked against what the programs accept, and each falls back on its own
    // default: 8888 for the port and 0 for the policy.
    QTest::newRow("port out of range, policy a word")
        << QByteArray("[server]\nport=70000\nawake.policy=always\n") << int(ReadIt) << false
        << QStringList { "server/port", "server/awake.policy" } << QStringList { "8888", "0" }
        << QStringList { inPart(2,
                             "server/port is \"70000\", not a port number from 1 to 65535 : "
                             "8888 is used instead"),
               inPart(3, "server/awake.policy is \"always\", not 0, 1 or 2 : 0 is used instead") };
    // A "[" at the start is enough to open a section. Were the line dropped instead, the keys
    // below it would land in the wrong group or in none.
    QTest::newRow("section name without ']'")
        << QByteArray("[server\nport=9000\n[users\n1\\name=alice\nsize=1\n") << int(ReadIt)
        << false << QStringList { "server/port", "users/1/name" }
        << QStringList { "9000", "alice" }
        << QStringList { inPart(1, "a section name without ']' : read as [server]"),
               inPart(3, "a section name without ']' : read as [users]") };
    // Typed in a Windows editor: its quotes, dash and euro sign.
    QTest::newRow("Windows-1252 value")
        << QByteArray("[users]\n1\\name=alice\n1\\comment=\x93" "big\x94 screen \x96 \x80 5\n"
                      "size=1\n")
        << int(ReadIt) << false << QStringList { "users/1/comment" }
        << QStringList { QStringLiteral("\u201Cbig\u201D screen \u2013 \u20AC 5") }
        << QStringList { latin1(3) };
    // Two values are set but one record is expected: the failure is logged per write, and the
    // object's end does not try again. The values read are still those of the file.
    QTest::newRow("full disk on write")
        << whole << int(SetOnFullDisk) << false << server
        << QStringList { "9000", "false", "false" } << QStringList { notStored };
    // Accounts and shares whose removal could not be stored must still be read, or the running
    // program and the file would disagree about who has access.
    QTest::newRow("full disk on remove")
        << whole << int(RemoveOnFullDisk) << false
        << QStringList { "server/port", "users/1/name", "folders/1/path" }
        << QStringList { "9000", "alice", "/srv/movies" } << QStringList { notStored };
    // Nothing of the file goes through the temporary folder.
    const QStringList everything { QStringLiteral("server/port"), QStringLiteral("server/use.pin"),
        QStringLiteral("users/1/name"), QStringLiteral("folders/1/path") };
    // The file on disk changed after this process had read it, so the values can't come from
    // memory and the new file has to be parsed with no room for a temporary copy.
    QTest::newRow("full temporary folder, a changed file read")
        << whole << int(ReadChangedOnFullTemp) << false << everything
        << QStringList { "9000", "false", "alice", "/srv/movies" } << QStringList();
    // The same for writing: the two new values are stored and the keys not touched are still
    // there.
    QTest::newRow("full temporary folder, a value set")
        << whole << int(SetOnFullTemp) << false << everything
        << QStringList { "9100", "true", "alice", "/srv/movies" } << QStringList();
}

// Runs in steps whose order counts: put the file on a disk of its own, bring about the shortage,
// act, then read through a new object and compare values, log, bytes and the files beside it. The
// recording of the log starts only after the preparation.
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
    // Mounted over the data folder itself, so the settings path stays the same and the paths in
    // the expected messages, built when the table was filled, still fit.
    QCOMPARE(disk.mount(dataFolder(), 1024 * 1024), QString());
    const QString path = TaroSettings::filePath();
    // A damaged file is found as by a program's first read: nothing read before replaces it.
    removeSeen(path);
    QVERIFY(writeFile(path, content));
    // The two kinds of shortage are kept apart: one leaves no room where the file lies, the other
    // only in the temporary folder.
    const bool fullDisk = action == SetOnFullDisk || action == RemoveOnFullDisk;
    const bool fullTemp = action == ReadChangedOnFullTemp || action == SetOnFullTemp;
    // The file is read once while there is room and only then is the disk filled, which leaves the
    // write as the step that runs out of space.
    if (fullDisk) {
        (void)TaroSettings().value(QStringLiteral("server/port"));
        QCOMPARE(disk.fill(), QString());
    }
    // Declared outside the block below because the mount has to last until the checks at the end.
    TaroSmallDisk temp;
    const QString tempFolder = TaroTest::dataRoot() + QStringLiteral("/full-tmp");
    const QByteArray tempBefore = qgetenv("TMPDIR");
    if (fullTemp) {
        // What this process read of the file before is cached under its size and time.
        if (action == ReadChangedOnFullTemp)
            QVERIFY(writeFile(path, "[server]\nport=1\n"));
        // Shows that the earlier content is what this process remembers: port 1 for the row in
        // which the file is about to change, 9000 otherwise.
        QCOMPARE(TaroSettings().value(QStringLiteral("server/port")).toString(),
            action == ReadChangedOnFullTemp ? QStringLiteral("1") : QStringLiteral("9000"));
        QCOMPARE(temp.mount(tempFolder, 64 * 1024), QString());
        QCOMPARE(temp.fill(), QString());
        // Set only once the full disk is in place. From here until it is put back, anything that
        // uses the temporary folder gets no space.
        qputenv("TMPDIR", QFile::encodeName(tempFolder));
        if (action == ReadChangedOnFullTemp) {
            // The other program replaces it with a new file, as its writes do.
            QVERIFY(writeFile(path + QStringLiteral(".new"), content));
            // The rename brings in a different file under the same name, so the store has to
            // notice the swap and not rely on the file it read before.
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                        QFile::encodeName(path).constData())
                == 0);
        }
    }

    // The damaged or hand-edited file is met for the first time after this point, so its reports
    // are recorded, while the reads made in preparing are not.
    TaroRecordingLogger logger;
    {
        // In the plain rows the object is only made and destroyed. The second object below looks
        // at the same file again, and the log must still hold each report just once.
        TaroSettings settings;
        if (action == SetOnFullTemp) {
            settings.setValue(QStringLiteral("server/port"), 9100);
            settings.setValue(QStringLiteral("server/use.pin"), true);
            QString why;
            // Asks for the write now, with its outcome, instead of leaving it to the end of the
            // object where a failure could not be returned.
            QVERIFY2(settings.writeThrough(&why), qPrintable(why));
        } else if (action == SetOnFullDisk) {
            settings.setValue(QStringLiteral("server/port"), 9100);
            settings.setValue(QStringLiteral("server/use.pin"), true);
            QString why;
            QVERIFY(!settings.writeThrough(&why));
            QCOMPARE(why, QStringLiteral("No space left on device"));
        } else if (action == RemoveOnFullDisk) {
            // No explicit write follows: the removal is stored, or fails to be, when the object
            // ends with this block.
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
        // Compared as whole lists, in the order of the row's keys, so a failure shows which
        // position differs.
        QCOMPARE(seen, values);
    }
    QStringList messages;
    for (const TaroRecordingLogger::Record &record : logger.records())
        messages << QString::fromUtf8(record.tag) + QLatin1Char(' ') + record.message;
    // Each record is expected under the tag "sys". Joined into one text, the two logs are compared
    // in number, order and wording at once.
    QStringList expected;
    for (const QString &message : qAsConst(logged))
        expected << QStringLiteral("sys ") + message;
    QCOMPARE(messages.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));

    if (fullTemp) {
        // Put back before the checks below, as qtRead() makes its own folder under the temporary
        // path and would find no room.
        qputenv("TMPDIR", tempBefore);
        if (action == SetOnFullTemp) {
            // Every key is still there, as Qt's own reader finds.
            const QSettings::SettingsMap stored = qtRead(contentOf(path));
            // The port and the PIN setting were in the file already, so setting them changes two
            // values and the number of keys stays the same.
            QCOMPARE(stored.size(), qtRead(content).size());
            QCOMPARE(
                stored.value(QStringLiteral("server/port")).toString(), QStringLiteral("9100"));
        } else {
            QCOMPARE(contentOf(path), content);
        }
        // Lists what is left in the temporary folder apart from the file that fills it. A copy of
        // the settings there would hold accounts outside the closed data folder.
        QStringList left
            = QDir(tempFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        left.removeAll(QStringLiteral("filler"));
        QCOMPARE(left, QStringList());
        QCOMPARE(temp.unmount(), QString());
    } else if (keptAside) {
        // Both halves of the treatment of damage: the old bytes are kept unchanged, and the new
        // file holds only the two settings that keep the server from reaching outside.
        QCOMPARE(contentOf(path + QStringLiteral(".bad")), content);
        QCOMPARE(contentOf(path), QByteArray("[server]\nuse.auto.map=false\nuse.pin=false\n"));
    } else {
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".bad")));
        // A hand edit is left as it is until the next write; a write that failed leaves it whole.
        QCOMPARE(contentOf(path), content);
    }
    // The names taken out are the companions that may lie beside the file: the disk's filler, the
    // kept file, the lock and the copy of the last write. Whatever else remains, such as a new
    // file left half done, fails the check.
    QStringList beside = QDir(dataFolder()).entryList(QDir::Files | QDir::Hidden);
    beside.removeAll(QStringLiteral("filler"));
    beside.removeAll(QStringLiteral("settings.ini.bad"));
    beside.removeAll(QStringLiteral("settings.ini.lock"));
    beside.removeAll(QStringLiteral("settings.ini.last"));
    QCOMPARE(beside, QStringList { QStringLiteral("settings.ini") });

    // A failed write must leave nothing behind in the process either. If the refused port were
    // still held in memory, the next write would bring 9100 into the file after all.
    if (fullDisk) {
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

// The reasons are the system's own texts for a full disk and for a read-only one; the caller must
// get them unchanged.
void TestSettings::failedWriteLeavesFileWhole_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("disk full") << int(DiskFull) << QStringLiteral("No space left on device");
    QTest::newRow("file read-only") << int(FileReadOnly) << QStringLiteral("Read-only file system");
    QTest::newRow("folder read-only")
        << int(FolderReadOnly) << QStringLiteral("Read-only file system");
}

// Stores a first version, brings about the failure, tries to change the file, undoes the failure
// and tries again. The first attempt must change nothing on disk and the second must work without
// a restart.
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
        // The first version is written through the store, so the disk already carries what the
        // store keeps beside the file when the failure begins.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), 9000);
        settings.setValue(QStringLiteral("users/size"), 1);
        QVERIFY(settings.writeThrough());
    }
    // Taken before the failure, to be compared byte for byte afterwards.
    const QByteArray before = contentOf(path);
    QVERIFY(before.contains("port=9000"));

    switch (WriteFailure(failure)) {
    case DiskFull:
        QCOMPARE(disk.fill(), QString());
        break;
    case FileReadOnly:
        // Here only the settings file is protected while its folder can still be written to, so a
        // new file can be prepared but must not take the old one's place.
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
        // The caller gets the bare reason, without the path or the wording of the log record.
        QCOMPARE(why, reason);
    }
    // The old file whole, and no half-written one beside it.
    QCOMPARE(contentOf(path), before);
    // The lock, the copy of the last write and the disk's filler are expected companions; any
    // other name would be an unfinished file.
    QStringList beside = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    beside.removeAll(QStringLiteral("filler"));
    beside.removeAll(QStringLiteral("settings.ini.lock"));
    beside.removeAll(QStringLiteral("settings.ini.last"));
    QCOMPARE(beside, QStringList { QStringLiteral("settings.ini") });

    // The cause gone, the next write reaches the file.
    switch (WriteFailure(failure)) {
    // Undoes just what the first switch did for this row.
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
        // A value other than the refused "/x", so the check below can't be met by the earlier
        // attempt getting through late.
        settings.setValue(QStringLiteral("server/dbus"), QStringLiteral("unix:path=/y"));
        QString why;
        QVERIFY2(settings.writeThrough(&why), qPrintable(why));
    }
    // The quotes belong to the check: a value with "=" in it is written in quotes, as Qt does.
    QVERIFY(contentOf(path).contains("dbus=\"unix:path=/y\""));
    QCOMPARE(disk.unmount(), QString());
}

// Each row is a set of values whose written form Qt decides. The match has to be exact, since the
// files must remain readable by QSettings.
void TestSettings::writesValuesAsQtDoes_data()
{
    QTest::addColumn<QVariantMap>("map");
    // Whether Qt's writer gives the same text: it drops characters outside the first plane.
    QTest::addColumn<bool>("sameAsQt");

    // The address holds "=" and ",", which must be quoted: an unquoted comma would make it a list
    // of two when read.
    QTest::newRow("server keys") << QVariantMap { { "server/port", 9000 },
        { "server/use.pin", false }, { "server/use.auto.map", true },
        { "server/dbus", "unix:path=/run/plume/control,guid=0a1b" },
        { "server/uuid", "{5c0e7a36-1f2b-4c5d-9e8f-0123456789ab}" }, { "server/awake.policy", 1 } }
                                 << true;
    // Lists of two, one and no entries are written differently, and "bob, jr" holds a comma of its
    // own, so it needs quotes to stay one name.
    QTest::newRow("arrays") << QVariantMap { { "users/1/name", "alice" },
        { "users/1/password", "AAAA+/==" }, { "users/2/name", "bob" }, { "users/size", 2 },
        { "folders/1/allow", QStringList { "alice", "bob, jr" } },
        { "folders/2/allow", QStringList { "alice" } }, { "folders/3/allow", QStringList() },
        { "folders/size", 3 } }
                            << true;
    // Types with no plain text form are stored behind an "@" and their name. A text that itself
    // starts with "@" must therefore be marked by doubling it, or it would be read as such a type.
    // The length of the byte array is given because it starts with a NUL.
    QTest::newRow("typed values") << QVariantMap { { "prefs/bound", QRect(10, -20, 600, 440) },
        { "update/time", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC) },
        { "z/size", QSize(3, 4) }, { "z/point", QPoint(-1, 2) },
        { "z/bytes", QByteArray("\0\x01\xff bytes\x7f", 11) },
        { "z/list", QVariantList { 1, "two", QRect(1, 2, 3, 4) } }, { "z/one", QVariantList { 5 } },
        { "z/none", QVariant() }, { "z/double", 0.1 }, { "z/big", qint64(1) << 40 },
        { "z/at", "@at" }, { "z/atat", "@@x" } }
                                  << true;
    // Covers what would be lost or misread in plain text: spaces at the ends, quotes, backslashes,
    // control characters, NUL and the separators. The 01 character is followed by "1a" on purpose:
    // written as "\x1" with a plain 1 after it, it would read back as "\x11", so the digit has to
    // be escaped as well.
    QTest::newRow("escapes") << QVariantMap { { "v/spaces", " lead and trail " },
        { "v/quotes", "say \"hi\" \\ back\\slash" },
        { "v/controls",
            "tab\there\nline\x01"
            "1a\x7f" },
        { "v/nul", QString::fromLatin1("a\0b", 3) }, { "v/marks", "a;b=c,d" },
        { "v/utf8", QStringLiteral("Grüße ✓ ключ") }, { "v/empty", "" } }
                             << true;
    // Keys have escapes of their own, with "%". "top" has no group and goes under "[General]", so
    // a real group of the name "general" needs a form that can't be confused with it. In
    // "s/deep/er/key" only the first part is the section.
    QTest::newRow("keys to escape") << QVariantMap { { "a b/c%d", "1" },
        { QStringLiteral("Ü/ключ"), "2" }, { "general/x", "3" }, { "top", "4" },
        { "s/deep/er/key", "5" } } << true;
    // These characters take two UTF-16 units each, and both must be kept together to be written as
    // UTF-8.
    QTest::newRow("outside the first plane")
        << QVariantMap { { "v/clef", QStringLiteral("clef \U0001D11E, smile \U0001F600") } }
        << false;
}

// Crosses two writers with two readers: each text is read by both, and the results must agree.
// That way a mistake made alike by this reader and this writer still shows against Qt.
void TestSettings::writesValuesAsQtDoes()
{
    QFETCH(QVariantMap, map);
    QFETCH(bool, sameAsQt);

    const QByteArray mine = TaroIniText::write(map);
    const QByteArray qt = qtWrite(map);
    // Where the texts should differ, that is checked too, so the row stops passing once Qt's
    // writer gives the same text and the exception is no longer needed.
    if (sameAsQt)
        QCOMPARE(mine, qt);
    else
        QVERIFY(mine != qt);
    // Either text reads the same in either reader.
    QCOMPARE(described(TaroIniText::read(mine).keys), described(qtRead(mine)));
    QCOMPARE(described(TaroIniText::read(qt).keys), described(qtRead(qt)));
    // The comparisons above are between two readers; this one makes sure that no key was lost in
    // the writing, before either of them saw it.
    QCOMPARE(TaroIniText::read(mine).keys.size(), map.size());
    // Only this row's values can be compared with the originals directly, as they are texts. In
    // the others the number 9000, for example, comes back as the text "9000" and its description
    // differs.
    if (!sameAsQt)
        QCOMPARE(described(qtRead(mine)), described(map));
}

// Texts that are unusual but not damaged: on these the store's reader must give just what Qt's
// does, odd results included, as both read the same file. The forms in which it departs from Qt on
// purpose, such as an open quote, are tested elsewhere.
void TestSettings::readsTextAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("text");

    // Spaces around "=" and at the start of a line don't count, and ";" ends a value with or
    // without a space before it.
    QTest::newRow("spaces and comments")
        << QByteArray("[server]\nport = 9000 ; the port\n  use.pin=false;no\n\t;x=1\n");
    // A ";" or "=" within quotes is part of the value, spaces in quotes are kept, and a value may
    // be made of quoted and bare pieces one after the other.
    QTest::newRow("quotes") << QByteArray(
        "[s]\na=\"x;y=z\" ; c\nc=\"  kept  \"\nd=\"half\" more \"quoted\"\n");
    // Line ends inside a value as Qt writes them: escaped, CR and LF kept as they are.
    QTest::newRow("escaped line ends")
        << QByteArray("[s]\r\nk=\"a\\r\\nb\"\r\nl=a\\rb\\nc\r\nm=\"x\\n\\ry\"\nn=\\r\\n\n");
    // Takes in hex and octal escapes, ones that break off or name no known character, and spaces
    // written as "\x20", which must survive where bare ones at the end are dropped.
    QTest::newRow("escapes") << QByteArray("[s]\nh=\\x41\\x4g\\x\\101\\7\\q\\\\\\\"\\?\\'\\a\n"
                                           "t=  a\\t  \nu=a   \\x20\n");
    // Commas at the end make empty entries, or a list of a single one, and the "@" forms are
    // applied to each entry of a list.
    QTest::newRow("lists") << QByteArray("[s]\nl=a , b,\"c \", ,\nm=@Invalid(), 1\nn=@@a,@b\n"
                                         "o=@@a,b\np=one,\n");
    // Some of these are malformed, such as a rectangle with three numbers or a type that doesn't
    // exist. What they turn into is left to Qt to say.
    QTest::newRow("typed values") << QByteArray(
        "[s]\nr=@Rect(1 2 3)\nq=@Rect(1 2 3 4)\nz=@Size(5 6)\np=@Point(7 8)\n"
        "s=@String(ab)\nb=@ByteArray(\\0\\x1\\xff)\ni=@Invalid()\nw=@Whatever(1)\n"
        "v=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x7)\n");
    // "[General]" stands for keys without a group and "[%General]" for a group really called that.
    // The key a/b is set three times, by "[a]", by "a\b" without a group and by "[a]" again, so
    // the order in which sections are merged matters.
    QTest::newRow("sections") << QByteArray(
        "k=top\n[General]\nk2=v\n[%General]\nk=g\n[a]\nb=2\n[General]\na\\b=1\n[a]\nb=3\n"
        "[ spaced ]\nk=s\n[a%20b%U00e9]\nk=e\n");
    // Mixes a lone CR in with CRLF and LF, each of which ends a line.
    QTest::newRow("byte-order mark and CRLF") << QByteArray("\xEF\xBB\xBF[s]\r\nk=v\r\nj=w\rl=x\n");
    // A backslash in a key is the slash of its name. The "%" escapes come in the two-digit and the
    // "%U" form, here also with one broken off, beside a letter given directly in UTF-8.
    QTest::newRow("keys") << QByteArray(
        "[s]\nk\\sub=1\n%41%4=2\n%U00e9x=3\nkey\xC3\xA9=4\n1\\name=alice\nk ey =5\n");
    QTest::newRow("section cut short") << QByteArray("[server]\nport=9000\n[use");
    // The last line gives an entry with an empty name, which Qt lists but can't look up;
    // lookedUp() takes it out on both sides.
    QTest::newRow("lines without a key") << QByteArray("[s]\nno equals here\nk=v\n=empty key\n");
    QTest::newRow("UTF-8") << QByteArray("[s]\nname=Gr\xC3\xBC\xC3\x9F"
                                         "e \xE2\x9C\x93\n");
}

// Compares the descriptions, so that the types made from the "@" forms have to match as well as
// the texts.
void TestSettings::readsTextAsQtDoes()
{
    QFETCH(QByteArray, text);

    const TaroIniText::Reading reading = TaroIniText::read(text);
    // Guards the comparison below, which two readers that both found nothing would also pass.
    QVERIFY(!reading.keys.isEmpty());
    QCOMPARE(described(lookedUp(reading.keys)), described(lookedUp(qtRead(text))));
    // The rows are valid UTF-8, so no line may be taken for another encoding.
    QVERIFY(reading.latin1Lines.isEmpty());
}

// The expected keys are those of the hand-edited file with its slips resolved, plus the one the
// test sets. The values are texts, as Qt reads them back.
void TestSettings::keepsEveryKeyOfHandEditThroughWrites_data()
{
    QTest::addColumn<QByteArray>("content");
    // What Qt's own reader finds in the file once a value was set: every key, none lost.
    QTest::addColumn<QVariantMap>("stored");

    QTest::newRow("quote in a comment")
        << QByteArray("[server]\n# moved to the 27\" monitor room\nport=18971\nuse.auto.map=false\n"
                      "use.pin=false\n\n[users]\n1\\name=alice\n1\\password=\"{{QUJD}}\"\nsize=1\n")
        << QVariantMap { { "server/port", "18971" }, { "server/use.auto.map", "false" },
               { "server/use.pin", "false" }, { "users/1/name", "alice" },
               { "users/1/password", "{{QUJD}}" }, { "users/size", "1" },
               { "prefs/start.minimized", "true" } };
    // The name is written back without the stray quote, and the keys after it, which Qt would have
    // taken for part of the name, are in the file again.
    QTest::newRow("quote left open")
        << QByteArray("[folders]\n1\\name=\"Movies\n1\\path=/srv/movies\nsize=1\n\n[server]\n"
                      "port=9000\nuse.pin=false\n\n[users]\n1\\name=alice\nsize=1\n")
        << QVariantMap { { "folders/1/name", "Movies" }, { "folders/1/path", "/srv/movies" },
               { "folders/size", "1" }, { "server/port", "9000" }, { "server/use.pin", "false" },
               { "users/1/name", "alice" }, { "users/size", "1" },
               { "prefs/start.minimized", "true" } };
    // Lists whose size line says otherwise than their entries: every entry is written back,
    // none added.
    const QVariantMap bothUsers { { "users/1/name", "alice" }, { "users/1/password", "a" },
        { "users/2/name", "bob" }, { "users/2/comment", "two" }, { "users/size", "2" },
        { "prefs/start.minimized", "true" } };
    // Without a size line of its own; two of the rows below add a wrong one.
    const QByteArray twoUsers(
        "[users]\n1\\name=alice\n1\\password=a\n2\\name=bob\n2\\comment=two\n");
    // The three rows share one expected result: whatever the size line said, or if there was none,
    // the file ends up with both users and a size of 2.
    QTest::newRow("list without size line") << twoUsers << bothUsers;
    QTest::newRow("list size too low") << twoUsers + "size=1\n" << bothUsers;
    QTest::newRow("list size too high") << twoUsers + "size=5\n" << bothUsers;
    // The cut leaves "size=" without a number. Written back as it was, the list would count as
    // empty to a reader that goes by its size; the single entry gives 1.
    QTest::newRow("list cut short")
        << QByteArray("[server]\nport=9000\n\n[folders]\n1\\name=Movies\n1\\path=/srv/movies\n"
                      "1\\type=video\n1\\enabled=true\nsize=")
        << QVariantMap { { "server/port", "9000" }, { "folders/1/name", "Movies" },
               { "folders/1/path", "/srv/movies" }, { "folders/1/type", "video" },
               { "folders/1/enabled", "true" }, { "folders/size", "1" },
               { "prefs/start.minimized", "true" } };
    // The port in use is what is written back.
    QTest::newRow("value with a note after it")
        << QByteArray("[server]\nport=19403 # old 8888\nuse.pin=false\n")
        << QVariantMap { { "server/port", "8888" }, { "server/use.pin", "false" },
               { "prefs/start.minimized", "true" } };
    // The path is stored without its last backslash. Kept, it would be a danger to Qt's reader,
    // for which it joins the next line to this one.
    QTest::newRow("backslash at a line's end, CRLF")
        << QByteArray("[folders]\r\n1\\path=/srv/movies\\\r\n1\\name=Movies\r\nsize=1\r\n")
        << QVariantMap { { "folders/1/path", "/srv/movies" }, { "folders/1/name", "Movies" },
               { "folders/size", "1" }, { "prefs/start.minimized", "true" } };
}

// A write replaces the whole file by what was read of it, so a line the reader failed to
// understand would be gone for good as soon as any setting is changed. One unrelated value is set
// to bring that write about.
void TestSettings::keepsEveryKeyOfHandEditThroughWrites()
{
    QFETCH(QByteArray, content);
    QFETCH(QVariantMap, stored);

    const QString path = TaroSettings::filePath();
    removeSeen(path);
    QVERIFY(writeFile(path, content));
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("prefs/start.minimized"), true);
        QString why;
        QVERIFY2(settings.writeThrough(&why), qPrintable(why));
    }
    // Read with Qt's own reader and compared in full: a key too many, such as an added list entry,
    // fails as well as one too few.
    QCOMPARE(described(qtRead(contentOf(path))), described(stored));
    // And again in another object, as the other program reads it.
    const TaroSettings settings;
    // The store's own reader has to find the same in the text it wrote as it found in the
    // hand-edited one.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(shown(settings, it.key()), it.value().toString());
    QFile::remove(path);
}

// The file is whole but its mode denies reading, after the process has read it once. The last read
// must stay in use and every change must be refused, because a write made without knowing the
// file's present content could destroy it.
void TestSettings::keepsWhatWasReadWhileUnreadable()
{
    // Root reads files whatever their mode, so this guard makes the modes count for as long as it
    // lives. An empty problem text means that it works.
    TaroTest::FileModesBite bite;
    QVERIFY2(bite.problem().isEmpty(), qPrintable(bite.problem()));
    const QString path = TaroSettings::filePath();
    removeSeen(path);
    QVERIFY(writeFile(path, kWholeFile));
    // The first read, which gives the store something to fall back on.
    QCOMPARE(TaroSettings().readState(), TaroSettings::FileRead);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
    QFile unreadable(path);
    // Proves that the file really can't be read here; otherwise the checks below would say
    // nothing.
    QVERIFY2(!unreadable.open(QIODevice::ReadOnly), "mode 000 lets this thread read");

    // The last key is in no file of this test. It is absent before the refused change and must be
    // absent after it.
    const QStringList keys { "server/port", "server/use.pin", "server/use.auto.map", "users/1/name",
        "users/size", "folders/1/path", "prefs/start.minimized" };
    const QStringList held { "9000", "false", "false", "alice", "1", "/srv/movies", "-" };
    const QString problem = QStringLiteral("the settings file can't be read (Permission denied)");
    TaroRecordingLogger logger;
    {
        // What the file holds, as read last: never a default in its place.
        TaroSettings settings;
        // LastRead tells a caller that the values are real but may be out of date, as against
        // FileRead.
        QCOMPARE(settings.readState(), TaroSettings::LastRead);
        QCOMPARE(settings.readProblem(), QStringLiteral("Permission denied"));
        QStringList seen;
        for (const QString &key : keys)
            seen << shown(settings, key);
        QCOMPARE(seen, held);
        // A change is refused and dropped: the object reads what holds.
        settings.setValue(QStringLiteral("server/port"), 8888);
        settings.setValue(QStringLiteral("prefs/start.minimized"), true);
        settings.remove(QStringLiteral("users"));
        QString why;
        // By now three changes are pending: two values set and a group removed. All three are
        // refused together, and the checks below want them gone from the object too.
        QVERIFY(!settings.writeThrough(&why));
        QCOMPARE(why, problem);
        // The state is also given in QSettings' own terms, for callers that ask for it that way.
        QCOMPARE(settings.status(), QSettings::AccessError);
        seen.clear();
        for (const QString &key : keys)
            seen << shown(settings, key);
        QCOMPARE(seen, held);
    }
    {
        // One refused at destruction is dropped as well.
        TaroSettings settings;
        // No write is asked for, so the refusal comes at the end of the block, where nothing can
        // be returned. The check after it finds the reason through settingsStoreProblem().
        settings.beginWriteArray(QStringLiteral("folders"));
        settings.setArrayIndex(1);
        settings.setValue(QStringLiteral("name"), QStringLiteral("Added"));
        settings.endArray();
    }
    QCOMPARE(settingsStoreProblem(), problem);
    const QString failed = QStringLiteral("can't read settings file %1 : Permission denied ; what "
                                          "was read of it last stays in use, and no change is "
                                          "stored until it reads again")
                               .arg(path);
    // Counts only this message, since refused writes may add records of their own. It must appear
    // once for the whole time the file can't be read, not once per object.
    int failures = 0;
    for (const TaroRecordingLogger::Record &record : logger.records())
        failures += record.message == failed ? 1 : 0;
    QCOMPARE(failures, 1);

    // Readable again: what is stored next is that change alone, nothing of those refused.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0660), 0);
    // None of the refused attempts has touched the file.
    QCOMPARE(contentOf(path), QByteArray(kWholeFile));
    {
        TaroSettings settings;
        QCOMPARE(settings.readState(), TaroSettings::FileRead);
        settings.setValue(QStringLiteral("prefs/no.bubble"), true);
        QVERIFY(settings.writeThrough());
    }
    // Built from the original bytes plus the one new key, so a refused port, a removed user or the
    // added folder turning up would fail the comparison.
    QSettings::SettingsMap expected = qtRead(kWholeFile);
    expected.insert(QStringLiteral("prefs/no.bubble"), QStringLiteral("true"));
    QCOMPARE(described(qtRead(contentOf(path))), described(expected));
    // The log also says when the trouble is over, so whoever reads it knows that changes are
    // stored again.
    QVERIFY(logger.records().last().message
        == QStringLiteral("settings file %1 reads again").arg(path));
    QFile::remove(path);
}

// The same denied file, but with nothing read before. There is nothing to fall back on, so the
// store must show no values as the user's, keep port mapping and PIN registration off and refuse
// changes, as defaults written now would replace a good file.
void TestSettings::showsNothingOfFileNeverRead()
{
    TaroTest::FileModesBite bite;
    QVERIFY2(bite.problem().isEmpty(), qPrintable(bite.problem()));
    // A data folder this process never read a settings file in.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Kept to lead the process back to the shared test folder at the end.
    const QByteArray rootBefore = qgetenv(kDataRootVariable);
    qputenv(kDataRootVariable, QFile::encodeName(root.path()));
    rechooseDataFolder();
    const QString path = TaroSettings::filePath();
    // Stops the test if the switch did not work, before it writes to and locks up the file the
    // other tests use.
    QVERIFY2(path.startsWith(root.path()), qPrintable(path));
    QVERIFY(writeFile(path, kWholeFile));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
    {
        TaroSettings settings;
        // Sets this apart from LastRead: here a caller must not take an absent key to mean that
        // the user has not set it.
        QCOMPARE(settings.readState(), TaroSettings::NothingRead);
        QCOMPARE(settings.readProblem(), QStringLiteral("Permission denied"));
        // No value is the user's, and nothing reaches outside.
        QVERIFY(!settings.contains(QStringLiteral("server/port")));
        QVERIFY(!settings.contains(QStringLiteral("users/size")));
        // Asked with true as the default, so false can only come from the store.
        QCOMPARE(settings.value(QLatin1String(kPortMappingKey), true).toBool(), false);
        QCOMPARE(settings.value(QLatin1String(kPinRegistrationKey), true).toBool(), false);
        settings.setValue(QStringLiteral("server/port"), 8888);
        QVERIFY(!settings.writeThrough());
        // The refused value must not linger in the object, where it would look like the user's
        // port.
        QVERIFY(!settings.contains(QStringLiteral("server/port")));
    }
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0660), 0);
    QCOMPARE(contentOf(path), QByteArray(kWholeFile));
    {
        // Once the mode allows it, a new object reads the file with no further step, and the
        // values are those from before.
        const TaroSettings settings;
        QCOMPARE(settings.readState(), TaroSettings::FileRead);
        QCOMPARE(shown(settings, QStringLiteral("server/port")), QStringLiteral("9000"));
    }
    // The variable must be back before the folder is chosen again; the last check makes sure that
    // the following tests work in the shared folder.
    qputenv(kDataRootVariable, rootBefore);
    rechooseDataFolder();
    QCOMPARE(dataFolder(), TaroTest::dataRoot() + QStringLiteral("/Olva/Plume Server"));
}

// The damage can be noticed in two ways: by an object that reads, or by one that is about to write
// and looks at the file first.
void TestSettings::writesBackWhatWasReadWhenDamagedLater_data()
{
    QTest::addColumn<bool>("byWrite");
    QTest::newRow("found by a read") << false;
    QTest::newRow("found by a write") << true;
}

// Damage found while the program runs is handled otherwise than at its start: the process still
// knows what the file held, so that is written back in place of a fresh file. The damaged bytes
// are kept aside all the same.
void TestSettings::writesBackWhatWasReadWhenDamagedLater()
{
    QFETCH(bool, byWrite);

    const QString path = TaroSettings::filePath();
    removeSeen(path);
    QVERIFY(writeFile(path, kWholeFile));
    {
        // Adds keys through the store, so that what it knows comes from its own write as well as
        // from the read.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/uuid"), QStringLiteral("{0a1b}"));
        settings.setValue(QStringLiteral("prefs/subtitle.font"), QStringLiteral("DejaVu Sans"));
        QVERIFY(settings.writeThrough());
    }
    const QByteArray held = contentOf(path);
    int told = 0;
    // The listener counts how often the store announces a kept file. The call after it empties
    // what an earlier test may have left to be taken, so that the answer further down belongs to
    // this one.
    TaroSettings::setKeptAsideListener([&told] { ++told; });
    (void)TaroSettings::takeKeptAside();
    TaroRecordingLogger logger;
    {
        // Made before the damage, so in the writing row the object still has the good values when
        // it comes to store.
        TaroSettings settings;
        // NUL bytes written into it while the programs run.
        QByteArray damaged = held;
        // Four bytes are replaced by four NULs, so the length stays as it was and the size alone
        // does not give the damage away.
        damaged.replace(10, 4, QByteArray(4, '\0'));
        QVERIFY(writeFile(path, damaged));
        if (byWrite) {
            settings.setValue(QStringLiteral("prefs/no.bubble"), true);
            QString why;
            QVERIFY2(settings.writeThrough(&why), qPrintable(why));
        } else {
            // A second object, as a read through the first would not show what a newly opened one
            // makes of the file.
            const TaroSettings reader;
            QCOMPARE(reader.readState(), TaroSettings::FileRead);
            QCOMPARE(shown(reader, QStringLiteral("server/uuid")), QStringLiteral("{0a1b}"));
        }
        QCOMPARE(contentOf(path + QLatin1String(kUnreadableSuffix)), damaged);
    }
    // Taken away again, as the listener refers to a counter that ends with this function.
    TaroSettings::setKeptAsideListener(nullptr);
    // What was read of it before is in its place, and what was set since.
    QSettings::SettingsMap expected = qtRead(held);
    // The writing row expects both: the values from before the damage and the one set after it.
    if (byWrite)
        expected.insert(QStringLiteral("prefs/no.bubble"), QStringLiteral("true"));
    QCOMPARE(described(qtRead(contentOf(path))), described(expected));
    // Told once, even though the file may be looked at by more than one object.
    QCOMPARE(told, 1);
    // Hands over the name of the kept file and whether the content was restored, which is how the
    // program can tell its user what happened.
    const TaroSettings::KeptAside kept = TaroSettings::takeKeptAside();
    QCOMPARE(kept.file, path + QLatin1String(kUnreadableSuffix));
    QVERIFY(kept.restored);
    QCOMPARE(logger.records().size(), 1);
    QCOMPARE(logger.records().first().level, int(TaroLogError));
    QCOMPARE(logger.records().first().message,
        QStringLiteral("settings file %1 can't be read (it holds NUL bytes) and is kept as %2 : "
                       "what was read of it before is written back in its place")
            .arg(path, kept.file));
    QFile::remove(kept.file);
    QFile::remove(path);
}

// The same two ways of noticing as above, by a reader and by a writer.
void TestSettings::restoresNewestEitherProgramStored_data()
{
    QTest::addColumn<bool>("byWrite");
    QTest::newRow("found by a read") << false;
    QTest::newRow("found by a write") << true;
}

// Two programs share the file, so what this process read last may be older than what the other one
// stored. The copy beside the file, renewed by the store's writes, is what holds the newest state.
void TestSettings::restoresNewestEitherProgramStored()
{
    QFETCH(bool, byWrite);

    // This program read the file; the other one stored since; then the file is cut to nothing
    // while both run. What comes back is the other program's, not this one's older read.
    const QString path = TaroSettings::filePath();
    removeSeen(path);
    QVERIFY(writeFile(path, kWholeFile));
    // Lives through the whole test, so it carries the older read while the other program writes
    // and the file is then emptied.
    TaroSettings settings;
    QCOMPARE(shown(settings, QStringLiteral("users/1/name")), QStringLiteral("alice"));
    {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A separate program that stores settings again and again and prints a line as it goes, so
        // that the writes really come from another process.
        writer.start(QStringLiteral(TARO_SETTINGS_WRITER), QStringList());
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        QByteArray said;
        QDeadlineTimer deadline(60000);
        // Waits until one full line has arrived, for at most a minute, and gives up early if the
        // program ends. The output can come in pieces, so they are added up.
        while (!said.contains('\n') && !deadline.hasExpired()
            && writer.state() == QProcess::Running) {
            // At least 1 ms is asked for, since the time left may have reached 0 between the
            // loop's test and this call.
            writer.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            said += writer.readAllStandardOutput();
        }
        QVERIFY2(said.contains('\n'), said.constData());
        writer.kill();
        QVERIFY(writer.waitForFinished(30000));
    }
    // Which round the writer had reached when it was killed can't be known, so its last copy is
    // read here and serves as the expected result.
    const QByteArray stored = contentOf(path + QLatin1String(kLastStoredSuffix));
    QVERIFY2(stored.contains("round=") && stored.contains("name=alice"), stored.constData());
    // Cuts the file to no bytes, which counts as damage, and leaves the copy beside it alone.
    QVERIFY(writeFile(path, QByteArray()));

    TaroRecordingLogger logger;
    if (byWrite) {
        settings.setValue(QStringLiteral("prefs/no.bubble"), true);
        QString why;
        QVERIFY2(settings.writeThrough(&why), qPrintable(why));
    } else {
        const TaroSettings reader;
        QCOMPARE(reader.readState(), TaroSettings::FileRead);
        // A key that only the other program writes; this process's own read had no such key, so
        // finding it shows which of the two was used.
        QVERIFY(reader.contains(QStringLiteral("writer/round")));
        // Only the first six characters are compared, as the round number after them depends on
        // the moment of the kill.
        QCOMPARE(shown(reader, QStringLiteral("users/1/comment")).left(6), QStringLiteral("round "));
    }
    QSettings::SettingsMap expected = qtRead(stored);
    // The value set here is added to the other program's state, not to the older read this object
    // was made with.
    if (byWrite)
        expected.insert(QStringLiteral("prefs/no.bubble"), QStringLiteral("true"));
    QCOMPARE(described(qtRead(contentOf(path))), described(expected));
    // The copy follows what was written back.
    QCOMPARE(contentOf(path + QLatin1String(kLastStoredSuffix)), contentOf(path));
    // Also empties the answer, so it is not left for the next test.
    const TaroSettings::KeptAside kept = TaroSettings::takeKeptAside();
    QCOMPARE(kept.file, path + QLatin1String(kUnreadableSuffix));
    QVERIFY(kept.restored);
    QCOMPARE(logger.records().size(), 1);
    // The message is compared only up to the opening bracket, as what follows it is not fixed.
    QVERIFY2(logger.records().first().message.contains(
                 QStringLiteral("can't be read (it is empty) and is kept as %1 : what was stored "
                                "in it last (")
                     .arg(kept.file)),
        qPrintable(logger.records().first().message));
    // Removes the kept file and, with the call after it, the file, its copy and what the store
    // remembers, so that the next test's damaged file is not filled with this one's accounts.
    QFile::remove(kept.file);
    removeSeen(path);
}

// Decides whether the process has read a whole file before it meets the damaged one.
void TestSettings::usesNothingOfDamagedFileLeftInPlace_data()
{
    QTest::addColumn<bool>("readBefore");
    QTest::newRow("at start") << false;
    QTest::newRow("after start") << true;
}

// The usual treatment of damage needs to write, and here it can't. The store must then neither use
// the damaged content nor lose it: it falls back on its last read or on nothing, refuses changes,
// and catches up once the disk can be written to.
void TestSettings::usesNothingOfDamagedFileLeftInPlace()
{
    QFETCH(bool, readBefore);

    // A damaged file on a read-only disk: it can't be kept aside, nor written over.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    QCOMPARE(disk.mount(dataFolder(), 256 * 1024), QString());
    const QString path = TaroSettings::filePath();
    removeSeen(path);
    // Read through the store and checked, so that the row really begins with something remembered.
    if (readBefore) {
        QVERIFY(writeFile(path, kWholeFile));
        QCOMPARE(
            TaroSettings().value(QStringLiteral("server/port")).toString(), QStringLiteral("9000"));
    }
    // The length is given because of the NULs: 16 bytes up to "port=90" and six NULs make 22.
    const QByteArray damaged("[server]\nport=90\0\0\0\0\0\0\n", 22);
    QVERIFY(writeFile(path, damaged));
    // Made read-only only after the damaged file is in place, since writing it needs the disk too.
    QCOMPARE(disk.setReadOnly(true), QString());

    TaroRecordingLogger logger;
    const QString problem = QStringLiteral("the settings file can't be read (damaged: it holds NUL "
                                           "bytes, and it could not be kept aside)");
    // Two rounds with a new object each: the second must give the same answers without logging the
    // damage again.
    for (int look = 0; look < 2; ++look) {
        TaroSettings settings;
        QCOMPARE(
            settings.readState(), readBefore ? TaroSettings::LastRead : TaroSettings::NothingRead);
        if (readBefore) {
            QCOMPARE(shown(settings, QStringLiteral("users/1/name")), QStringLiteral("alice"));
        } else {
            // Only the group with the two protective settings is there. The damaged file has a
            // server group as well, so the checks that follow look at the values themselves.
            QCOMPARE(settings.childGroups(), QStringList { QStringLiteral("server") });
            QCOMPARE(settings.value(QLatin1String(kPortMappingKey), true).toBool(), false);
            QCOMPARE(settings.value(QLatin1String(kPinRegistrationKey), true).toBool(), false);
        }
        settings.setValue(QStringLiteral("server/port"), 9100);
        QString why;
        // The refusal names the damage and that it could not be kept aside, and not just the
        // read-only disk.
        QVERIFY(!settings.writeThrough(&why));
        QCOMPARE(why, problem);
    }
    // Said once, however often it is looked at.
    QStringList messages;
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        // Refused changes may be logged each time, so those records are left out before the rest
        // is counted.
        if (!record.message.startsWith(QLatin1String("can't store settings file")))
            messages << record.message;
    }
    QCOMPARE(messages,
        QStringList { QStringLiteral("settings file %1 can't be read nor kept aside : Cannot open "
                                     "destination file: Read-only file system")
                          .arg(path) });
    // After two looks and two refused writes the damaged bytes are still in place, ready to be
    // kept aside later.
    QCOMPARE(contentOf(path), damaged);

    // Writable again: kept aside at the next look.
    QCOMPARE(disk.setReadOnly(false), QString());
    // No restart is needed: the first look at the writable disk moves the damaged file aside and
    // puts a readable one in its place.
    QCOMPARE(TaroSettings().readState(), TaroSettings::FileRead);
    QCOMPARE(contentOf(path + QLatin1String(kUnreadableSuffix)), damaged);
    // Restored only if something had been read before; otherwise the file starts anew and the
    // answer is false.
    QCOMPARE(TaroSettings::takeKeptAside().restored, readBefore);
    QCOMPARE(disk.unmount(), QString());
}

// Stores 56 accounts, then twenty times starts a program that keeps rewriting the file and kills
// it at an uncertain moment. It checks what is left in the three places that count: the temporary
// folder, the settings file and the files beside it.
void TestSettings::killedWritersLeaveNoCopyOutside()
{
    // Writers killed at any moment, many times over, as a crash or kill -9 ends them: the file
    // stays whole, and no copy of it (its passwords, its control address) is left anywhere but
    // in the data folder, which only the owner and the group may enter.
    const QString path = TaroSettings::filePath();
    // A temporary folder for the writers alone, so that anything found in it later was left by one
    // of them.
    const QString temp = TaroTest::dataRoot() + QStringLiteral("/writer-tmp");
    QVERIFY(QDir().mkpath(temp));
    QFile::remove(path);
    // Made as the programs make it.
    const uint mask = setFileCreationMask(kSharedFileCreationMask);
    {
        TaroSettings settings;
        settings.beginWriteArray(QStringLiteral("users"));
        // Enough accounts to make the file long and a missing tail easy to see. Index 0 is stored
        // as users/1, as QSettings numbers its lists from 1, so index 55 becomes users/56.
        for (int index = 0; index < 56; ++index) {
            settings.setArrayIndex(index);
            settings.setValue(QStringLiteral("name"), QStringLiteral("user%1").arg(index));
            settings.setValue(QStringLiteral("password"), QStringLiteral("sealed%1").arg(index));
        }
        settings.endArray();
        settings.setValue(QStringLiteral("server/dbus"), QStringLiteral("unix:path=/run/x"));
        QVERIFY(settings.writeThrough());
    }
    // The mask belongs to the whole process, so it is put back as soon as the file is made.
    setFileCreationMask(mask);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Given to the writers only; the test itself keeps its own temporary folder.
    environment.insert(QStringLiteral("TMPDIR"), temp);
    // The fixed seed repeats the chosen counts and pauses, but the moment of each kill still
    // varies with the speed of the machine.
    QRandomGenerator random(20);
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        QProcess writer;
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(TARO_SETTINGS_WRITER), QStringList());
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        // Some writes done, then a kill at a moment no write is told of.
        const int writes = random.bounded(1, 4);
        QByteArray said;
        QDeadlineTimer deadline(60000);
        // Counts line ends, so a line that has arrived only in part doesn't count as a write done.
        while (said.count('\n') < writes && !deadline.hasExpired()
            && writer.state() == QProcess::Running) {
            writer.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            said += writer.readAllStandardOutput();
        }
        // On failure it tells the round, what was printed and whether the writer was still
        // running, which sets a slow writer apart from one that ended by itself.
        QVERIFY2(said.count('\n') >= writes,
            qPrintable(QStringLiteral("round %1: the writer said \"%2\" (%3)")
                           .arg(round)
                           .arg(QString::fromLatin1(said))
                           .arg(writer.state() == QProcess::Running ? "running" : "ended")));
        // A pause of up to 20 ms after the last line moves the kill to different points of the
        // following write.
        QThread::usleep(random.bounded(0, 20000));
        // SIGKILL can't be caught, so the writer gets no chance to tidy up: whatever it had
        // unfinished stays as it is.
        QCOMPARE(::kill(pid_t(writer.processId()), SIGKILL), 0);
        QVERIFY(writer.waitForFinished(30000));
        // Confirms that the kill ended it. A writer that had finished normally before would have
        // tested nothing.
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
    }
    // Hidden entries are listed too, as temporary files often have such names.
    QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
    // Whole: every account is there, as Qt's own reader finds too.
    const QSettings::SettingsMap stored = qtRead(contentOf(path));
    // The count and the last account are checked, since a file cut short would lose its end first.
    QCOMPARE(stored.value(QStringLiteral("users/size")).toString(), QStringLiteral("56"));
    QCOMPARE(
        stored.value(QStringLiteral("users/56/password")).toString(), QStringLiteral("sealed55"));
    // A key that the writers add, showing that their writes did reach the file and it isn't just
    // the one made above.
    QVERIFY(stored.contains(QStringLiteral("writer/round")));
    // What a killed write may leave (its unfinished new file, where the file system has no
    // unnamed files) lies in the data folder, closed to others like it.
    const QFileInfoList beside
        = QDir(dataFolder())
              .entryInfoList({ QStringLiteral("settings.ini*") }, QDir::Files | QDir::Hidden);
    // Tests the three bits for others. A file whose mode can't be read gives -1, in which these
    // bits are set, so it fails here too.
    for (const QFileInfo &file : beside)
        QVERIFY2((modeOf(file.filePath()) & 07) == 0, qPrintable(file.filePath()));
    // Clears the companions away only after the modes of all were checked, and leaves the settings
    // file itself.
    for (const QFileInfo &file : beside) {
        if (file.fileName() != QStringLiteral("settings.ini"))
            QFile::remove(file.filePath());
    }
}

// The include after it is needed because the class with Q_OBJECT is declared in a .cpp file: the
// code moc makes for it has to be compiled together with the class.
TARO_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
