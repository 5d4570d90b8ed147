#ifndef TAROAVMASKEDDEVICE_H
#define TAROAVMASKEDDEVICE_H

#include "av/taroaviodevice.h"

#include <QByteArray>
#include <QList>

// A byte device that reads another I/O context and shows zeros, or bytes of its own, in place of
// some byte ranges, so that FFmpeg finds nothing, or something smaller, where they are. Read-only;
// one thread.
class TaroAvMaskedDevice : public TaroAvIODevice
{
public:
    struct Range
    {
        qint64 start;
        qint64 length;
        QByteArray bytes = QByteArray(); // shown in place of the range's; zeros when empty
    };

    // `source` stays the caller's and must outlive this device.
    TaroAvMaskedDevice(AVIOContext *source, const QList<Range> &masked);

    QString type() const override;
    bool isReadOnly() const override { return true; }
    bool isOpen() const override { return m_source; }
    bool isSequential() const override { return false; }
    bool openForReading() override { return m_source; }
    bool openForWriting() override { return false; }
    int read(char *data, int maxSize) override;
    int write(const char *, int) override { return -1; }
    bool seek(qint64 position) override;
    qint64 pos() const override;
    qint64 size() const override;
    bool isAborted() const override { return false; }
    void abort() override { }

private:
    AVIOContext *m_source;
    const QList<Range> m_masked;
};

#endif // TAROAVMASKEDDEVICE_H
