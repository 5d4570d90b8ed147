#ifndef TAROAVFONTS_H
#define TAROAVFONTS_H

#include <QByteArray>
#include <QString>

// The folder whose "fontconfig" folder fontconfigPath() takes: the program's own folder unless
// set before the first call of fontconfigPath() or fontconfigFile() (tests use one of their
// own). Later calls change nothing.
void setFontconfigProgramFolder(const QString &folder);

// The folder "fontconfig" beside the program (absolute path, UTF-8), or null when there is none.
// On the first call cacheFolder() + "/fontconfig" is made either way, and FONTCONFIG_PATH is
// pointed at the folder when there is one. libass takes the fonts in it as well as fontconfig's.
// Fixed after the first call.
const char *fontconfigPath();

// The fontconfig file (absolute path, UTF-8): the folder beside the program's "fonts.conf" when
// it has one. Otherwise FONTCONFIG_FILE when it is already set, as an administrator's own file
// is kept; otherwise the daemon's "fonts.conf" under cacheFolder() + "/fontconfig", written on
// first use so that fontconfig keeps its font cache there. FONTCONFIG_FILE is pointed at the
// answer. Null when the file cannot be had. Fixed after the first call, which must come before
// fontconfig is first initialised.
QByteArray fontconfigFile();

#endif // TAROAVFONTS_H
