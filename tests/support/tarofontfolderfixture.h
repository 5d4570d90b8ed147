#ifndef TAROFONTFOLDERFIXTURE_H
#define TAROFONTFOLDERFIXTURE_H

#include <QByteArray>
#include <QString>

// A font only a fontconfig folder beside the program has, and a subtitle burned in with the
// family it names, for the tests of that folder.
namespace TaroFontFolderFixture {

// DejaVu Serif under another name: the font's family in both of its name encodings renamed.
// Both names are 12 characters, so the name table keeps its layout.
extern const QByteArray kSourceFamily; // "DejaVu Serif"
extern const QByteArray kFolderFamily; // "Plume Marker"

// The renamed font file; empty when DejaVu Serif (fonts-dejavu-core) can't be read.
QByteArray renamedSerif();

// Makes the fontconfig folder `folder` holding the renamed font; empty on success, else why not.
QString makeFolderWithRenamedSerif(const QString &folder);

// The fontconfig file of a folder beside the program: the DejaVu fonts, anything unknown
// drawn with DejaVu Sans, the cache in cacheDir. It does not list its own folder.
QByteArray fontsConf(const QString &cacheDir);

// The luma plane of a dark 640x360 picture at 1 s with an ASS script beside its video (in a
// folder of its own below workFolder) whose one style names the family, burned in as a media
// session does; empty when the script can't be written or loaded.
QByteArray burnedIn(const QString &workFolder, const QByteArray &family);

// Pixels brighter than the dark picture: the drawn text.
int brightPixels(const QByteArray &luma);

} // namespace TaroFontFolderFixture

#endif // TAROFONTFOLDERFIXTURE_H
