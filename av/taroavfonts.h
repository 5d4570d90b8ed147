#ifndef TAROAVFONTS_H
#define TAROAVFONTS_H

#include <QByteArray>

// The daemon's fontconfig file "fonts.conf" (absolute path, UTF-8) under
// cacheFolder() + "/fontconfig", written on first use so that fontconfig keeps its font cache
// there; FONTCONFIG_FILE is pointed at it. Null when the file cannot be had. Fixed after the
// first call.
QByteArray fontconfigFile();

#endif // TAROAVFONTS_H
