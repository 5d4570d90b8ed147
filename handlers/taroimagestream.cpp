#include "handlers/taroimagestream.h"

namespace {

// Keeps LibRaw's buffer stream from ever being handed a null buffer.
uchar kEmpty[1] = { 0 };

} // namespace

TaroImageStream::Mapping::Mapping(const QString &path)
    : file(path)
{
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 fileSize = file.size();
    if (fileSize <= 0)
        return;
    data = file.map(0, fileSize);
    if (data)
        size = fileSize;
}

TaroImageStream::Mapping *TaroImageStream::mapFile(const QString &path)
{
    return new Mapping(path);
}

TaroImageStream::TaroImageStream(const QString &path)
    : TaroImageStream(mapFile(path))
{
}

TaroImageStream::TaroImageStream(Mapping *mapping)
    : LibRaw_buffer_datastream(
        mapping->data ? mapping->data : kEmpty, size_t(mapping->data ? mapping->size : 0))
    , m_mapping(mapping)
{
}

TaroImageStream::~TaroImageStream()
{
    // Closing the file ends the mapping the base read from.
    m_mapping->file.close();
    delete m_mapping;
}
