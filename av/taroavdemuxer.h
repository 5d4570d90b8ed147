#ifndef TAROAVDEMUXER_H
#define TAROAVDEMUXER_H

#include "av/taroavhandles.h"
#include "av/taroavtransportseek.h"

#include <QUrl>

#include <functional>
#include <memory>

struct AVFormatContext;
struct AVInputFormat;
class TaroAvMaskedDevice;

// The demuxer of one source and, for a local file, the I/O context it reads through. Failures
// are logged under the input's tag. One thread.
class TaroAvDemuxer : private TaroAvTransportSeek::Reader
{
public:
    TaroAvDemuxer();
    ~TaroAvDemuxer();

    // Asked before each read FFmpeg makes, with the process's stop: true ends the open or read
    // under way, and every later one (the request that wanted it is gone). Called on the
    // reading thread; what it reads is its own concern.
    void setStopCheck(const std::function<bool()> &check) { m_stopCheck = check; }

    // Opens the source and reads its stream facts; `format` null lets FFmpeg probe. A local
    // file is first vetted by the process's vetter (TaroAvVetter) and fails at once when it
    // does not pass; opening it may read and take only so much; past that it fails.
    bool open(const QUrl &source, const AVInputFormat *format);
    void close();

    AVFormatContext *context() const { return m_context.get(); }
    // The container's start in microseconds, 0 when unknown.
    qint64 startTime() const;
    // A read that hit the end may be retried after a seek.
    void clearEndOfFile();
    // avformat_seek_file on one stream (-1: the container's clock); FFmpeg's result, which the
    // caller logs when it gives up. A seekable transport stream is sought by byte position
    // instead (TaroAvTransportSeek), reading a bounded part of it.
    int seek(int streamIndex, qint64 minimum, qint64 target, qint64 maximum, int flags);
    // What the demuxer read of the source so far, through our I/O context for a local file.
    qint64 bytesRead() const;
    QString name() const { return m_name; }
    // The ID3v2 tags at the start of a local file, which hold no audio; 0 when none or not local.
    qint64 leadingTagBytes() const { return m_leadingTagBytes; }

private:
    enum Cut { NoCut, StopCut, ReadCut, TimeCut, VetCut, ScanCut };

    // FFmpeg's interrupt callback: non-zero ends what it does.
    static int interrupted(void *opaque);
    Cut cutNow() const;
    // Asks the process's vetter about a local file before anything of it is read; logs a
    // refusal.
    bool vet(const QString &path);
    void endOpening();

    bool isSeekableTransportStream() const;
    int seekTransportStream(int streamIndex, qint64 target, int flags);
    // Where the transport packets lie: their size and the first one's sync byte.
    bool learnPacketGrid();
    qint64 onPacketGrid(qint64 position) const;
    TaroAvTransportSeek::End scan(qint64 position, qint64 bytes,
        const std::function<bool(const TaroAvTransportSeek::Packet &)> &visit,
        qint64 *used) override;
    // A read cut short by a scan's limit leaves its error on the I/O contexts.
    void clearReadError();

    // Notes the tags at a local file's start, and keeps tags whose compressed frames FFmpeg's
    // reader would inflate past a budget from it: those at the start by starting past them,
    // those in WAV, AIFF and DSF chunks by hiding them; logs the file then.
    bool readTags(TaroAv::Dictionary &options);
    // Has FFmpeg leave the edit lists of an MP4 file aside when one holds more entries than
    // TaroAvEditLists::kEditListLimit; logs the file then.
    bool boundEditLists(TaroAv::Dictionary &options);
    // Once the streams are chosen, a transport stream's demuxer reads no more program tables;
    // FFmpeg's result.
    int freezeTables();

    QString m_name; // the source as logged
    TaroAv::IOContextPtr m_fileIo; // our own I/O context over a local file, or null
    // Reads m_fileIo for FFmpeg when tags in it are hidden, or null.
    std::unique_ptr<TaroAvMaskedDevice> m_maskedIo;
    TaroAv::InputContextPtr m_context; // closed before the I/O context it reads
    qint64 m_leadingTagBytes = 0;
    std::function<bool()> m_stopCheck;
    bool m_opening = false; // the opening's budgets apply
    qint64 m_openCpuStart = -1; // the thread's CPU time when the opening began
    Cut m_cut = NoCut; // the first cut, logged once
    qint64 m_scanLimit = -1; // bytesRead() past which a scan's reads are cut; -1: none
    int m_scanStream = -1; // the stream a seek looks for
    int m_packetSize = 0; // a transport stream's packet size once learnt; -1: not found
    qint64 m_packetPhase = -1; // the position of its first sync byte
};

#endif // TAROAVDEMUXER_H
