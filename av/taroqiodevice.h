#ifndef TAROQIODEVICE_H
#define TAROQIODEVICE_H

#include "av/taroaviodevice.h"

class QIODevice;

// A byte device over a Qt device (a QBuffer of a segment, a handler's device).
class TaroQIODevice : public TaroAvIODevice
{
public:
    // The device to use from now on: `previous` when it is a Qt device (rebound), else a new one
    // (`previous` is destroyed). The caller must forget `previous`.
    static TaroQIODevice *forDevice(QIODevice *device, bool owns, TaroAvIODevice *previous);

    ~TaroQIODevice() override;

    QIODevice *device() const { return m_device; }

    QString type() const override;
    bool isReadOnly() const override;
    bool isOpen() const override;
    bool isSequential() const override;
    bool openForReading() override;
    bool openForWriting() override;
    int read(char *data, int maxSize) override;
    int write(const char *data, int size) override;
    bool seek(qint64 position) override;
    qint64 pos() const override;
    qint64 size() const override;
    void close() override;
    bool isAborted() const override;
    void abort() override;

private:
    TaroQIODevice() = default;

    QIODevice *m_device = nullptr;
    bool m_owns = false;
    bool m_aborted = false;
};

#endif // TAROQIODEVICE_H
