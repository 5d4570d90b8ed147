#include "proc/taroprocvideo.h"

TaroProcVideo::TaroProcVideo(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcVideo::~TaroProcVideo() = default;
