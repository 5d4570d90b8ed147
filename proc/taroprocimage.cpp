#include "proc/taroprocimage.h"

TaroProcImage::TaroProcImage(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcImage::~TaroProcImage() = default;
