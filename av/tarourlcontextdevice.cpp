/*
 * Wraps an FFmpeg I/O context as a byte device, either opened from a URL on demand or adopted
 * already open. forUrl() and forUrlContext() prepare a new or reused device, and reads, writes and
 * seeks then go to m_context. An empty m_url marks an adopted context, which close() leaves open.
 * m_avio may point to the same context, so it is cleared before that is freed.
 */
#include "av/tarourlcontextdevice.h"

#include <cstdio>

namespace {

const QByteArray kTag("av-url");

} // namespace

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

TaroUrlContextDevice *TaroUrlContextDevice::reuse(TaroAvIODevice *previous)
{
    if (previous && previous->type() == QLatin1String("url"))
        return static_cast<TaroUrlContextDevice *>(previous);
    delete previous;
    return new TaroUrlContextDevice;
}

TaroUrlContextDevice *TaroUrlContextDevice::forUrl(
    const char *url, int flags, TaroAvIODevice *previous)
{
    TaroUrlContextDevice *result = reuse(previous);
    // A reused device may still hold the context of its former URL.
    result->closeUrl();
    result->m_url = QByteArray(url);
    result->m_flags = flags;
    return result;
}

TaroUrlContextDevice *TaroUrlContextDevice::forUrlContext(
    AVIOContext *context, TaroAvIODevice *previous)
{
    TaroUrlContextDevice *result = reuse(previous);
    // Closing when the same context comes back would free the one being adopted.
    if (result->m_context.get() != context)
        result->closeUrl();
    result->m_url.clear();
    result->m_context.release(); // the same context, adopted again below
    result->m_context.reset(context);
    result->m_flags = context ? (context->write_flag ? AVIO_FLAG_WRITE : AVIO_FLAG_READ) : 0;
    return result;
}

TaroUrlContextDevice::~TaroUrlContextDevice()
{
    TaroUrlContextDevice::close();
    closeUrl();
}

int TaroUrlContextDevice::interrupt(void *opaque)
{
    auto *device = static_cast<TaroUrlContextDevice *>(opaque);
    if (!device)
        return AVERROR(EINVAL);
    // FFmpeg polls this while it blocks; a nonzero result makes it give up.
    return device->m_aborted ? AVERROR_EXIT : 0;
}

bool TaroUrlContextDevice::openUrl(int flags)
{
    if (m_url.isEmpty())
        return false;
    // The opened context keeps `this`, so the device must outlive it.
    const AVIOInterruptCB callback = { interrupt, this };
    AVIOContext *opened = nullptr;
    const int result = avio_open2(&opened, m_url.constData(), flags, &callback, nullptr);
    m_context.reset(opened);
    if (result < 0)
        return TaroAv::failed(
            kTag, QStringLiteral("can't open '%1'").arg(QString::fromUtf8(m_url)), result);
    return bool(m_context);
}

void TaroUrlContextDevice::closeUrl()
{
    // The I/O context handed to FFmpeg is the URL's own: never free it twice.
    if (m_avio == m_context.get())
        m_avio = nullptr;
    m_context.reset();
}

QString TaroUrlContextDevice::type() const
{
    return QStringLiteral("url");
}

bool TaroUrlContextDevice::isReadOnly() const
{
    return m_context && !m_context->write_flag;
}

bool TaroUrlContextDevice::isOpen() const
{
    return bool(m_context);
}

bool TaroUrlContextDevice::isSequential() const
{
    return !m_context || !(m_context->seekable & AVIO_SEEKABLE_NORMAL);
}

bool TaroUrlContextDevice::openForReading()
{
    if (m_context)
        return isReadOnly();
    // Adds the direction to whatever flags forUrl() stored.
    return openUrl(m_flags | AVIO_FLAG_READ);
}

bool TaroUrlContextDevice::openForWriting()
{
    if (m_context)
        return !isReadOnly();
    return openUrl(m_flags | AVIO_FLAG_WRITE);
}

int TaroUrlContextDevice::read(char *data, int maxSize)
{
    if (!m_context)
        return AVERROR(EINVAL);
    const int result = avio_read(m_context.get(), reinterpret_cast<unsigned char *>(data), maxSize);
    // The end of the data becomes 0 here; other errors stay negative.
    return result == AVERROR_EOF ? 0 : result;
}

int TaroUrlContextDevice::write(const char *data, int size)
{
    if (!m_context)
        return AVERROR(EINVAL);
    avio_write(m_context.get(), reinterpret_cast<const unsigned char *>(data), size);
    // avio_write() returns nothing and may only buffer, so failure is read from the context, where
    // it may stem from an earlier write.
    return m_context->error < 0 ? m_context->error : size;
}

bool TaroUrlContextDevice::seek(qint64 position)
{
    if (!m_context)
        return false;
    return avio_seek(m_context.get(), position, SEEK_SET) == position;
}

qint64 TaroUrlContextDevice::pos() const
{
    if (!m_context)
        return AVERROR(EINVAL);
    return avio_tell(m_context.get());
}

qint64 TaroUrlContextDevice::size() const
{
    if (!m_context)
        return AVERROR(EINVAL);
    return avio_size(m_context.get());
}

void TaroUrlContextDevice::close()
{
    // The base class must not treat a context that m_context owns as its own.
    if (m_avio == m_context.get())
        m_avio = nullptr;
    TaroAvIODevice::close();
    m_aborted = false;
    // A URL can be opened again on demand, an adopted context can't.
    if (!m_url.isEmpty())
        m_context.reset();
}

bool TaroUrlContextDevice::isAborted() const
{
    return m_aborted;
}

void TaroUrlContextDevice::abort()
{
    m_aborted = true;
}

AVIOContext *TaroUrlContextDevice::avioContext()
{
    if (m_avio)
        return m_avio;
    // Unlike the open calls, this adds no direction to the flags.
    if (!m_context && !openUrl(m_flags))
        return nullptr;
    m_avio = m_context.get();
    return m_avio;
}
