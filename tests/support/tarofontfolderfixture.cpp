/*
 * Prepares a font under a name no installed font is expected to have, and draws a subtitle with a
 * chosen family so that a test can see which font was used. makeFolderWithRenamedSerif() writes
 * the font that renamedSerif() patches in memory, and fontsConf() gives the configuration text.
 * burnedIn() writes a script, renders it over a dark picture and returns the brightness bytes,
 * which brightPixels() then counts.
 */
#include "support/tarofontfolderfixture.h"

#include "av/taroavpicture.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace TaroFontFolderFixture {

const QByteArray kSourceFamily("DejaVu Serif");
const QByteArray kFolderFamily("Plume Marker");

namespace {

const char kSourceFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const int kWidth = 640;
const int kHeight = 360;
const int kDarkLuma = 16;
const int kBrightLuma = 128;

// Puts a zero byte before each character, so "Ab" becomes 00 41 00 62. This holds for plain ASCII
// names.
QByteArray utf16BigEndian(const QByteArray &latin)
{
    QByteArray bytes;
    for (char c : latin)
        bytes.append('\0').append(c);
    return bytes;
}

QByteArray assScript(const QByteArray &family)
{
    // The script's resolution equals the picture's, so size 48 is not scaled. The text is opaque
    // white without outline or shadow, and is shown from 0 to 5 s.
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
    // The two colour planes have half the width and height, here 320x180, and 128 in both means no
    // colour.
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (kHeight + 1) / 2; ++y)
            std::memset(planes->data[p] + y * planes->linesize[p], 128, size_t((kWidth + 1) / 2));
    }
    return picture;
}

} // namespace

QByteArray renamedSerif()
{
    QFile source(QString::fromLatin1(kSourceFont));
    if (!source.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray bytes = source.readAll();
    bytes.replace(kSourceFamily, kFolderFamily);
    bytes.replace(utf16BigEndian(kSourceFamily), utf16BigEndian(kFolderFamily));
    // Without the UTF-16 name in the result the font was not as expected, and a half-renamed one
    // would mislead the tests.
    return bytes.contains(utf16BigEndian(kFolderFamily)) ? bytes : QByteArray();
}

QString makeFolderWithRenamedSerif(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return QStringLiteral("can't make ") + folder;
    const QByteArray font = renamedSerif();
    if (font.isEmpty())
        return QStringLiteral("DejaVu Serif (fonts-dejavu-core) is missing or not as known");
    QFile renamed(folder + QStringLiteral("/plumemarker.ttf"));
    if (!renamed.open(QIODevice::WriteOnly) || renamed.write(font) != font.size()
        || !renamed.flush())
        return QStringLiteral("can't write ") + renamed.fileName();
    return QString();
}

QByteArray fontsConf(const QString &cacheDir)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
           "<fontconfig>\n  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
        + cacheDir.toUtf8()
        + "</cachedir>\n  <match target=\"pattern\">\n"
          "    <edit name=\"family\" mode=\"append_last\"><string>DejaVu Sans</string></edit>\n"
          "  </match>\n</fontconfig>\n";
}

QByteArray burnedIn(const QString &workFolder, const QByteArray &family)
{
    // The family in hex makes a folder name without spaces, and keeps the scripts of two families
    // apart.
    const QString folder = workFolder + QLatin1Char('/') + QString::fromLatin1(family.toHex());
    if (!QDir().mkpath(folder))
        return QByteArray();
    QFile script(folder + QStringLiteral("/movie.ass"));
    if (!script.open(QIODevice::WriteOnly) || script.write(assScript(family)) < 0)
        return QByteArray();
    // Closing writes out the buffered text before the track loads the script.
    script.close();

    auto *track = new TaroSubtitleTrack;
    track->setFont(QStringLiteral("Arial"), 1.0, false);
    track->setVideoGeometry(kWidth, kHeight, 25.0, 1.0);
    track->setCanvasGeometry(kWidth, kHeight, 1.0);
    TaroSubtitleOverlay overlay(track, true);
    // No video of this name is written here; the path serves to find movie.ass beside it.
    if (!track->loadSidecar(folder + QStringLiteral("/movie.mkv"), QStringList()))
        return QByteArray();
    const TaroAvPicture picture = overlay.render(darkPicture(1.0));
    QByteArray luma;
    // Rows are copied one by one because linesize may be larger than the width. The result has no
    // padding: 640 x 360 gives 230400 bytes.
    for (int y = 0; y < picture.height(); ++y)
        luma.append(reinterpret_cast<const char *>(
                        picture.planes()->data[0] + y * picture.planes()->linesize[0]),
            picture.width());
    return luma;
}

int brightPixels(const QByteArray &luma)
{
    int count = 0;
    for (char c : luma) {
        // Where char is signed, a white pixel of 235 would read as -21 and not be counted.
        if (uchar(c) > kBrightLuma)
            ++count;
    }
    return count;
}

} // namespace TaroFontFolderFixture
