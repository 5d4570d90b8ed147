#ifndef TAROURLCONTEXTDEVICE_H
#define TAROURLCONTEXTDEVICE_H

#include "av/taroavhandles.h"
#include "av/taroaviodevice.h"

#include <QByteArray>

struct AVIOInterruptCB;

// A byte device over an FFmpeg URL (an RTP socket), through FFmpeg's own buffered I/O context.
// Aborting makes FFmpeg's pending and later operations on it stop with AVERROR_EXIT.
class TaroUrlContextDevice : public TaroAvIODevice
{
public:
    // Opens the URL with the given AVIO flags when first needed.
    static TaroUrlContextDevice *forUrl(const char *url, int flags, TaroAvIODevice *previous);
    // Adopts an open context; close leaves it open, the destructor closes it.
    static TaroUrlContextDevice *forUrlContext(AVIOContext *context, TaroAvIODevice *previous);

    ~TaroUrlContextDevice() override;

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
    AVIOContext *avioContext() override;

private:
    TaroUrlContextDevice() = default;
    // `previous` when it is a URL device, else a new one (`previous` is destroyed).
    static TaroUrlContextDevice *reuse(TaroAvIODevice *previous);
    bool openUrl(int flags);
    void closeUrl();
    static int interrupt(void *opaque);

    QByteArray m_url;
    int m_flags = 0;
    TaroAv::IOContextPtr m_context; // the URL's own context, opened or adopted
    bool m_aborted = false;
};

#endif // TAROURLCONTEXTDEVICE_H
