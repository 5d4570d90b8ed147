/*
 * Frees each kind of FFmpeg object for the owning pointers. A unique_ptr never calls its deleter
 * with null, so the bodies don't test for it. Where FFmpeg takes a pointer's address to clear it,
 * only the local parameter is cleared.
 */
#include "av/taroavhandles.h"

#include "core/tarologger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace TaroAv {

void PacketDeleter::operator()(AVPacket *packet) const
{
    av_packet_free(&packet);
}

void FrameDeleter::operator()(AVFrame *frame) const
{
    av_frame_free(&frame);
}

void CodecContextDeleter::operator()(AVCodecContext *context) const
{
    avcodec_free_context(&context);
}

void InputContextDeleter::operator()(AVFormatContext *context) const
{
    avformat_close_input(&context);
}

void FormatContextDeleter::operator()(AVFormatContext *context) const
{
    // Detaches the I/O context first, as another owner frees it.
    context->pb = nullptr;
    avformat_free_context(context);
}

void IOContextDeleter::operator()(AVIOContext *context) const
{
    avio_closep(&context);
}

void CustomIOContextDeleter::operator()(AVIOContext *context) const
{
    // FFmpeg may have replaced the buffer, so the context's current one is freed. It goes first,
    // because freeing the context leaves the buffer alone and would lose the pointer.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

void BitStreamFilterDeleter::operator()(AVBSFContext *context) const
{
    av_bsf_free(&context);
}

void ScalerDeleter::operator()(SwsContext *context) const
{
    sws_freeContext(context);
}

void ResamplerDeleter::operator()(SwrContext *context) const
{
    swr_free(&context);
}

void BufferDeleter::operator()(void *buffer) const
{
    av_free(buffer);
}

void SubtitleDeleter::operator()(AVSubtitle *subtitle) const
{
    // Frees only what the record holds; the record itself must come from new.
    avsubtitle_free(subtitle);
    delete subtitle;
}

Dictionary::~Dictionary()
{
    av_dict_free(&m_dictionary);
}

int Dictionary::set(const char *key, const char *value)
{
    // Both strings are copied, and an existing key gets the new value. Negative on failure.
    return av_dict_set(&m_dictionary, key, value, 0);
}

QString errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = { 0 };
    // For a code FFmpeg has no text for, the number is shown.
    if (av_strerror(error, text, sizeof(text)) < 0)
        return QStringLiteral("error %1").arg(error);
    return QString::fromUtf8(text);
}

bool failed(const QByteArray &tag, const QString &what, int error)
{
    taroLog(tag, TaroLogWarning, what + QStringLiteral(" : ") + errorText(error));
    return false;
}

} // namespace TaroAv
