#ifndef TAROAVIODEVICE_H
#define TAROAVIODEVICE_H

#include <QString>
#include <QtGlobal>

struct AVIOContext;

// A byte device that gives FFmpeg an I/O context and routes its reads, writes and seeks to
// virtual operations. Used by one thread at a time; abort only sets a flag the I/O sees next.
class TaroAvIODevice
{
public:
    static constexpr int kBufferSize = 65536;

    TaroAvIODevice();
    virtual ~TaroAvIODevice();

    virtual QString type() const = 0;
    virtual bool isReadOnly() const = 0;
    virtual bool isOpen() const = 0;
    virtual bool isSequential() const = 0;
    virtual bool openForReading() = 0;
    virtual bool openForWriting() = 0;
    // Bytes read, 0 at the end, negative on failure.
    virtual int read(char *data, int maxSize) = 0;
    virtual int write(const char *data, int size) = 0;
    virtual bool seek(qint64 position) = 0;
    virtual qint64 pos() const = 0;
    virtual qint64 size() const = 0;
    // Frees the I/O context without flushing it; the format context must be done with it.
    virtual void close();
    virtual bool isAborted() const = 0;
    virtual void abort() = 0;
    // Made on first use, after the device was opened (direction and seeking are fixed then).
    virtual AVIOContext *avioContext();

protected:
    void freeAvioContext();

    AVIOContext *m_avio = nullptr;

private:
    Q_DISABLE_COPY(TaroAvIODevice)
};

#endif // TAROAVIODEVICE_H
