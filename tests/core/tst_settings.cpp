#include "core/tarosettings.h"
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
    QTest::addColumn<QString>("expected");

    QTest::newRow("override as user") << "/srv/plume" << false << "/srv/plume";
    QTest::newRow("override as root") << "/srv/plume" << true << "/srv/plume";
    QTest::newRow("root uses the system state folder") << "" << true << "/var/lib";
    QTest::newRow("user uses the user data folder") << "" << false << "/home/u/.local/share";
}

void TestSettings::choosesDataRoot()
{
    QFETCH(QString, overridden);
    QFETCH(bool, asRoot);
    QFETCH(QString, expected);
    QCOMPARE(chooseDataRoot(overridden, asRoot, QStringLiteral("/home/u/.local/share")), expected);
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
