#ifndef TAROAVHANDLES_H
#define TAROAVHANDLES_H

#include <QByteArray>
#include <QString>

#include <memory>

struct AVBSFContext;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVSubtitle;
struct SwrContext;
struct SwsContext;

// Owning handles of FFmpeg objects: each frees its object the one way FFmpeg wants it freed.
// The header names no FFmpeg header, so the engine's own headers can hold these as members.
namespace TaroAv {

struct PacketDeleter
{
    void operator()(AVPacket *packet) const;
};
struct FrameDeleter
{
    void operator()(AVFrame *frame) const;
};
struct CodecContextDeleter
{
    void operator()(AVCodecContext *context) const;
};
// A demuxer opened with avformat_open_input.
struct InputContextDeleter
{
    void operator()(AVFormatContext *context) const;
};
// A muxer, or a demuxer not yet opened; its I/O context belongs to someone else.
struct FormatContextDeleter
{
    void operator()(AVFormatContext *context) const;
};
// An I/O context opened with avio_open2.
struct IOContextDeleter
{
    void operator()(AVIOContext *context) const;
};
// An I/O context made with avio_alloc_context, with the buffer it holds by then.
struct CustomIOContextDeleter
{
    void operator()(AVIOContext *context) const;
};
struct BitStreamFilterDeleter
{
    void operator()(AVBSFContext *context) const;
};
struct ScalerDeleter
{
    void operator()(SwsContext *context) const;
};
struct ResamplerDeleter
{
    void operator()(SwrContext *context) const;
};
// Memory from av_malloc and its kin.
struct BufferDeleter
{
    void operator()(void *buffer) const;
};
// A decoded subtitle held on the heap: its rectangles, then the record.
struct SubtitleDeleter
{
    void operator()(AVSubtitle *subtitle) const;
};

using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;
using CustomIOContextPtr = std::unique_ptr<AVIOContext, CustomIOContextDeleter>;
using BitStreamFilterPtr = std::unique_ptr<AVBSFContext, BitStreamFilterDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
template <typename T> using BufferPtr = std::unique_ptr<T, BufferDeleter>;
using SubtitlePtr = std::unique_ptr<AVSubtitle, SubtitleDeleter>;

// An AVDictionary filled in place: FFmpeg's calls take the pointer's address and may replace or
// free what it points to, so this owner hands the address out and frees whatever is left.
class Dictionary
{
public:
    Dictionary() = default;
    ~Dictionary();
    Dictionary(const Dictionary &) = delete;
    Dictionary &operator=(const Dictionary &) = delete;

    int set(const char *key, const char *value);
    AVDictionary **address() { return &m_dictionary; }

private:
    AVDictionary *m_dictionary = nullptr;
};

// FFmpeg's text for an error code.
QString errorText(int error);

// Logs "<what> : <FFmpeg's text>" under the caller's tag and answers false, so that a failing
// step reads `return TaroAv::failed(kTag, ..., result);`.
bool failed(const QByteArray &tag, const QString &what, int error);

} // namespace TaroAv

#endif // TAROAVHANDLES_H
