#ifndef TAROAVFONTS_H
#define TAROAVFONTS_H

#include <QByteArray>

// The daemon's fontconfig file "fonts.conf" (absolute path, UTF-8) under
// cacheFolder() + "/fontconfig", written on first use so that fontconfig keeps its font cache
// there; FONTCONFIG_FILE is pointed at it. When FONTCONFIG_FILE is already set, that file is
// the answer and nothing is written. Null when the file cannot be had. Fixed after the first
// call.
QByteArray fontconfigFile();

// An extra font folder for libass beside the program: none here, fonts come from fontconfig's
// configuration alone. Null.
const char *fontconfigPath();

#endif // TAROAVFONTS_H
