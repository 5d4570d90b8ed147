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

// A "fontconfig" folder beside the program that holds fonts but no "fonts.conf": fontconfig
// would find no configuration in it, so the daemon's own file under the cache is used, and
// libass takes the folder's fonts besides the system's.
class TestFontconfigFolderFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsTheUsualFile();
    void drawsWithFolderAndSystemFonts();

private:
    QTemporaryDir m_program;
    QTemporaryDir m_media;
    QString m_folder;
};

void TestFontconfigFolderFonts::initTestCase()
{
    QVERIFY(m_program.isValid());
    QVERIFY(m_media.isValid());
    m_folder = QFileInfo(m_program.filePath(QStringLiteral("fontconfig"))).absoluteFilePath();
    QCOMPARE(makeFolderWithRenamedSerif(m_folder), QString());
    // As on a machine whose administrator names no file of their own.
    QVERIFY(qunsetenv("FONTCONFIG_FILE"));

    setFontconfigProgramFolder(m_program.path());
    initMediaEngine();
}

void TestFontconfigFolderFonts::keepsTheUsualFile()
{
    QCOMPARE(QString::fromUtf8(fontconfigPath()), m_folder);
    QCOMPARE(qgetenv("FONTCONFIG_PATH"), QByteArray(fontconfigPath()));
    const QString own = cacheFolder() + QStringLiteral("/fontconfig/fonts.conf");
    QCOMPARE(QString::fromUtf8(fontconfigFile()), QFileInfo(own).absoluteFilePath());
    QCOMPARE(qgetenv("FONTCONFIG_FILE"), fontconfigFile());
}

void TestFontconfigFolderFonts::drawsWithFolderAndSystemFonts()
{
    const QByteArray folderFont = burnedIn(m_media.path(), kFolderFamily);
    const QByteArray systemFont = burnedIn(m_media.path(), kSourceFamily);
    QVERIFY2(brightPixels(folderFont) > 500, "nothing was burned in with the folder's font");
    QVERIFY2(brightPixels(systemFont) > 500, "nothing was burned in with a system font");
    QVERIFY(folderFont == systemFont);
}

TARO_TEST_MAIN(TestFontconfigFolderFonts)
#include "tst_fontconfigfolderfonts.moc"
