/*
 * Defines the play list's defaulted constructor and destructor out of line.
 */
#include "proc/taroprocaudioplaylist.h"

TaroProcAudioPlayList::TaroProcAudioPlayList() = default;

TaroProcAudioPlayList::~TaroProcAudioPlayList() = default;
