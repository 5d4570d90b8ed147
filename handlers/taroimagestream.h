#ifndef TAROIMAGESTREAM_H
#define TAROIMAGESTREAM_H

#include <libraw/libraw.h>

#include <QFile>

// LibRaw's memory stream over a read-only mapping of a whole picture file, so a RAW file is
// never copied. The file stays open, and the mapping valid, for the stream's life; a file that
// cannot be opened or mapped gives an empty stream on which every read fails.
class TaroImageStream : public LibRaw_buffer_datastream
{
public:
    explicit TaroImageStream(const QString &path);
    ~TaroImageStream() override;

private:
    Q_DISABLE_COPY(TaroImageStream)

    // The mapping has to exist before the base is built over it.
    struct Mapping
    {
        explicit Mapping(const QString &path);
        QFile file;
        uchar *data = nullptr;
        qint64 size = 0;
    };
    static Mapping *mapFile(const QString &path);

    TaroImageStream(Mapping *mapping);
    Mapping *const m_mapping; // owned
};

#endif // TAROIMAGESTREAM_H
