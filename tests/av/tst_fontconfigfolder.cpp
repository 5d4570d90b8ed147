#include "av/taroavengine.h"
#include "av/taroavfonts.h"
#include "core/tarosettings.h"
#include "support/tarofontfolderfixture.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace TaroFontFolderFixture;

// A "fontconfig" folder beside the program is fontconfig's folder, its "fonts.conf" the file
// fontconfig reads, and its fonts are libass's too, ahead of any FONTCONFIG_FILE already set
// (the suite sets one).
class TestFontconfigFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void takesTheFolderBesideTheProgram();
    void burnsTheFolderFontIn();

private:
    QTemporaryDir m_program;
    QTemporaryDir m_media;
    QString m_folder;
};

void TestFontconfigFolder::initTestCase()
{
    QVERIFY(m_program.isValid());
    QVERIFY(m_media.isValid());
    m_folder = QFileInfo(m_program.filePath(QStringLiteral("fontconfig"))).absoluteFilePath();
    QCOMPARE(makeFolderWithRenamedSerif(m_folder), QString());
    QFile conf(m_folder + QStringLiteral("/fonts.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(fontsConf(m_program.filePath(QStringLiteral("cache"))));
    conf.close();
    QVERIFY(!qgetenv("FONTCONFIG_FILE").isEmpty());

    setFontconfigProgramFolder(m_program.path());
    initMediaEngine();
}

void TestFontconfigFolder::takesTheFolderBesideTheProgram()
{
    QVERIFY(fontconfigPath());
    QCOMPARE(QString::fromUtf8(fontconfigPath()), m_folder);
    QCOMPARE(qgetenv("FONTCONFIG_PATH"), QByteArray(fontconfigPath()));
    QCOMPARE(QString::fromUtf8(fontconfigFile()), m_folder + QStringLiteral("/fonts.conf"));
    QCOMPARE(qgetenv("FONTCONFIG_FILE"), fontconfigFile());
    // The cache's folder is made all the same; no file of the daemon's is written in it.
    QVERIFY(QFileInfo(cacheFolder() + QStringLiteral("/fontconfig")).isDir());
    QVERIFY(!QFile::exists(cacheFolder() + QStringLiteral("/fontconfig/fonts.conf")));
    // fontconfig read the shipped file: its cache is where that file says.
    QVERIFY(!QDir(m_program.filePath(QStringLiteral("cache")))
                 .entryList(QDir::Files | QDir::NoDotAndDotDot)
                 .isEmpty());
}

void TestFontconfigFolder::burnsTheFolderFontIn()
{
    const QByteArray folderFont = burnedIn(m_media.path(), kFolderFamily);
    const QByteArray sameGlyphs = burnedIn(m_media.path(), kSourceFamily);
    const QByteArray fallback = burnedIn(m_media.path(), "No Such Family");
    QVERIFY2(brightPixels(folderFont) > 500, "nothing was burned in");
    QVERIFY2(brightPixels(fallback) > 500, "nothing was burned in without the family");
    // Drawn with the folder's font, not with the fallback...
    QVERIFY(folderFont != fallback);
    // ...whose glyphs are DejaVu Serif's.
    QVERIFY(folderFont == sameGlyphs);
}

TARO_TEST_MAIN(TestFontconfigFolder)
#include "tst_fontconfigfolder.moc"
