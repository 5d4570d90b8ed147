#ifndef TAROMEDIAFILTERS_H
#define TAROMEDIAFILTERS_H

#include <QStringList>

// Name filters ("*." + extension, sorted, each extension once) of the file extensions the
// daemon takes for video and for audio. Built once on first use; safe from any thread.
QStringList videoFileFilters();
QStringList audioFileFilters();

#endif // TAROMEDIAFILTERS_H
