#include "core/tarosettings.h"
#include "platform/taroaccounts.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

int modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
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
    QTest::newRow("user uses the user data folder") << "" << false << false << "/home/u/.local/share";
    QTest::newRow("user of the install's writable system folder")
        << "" << false << true << "/var/lib";
}

void TestSettings::choosesDataRoot()
{
    QFETCH(QString, overridden);
    QFETCH(bool, asRoot);
    QFETCH(bool, systemUsable);
    QFETCH(QString, expected);
    QCOMPARE(chooseDataRoot(overridden, asRoot, systemUsable, QStringLiteral("/home/u/.local/share")),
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
    TaroSettings().remove(QStringLiteral("test"));
}

TARO_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
