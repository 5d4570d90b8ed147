#include "av/taroavengine.h"
#include "av/taroavfonts.h"
#include "av/taroavpicture.h"
#include "core/tarosettings.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

const int kWidth = 640;
const int kHeight = 360;
const int kDarkLuma = 16;

// A family no folder of fontconfig's has: DejaVu Serif under another name, found only in the
// folder beside the program. Both names are 12 characters, so the name table keeps its layout.
const QByteArray kSourceFamily("DejaVu Serif");
const QByteArray kFolderFamily("Plume Marker");

QByteArray utf16BigEndian(const QByteArray &latin)
{
    QByteArray bytes;
    for (char c : latin)
        bytes.append('\0').append(c);
    return bytes;
}

// The font file with its family renamed in both of its name encodings.
QByteArray renamedFont(const QByteArray &font)
{
    QByteArray bytes = font;
    bytes.replace(kSourceFamily, kFolderFamily);
    bytes.replace(utf16BigEndian(kSourceFamily), utf16BigEndian(kFolderFamily));
    return bytes;
}

// fontconfig's configuration as a program would ship it: the DejaVu fonts, anything unknown
// drawn with DejaVu Sans. It does not list its own folder: libass takes the fonts there.
QByteArray fontsConf(const QString &cacheDir)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
           "<fontconfig>\n  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
        + cacheDir.toUtf8()
        + "</cachedir>\n  <match target=\"pattern\">\n"
          "    <edit name=\"family\" mode=\"append_last\"><string>DejaVu Sans</string></edit>\n"
          "  </match>\n</fontconfig>\n";
}

QByteArray assScript(const QByteArray &family)
{
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
           "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, "
           "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV\n"
           "Style: Main,"
        + family
        + ",48,&H00FFFFFF,&H00000000,1,0,0,5,10,10,10\n\n"
          "[Events]\nFormat: Layer, Start, End, Style, Text\n"
          "Dialogue: 0,0:00:00.00,0:00:05.00,Main,Rag Hamburgefonstiv\n";
}

TaroAvPicture darkPicture(double time)
{
    TaroAvPicture picture = TaroAvPicture::allocate(time, kWidth, kHeight, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    for (int y = 0; y < kHeight; ++y)
        std::memset(planes->data[0] + y * planes->linesize[0], kDarkLuma, size_t(kWidth));
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (kHeight + 1) / 2; ++y)
            std::memset(planes->data[p] + y * planes->linesize[p], 128, size_t((kWidth + 1) / 2));
    }
    return picture;
}

QByteArray luma(const TaroAvPicture &picture)
{
    QByteArray bytes;
    for (int y = 0; y < picture.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(
                         picture.planes()->data[0] + y * picture.planes()->linesize[0]),
            picture.width());
    return bytes;
}

int brightPixels(const QByteArray &plane)
{
    int count = 0;
    for (char c : plane) {
        if (uchar(c) > 128)
            ++count;
    }
    return count;
}

} // namespace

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
    // The video beside its script in the family, burned into a dark picture at 1 s.
    QByteArray burnedIn(const QByteArray &family);

    QTemporaryDir m_program;
    QTemporaryDir m_media;
    QString m_folder;
};

void TestFontconfigFolder::initTestCase()
{
    QVERIFY(m_program.isValid());
    QVERIFY(m_media.isValid());
    m_folder = QFileInfo(m_program.filePath(QStringLiteral("fontconfig"))).absoluteFilePath();
    QVERIFY(QDir().mkpath(m_folder));
    QFile source(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"));
    QVERIFY2(source.open(QIODevice::ReadOnly), "DejaVu Serif (fonts-dejavu-core) is missing");
    const QByteArray font = renamedFont(source.readAll());
    QVERIFY(font.contains(utf16BigEndian(kFolderFamily)));
    QFile renamed(m_folder + QStringLiteral("/plumemarker.ttf"));
    QVERIFY(renamed.open(QIODevice::WriteOnly));
    QCOMPARE(renamed.write(font), font.size());
    renamed.close();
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

QByteArray TestFontconfigFolder::burnedIn(const QByteArray &family)
{
    const QString folder = m_media.filePath(QString::fromLatin1(family.toHex()));
    if (!QDir().mkpath(folder))
        return QByteArray();
    QFile script(folder + QStringLiteral("/movie.ass"));
    if (!script.open(QIODevice::WriteOnly) || script.write(assScript(family)) < 0)
        return QByteArray();
    script.close();

    auto *track = new TaroSubtitleTrack;
    track->setFont(QStringLiteral("Arial"), 1.0, false);
    track->setVideoGeometry(kWidth, kHeight, 25.0, 1.0);
    track->setCanvasGeometry(kWidth, kHeight, 1.0);
    TaroSubtitleOverlay overlay(track, true);
    if (!track->loadSidecar(folder + QStringLiteral("/movie.mkv"), QStringList()))
        return QByteArray();
    return luma(overlay.render(darkPicture(1.0)));
}

void TestFontconfigFolder::burnsTheFolderFontIn()
{
    const QByteArray folderFont = burnedIn(kFolderFamily);
    const QByteArray sameGlyphs = burnedIn(kSourceFamily);
    const QByteArray fallback = burnedIn("No Such Family");
    QVERIFY2(brightPixels(folderFont) > 500, "nothing was burned in");
    QVERIFY2(brightPixels(fallback) > 500, "nothing was burned in without the family");
    // Drawn with the folder's font, not with the fallback...
    QVERIFY(folderFont != fallback);
    // ...whose glyphs are DejaVu Serif's.
    QVERIFY(folderFont == sameGlyphs);
}

TARO_TEST_MAIN(TestFontconfigFolder)
#include "tst_fontconfigfolder.moc"
