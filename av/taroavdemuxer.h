#ifndef TAROAVDEMUXER_H
#define TAROAVDEMUXER_H

#include "av/taroavhandles.h"

#include <QUrl>

struct AVFormatContext;
struct AVInputFormat;

// The demuxer of one source and, for a local file, the I/O context it reads through. Failures
// are logged under the input's tag. One thread.
class TaroAvDemuxer
{
public:
    // Opens the source and reads its stream facts; `format` null lets FFmpeg probe.
    bool open(const QUrl &source, const AVInputFormat *format);
    void close();

    AVFormatContext *context() const { return m_context.get(); }
    // The container's start in microseconds, 0 when unknown.
    qint64 startTime() const;
    // A read that hit the end may be retried after a seek.
    void clearEndOfFile();
    // avformat_seek_file on one stream (-1: the container's clock); FFmpeg's result, which the
    // caller logs when it gives up.
    int seek(int streamIndex, qint64 minimum, qint64 target, qint64 maximum, int flags);
    QString name() const { return m_name; }
    // The ID3v2 tags at the start of a local file, which hold no audio; 0 when none or not local.
    qint64 leadingTagBytes() const { return m_leadingTagBytes; }

private:
    // Notes the tags at a local file's start, and keeps them from FFmpeg, by starting past them,
    // when its reader would inflate their compressed frames past a budget; logs the file then.
    bool readLeadingTags(TaroAv::Dictionary &options);

    QString m_name; // the source as logged
    TaroAv::IOContextPtr m_fileIo; // our own I/O context over a local file, or null
    TaroAv::InputContextPtr m_context; // closed before the I/O context it reads
    qint64 m_leadingTagBytes = 0;
};

#endif // TAROAVDEMUXER_H
