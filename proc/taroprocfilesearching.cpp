/*
 * Defines the session search's defaulted constructor and destructor out of line.
 */
#include "proc/taroprocfilesearching.h"

TaroProcFileSearching::TaroProcFileSearching() = default;

TaroProcFileSearching::~TaroProcFileSearching() = default;
