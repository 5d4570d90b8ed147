#include "proc/taroprocaudio.h"

TaroProcAudio::TaroProcAudio(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcAudio::~TaroProcAudio() = default;
