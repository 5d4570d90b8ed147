/*
 * Bridges FFmpeg's C callbacks to the virtual operations of a byte device. avioContext makes the
 * context on first use with the device itself as the opaque pointer, and the callbacks cast that
 * pointer back and turn the device's answers into FFmpeg's error codes. The context therefore must
 * not be used once the device is gone.
 */
#include "av/taroaviodevice.h"

#include "av/taroavhandles.h"

#include <cstdio>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

const QByteArray kTag("av-io");

int readCallback(void *opaque, uint8_t *buffer, int size)
{
    auto *device = static_cast<TaroAvIODevice *>(opaque);
    if (!device)
        return AVERROR(EINVAL);
    const int result = device->read(reinterpret_cast<char *>(buffer), size);
    if (result < 0)
        return AVERROR(EIO);
    // FFmpeg no longer reads 0 bytes as the end.
    return result == 0 ? AVERROR_EOF : result;
}

int writeCallback(void *opaque, uint8_t *buffer, int size)
{
    auto *device = static_cast<TaroAvIODevice *>(opaque);
    if (!device)
        return AVERROR(EINVAL);
    const int result = device->write(reinterpret_cast<const char *>(buffer), size);
    return result < 0 ? AVERROR(EIO) : result;
}

int64_t seekCallback(void *opaque, int64_t offset, int whence)
{
    auto *device = static_cast<TaroAvIODevice *>(opaque);
    if (!device)
        return AVERROR(EINVAL);
    // A sequential device refuses the size query here too, not just real moves.
    if (device->isSequential())
        return AVERROR(EIO);
    // AVSEEK_FORCE is a flag bit on top of the whence value; left in, it would match no case
    // below.
    whence &= ~AVSEEK_FORCE;
    switch (whence) {
    case SEEK_SET:
        return device->seek(offset) ? device->pos() : AVERROR(EIO);
    case SEEK_CUR:
        // A plain position query, answered without a call to seek.
        if (offset == 0)
            return device->pos();
        return device->seek(device->pos() + offset) ? device->pos() : AVERROR(EIO);
    case SEEK_END:
        // The offset counts from the end: size 1000 with offset -100 goes to 900.
        return device->seek(device->size() + offset) ? device->pos() : AVERROR(EIO);
    // Asks for the size only; the position stays where it is.
    case AVSEEK_SIZE:
        return device->size();
    default:
        return AVERROR(EIO);
    }
}

} // namespace

TaroAvIODevice::TaroAvIODevice() = default;

TaroAvIODevice::~TaroAvIODevice()
{
    // Calls the non-virtual helper, since a virtual close called from here would no longer reach a
    // subclass.
    freeAvioContext();
}

void TaroAvIODevice::close()
{
    freeAvioContext();
}

void TaroAvIODevice::freeAvioContext()
{
    // The member is null before the handle frees the context, so a destructor after close finds
    // nothing left to free and a later avioContext makes a new one.
    const TaroAv::CustomIOContextPtr released(std::exchange(m_avio, nullptr));
}

AVIOContext *TaroAvIODevice::avioContext()
{
    if (m_avio)
        return m_avio;
    // Comes from av_malloc because FFmpeg may free or replace a context's buffer itself. The
    // handle owns it until the context exists, so a failed avio_alloc_context does not leak it.
    TaroAv::BufferPtr<unsigned char> buffer(static_cast<unsigned char *>(av_malloc(kBufferSize)));
    if (buffer)
        m_avio = avio_alloc_context(buffer.get(), kBufferSize, isReadOnly() ? 0 : 1, this,
            readCallback, writeCallback, seekCallback);
    // Reached when either allocation failed; m_avio stays null, so the next call tries again.
    if (!m_avio) {
        TaroAv::failed(kTag,
            QStringLiteral("can't make an I/O context for a %1 device").arg(type()),
            AVERROR(ENOMEM));
        return nullptr;
    }
    buffer.release(); // the context's now
    m_avio->seekable = isSequential() ? 0 : AVIO_SEEKABLE_NORMAL;
    return m_avio;
}
