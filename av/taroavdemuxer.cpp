#include "av/taroavdemuxer.h"

#include "av/taroaveditlists.h"
#include "av/taroavengine.h"
#include "av/taroavid3tags.h"
#include "av/taroavmaskeddevice.h"
#include "av/taroavtagchunks.h"
#include "av/taroavtagcounts.h"
#include "av/taroavvetter.h"
#include "core/tarocancelscope.h"
#include "core/tarologger.h"
#include "platform/taroplatform.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

const QByteArray kTag("av-in");

// The file a shared folder holds may claim to be a playlist or a concat script: nothing it names
// may be opened. Our own I/O context reads the file itself; this list admits no protocol.
const char kNoNestedProtocols[] = "none";

// What FFmpeg's own ID3v2 reader may inflate from the compressed frames of the tags at a file's
// start, all together, before those tags are kept from it. FFmpeg makes room for the size each
// frame claims and holds its text in several copies while it converts it, so a tag of a few
// megabytes could cost gigabytes and minutes; taggers compress a few text frames and seldom a
// picture, far below this. The daemon reads the tags it shows itself, within a budget of its own.
constexpr qint64 kFfmpegTagInflateBudget = 16 * 1024 * 1024;
// What opening and probing a local file may read: a long film's index and a few covers and
// fonts are some megabytes to a few tens; a file made to be read whole while it opens (pictures,
// attachments by the hundred megabytes) is refused here, before FFmpeg holds it all. What many
// openings at once cost together is no concern of one file: each file opened here passed the
// vetter's bounds apart first.
constexpr qint64 kOpenReadBudget = 64 * 1024 * 1024;
// The CPU time opening and probing a local file may take: a file that makes FFmpeg work longer
// (inflating what it claims, walking a header of millions of entries) is answered as unreadable
// instead of holding the thread and the client. CPU time, so that a slow or sleeping disk is no
// fault of the file.
constexpr qint64 kOpenCpuBudgetUs = 8000000;

// The most one read of the file takes: a demuxer reads an element it was told is 100 MB in one
// call, and the budgets above are checked between reads. Pages of a buffer never read into cost
// nothing.
const char kFileReadBlock[] = "1048576";

// A tag starts with "ID3": where those bytes read as zeros, FFmpeg finds no tag.
constexpr qint64 kTagMagicLength = 3;

// A transport stream packet, its sync byte, and the packets in a row that show where they lie.
constexpr int kTransportPacketBytes = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr int kGridPackets = 4;
// Failed reads in a row a scan lets pass: a damaged stretch may be followed by a readable one.
constexpr int kMaxScanFailures = 6;
// A transport stream may announce programs and streams at any time, and FFmpeg's demuxer takes
// every change in, at a cost that grows with the square of the programs it holds: a table of
// 8,000 programs sent anew once a second cost it some 16 s of CPU time a table, and the maps
// that follow it make streams whose packets are parsed to be dropped. What is played was chosen
// as the file opened: past that the tables are not read any more.
const char kTransportStreamFormat[] = "mpegts";
const char kSkipChanges[] = "skip_changes";
const char kScanAllMaps[] = "scan_all_pmts";
// FFmpeg's mov demuxer then reads no edit list.
const char kIgnoreEditLists[] = "ignore_editlist";

} // namespace

TaroAvDemuxer::TaroAvDemuxer() = default;

TaroAvDemuxer::~TaroAvDemuxer()
{
    close();
}

bool TaroAvDemuxer::open(const QUrl &source, const AVInputFormat *format)
{
    close();
    QByteArray name = source.toString(QUrl::FullyEncoded).toUtf8();
    m_name = QString::fromUtf8(name);
    TaroAv::Dictionary options;
    const AVIOInterruptCB callback = { interrupted, this };
    m_cut = NoCut;
    const bool local = source.scheme() == QLatin1String("file") || source.scheme().isEmpty();
    if (local) {
        const QString path = source.scheme().isEmpty() ? source.path() : source.toLocalFile();
        name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toUtf8();
        m_name = QString::fromUtf8(name);
        if (!vet(m_name))
            return false;
    }
    m_opening = true;
    m_openCpuStart = threadCpuMicroseconds();
    if (local) {
        TaroAv::Dictionary fileOptions;
        int result = fileOptions.set("protocol_whitelist", "file");
        if (result >= 0)
            result = fileOptions.set("blocksize", kFileReadBlock);
        const QByteArray fileUrl = "file:" + name;
        AVIOContext *io = nullptr;
        if (result >= 0)
            result = avio_open2(
                &io, fileUrl.constData(), AVIO_FLAG_READ, &callback, fileOptions.address());
        m_fileIo.reset(io);
        if (result < 0)
            return TaroAv::failed(kTag, QStringLiteral("can't open '%1'").arg(m_name), result);
        m_context.reset(avformat_alloc_context());
        if (!m_context)
            return TaroAv::failed(
                kTag, QStringLiteral("can't open '%1'").arg(m_name), AVERROR(ENOMEM));
        m_context->interrupt_callback = callback;
        if (!readTags(options) || !boundEditLists(options))
            return false;
        m_context->pb = m_maskedIo ? m_maskedIo->avioContext() : m_fileIo.get();
        m_context->flags |= AVFMT_FLAG_CUSTOM_IO; // closing the demuxer leaves it to us
        result = options.set("protocol_whitelist", kNoNestedProtocols);
        if (result < 0)
            return TaroAv::failed(kTag, QStringLiteral("can't open '%1'").arg(m_name), result);
    }
    if (!m_context) {
        m_context.reset(avformat_alloc_context());
        if (!m_context)
            return TaroAv::failed(
                kTag, QStringLiteral("can't open '%1'").arg(m_name), AVERROR(ENOMEM));
        m_context->interrupt_callback = callback;
    }
    // FFmpeg frees the context it was given when the open fails.
    AVFormatContext *context = m_context.release();
    int result = avformat_open_input(&context, name.constData(), format, options.address());
    m_context.reset(context);
    if (result >= 0)
        result = avformat_find_stream_info(m_context.get(), nullptr);
    if (result >= 0)
        result = freezeTables();
    endOpening();
    if (result >= 0 && m_cut == NoCut)
        return true;
    const QString what = QStringLiteral("can't open '%1'").arg(m_name);
    switch (m_cut) {
    case ReadCut:
        return TaroAv::failed(kTag,
            QStringLiteral("%1: opening it read past %2 MiB")
                .arg(what, QString::number(kOpenReadBudget / (1024 * 1024))),
            AVERROR_EXIT);
    case TimeCut:
        return TaroAv::failed(kTag,
            QStringLiteral("%1: opening it took past %2 s of CPU time")
                .arg(what, QString::number(kOpenCpuBudgetUs / 1000000)),
            AVERROR_EXIT);
    case StopCut:
        return TaroAv::failed(kTag, QStringLiteral("%1: stopped").arg(what), AVERROR_EXIT);
    case VetCut:
    case ScanCut:
    case NoCut:
        break;
    }
    return TaroAv::failed(kTag, what, result);
}

int TaroAvDemuxer::interrupted(void *opaque)
{
    auto *demuxer = static_cast<TaroAvDemuxer *>(opaque);
    if (demuxer->m_cut == NoCut)
        demuxer->m_cut = demuxer->cutNow();
    return demuxer->m_cut != NoCut;
}

bool TaroAvDemuxer::vet(const QString &path)
{
    const std::shared_ptr<TaroAvVetter> vetter = TaroAvVetter::installed();
    if (!vetter)
        return true;
    QString why;
    const TaroAvVetter::Verdict verdict = vetter->vet(
        path, [this] { return cutNow() == StopCut; }, &why);
    if (verdict == TaroAvVetter::Passed)
        return true;
    // Refused for its owner's flood of others, which the vetter logged once: the opening fails
    // as a refused file's does, without a line for each.
    if (verdict == TaroAvVetter::Busy) {
        m_cut = VetCut;
        return false;
    }
    m_cut
        = verdict == TaroAvVetter::Undecided && why == QLatin1String("stopped") ? StopCut : VetCut;
    taroLog(kTag, TaroLogWarning, QStringLiteral("can't open '%1': %2").arg(path, why));
    return false;
}

TaroAvDemuxer::Cut TaroAvDemuxer::cutNow() const
{
    if (isMediaInputStopped() || (m_stopCheck && m_stopCheck()) || TaroCancelScope::isCancelled())
        return StopCut;
    if (m_scanLimit >= 0 && bytesRead() > m_scanLimit)
        return ScanCut;
    if (!m_opening || !m_fileIo)
        return NoCut;
    if (m_fileIo->bytes_read > kOpenReadBudget)
        return ReadCut;
    if (m_openCpuStart >= 0 && threadCpuMicroseconds() - m_openCpuStart > kOpenCpuBudgetUs)
        return TimeCut;
    return NoCut;
}

bool TaroAvDemuxer::readTags(TaroAv::Dictionary &options)
{
    AVIOContext *io = m_fileIo.get();
    // Looking ahead must not use up what FFmpeg reads next.
    if (!(io->seekable & AVIO_SEEKABLE_NORMAL))
        return true;
    const TaroAvId3Tags tags = TaroAvId3Tags::scan(io, 0);
    const bool skipped = tags.inflatable > kFfmpegTagInflateBudget;
    const TaroAvTagChunks chunks = TaroAvTagChunks::scan(
        io, tags.end, kFfmpegTagInflateBudget - (skipped ? 0 : tags.inflatable));
    const TaroAvTagCounts counts = TaroAvTagCounts::scan(io, tags.end);
    const int64_t back = avio_seek(io, 0, SEEK_SET);
    if (back < 0)
        return TaroAv::failed(
            kTag, QStringLiteral("can't seek '%1' back to its start").arg(m_name), int(back));
    m_leadingTagBytes = tags.length();
    const QString budget = QString::number(kFfmpegTagInflateBudget / (1024 * 1024));
    if (skipped) {
        // FFmpeg then starts past them: the length comes from the audio, and the daemon's own
        // tag reader still answers the title, the artist and the cover.
        const int result
            = options.set("skip_initial_bytes", QByteArray::number(tags.end).constData());
        if (result < 0)
            return TaroAv::failed(kTag, QStringLiteral("can't open '%1'").arg(m_name), result);
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: its ID3v2 tags (%2 bytes) hold compressed frames that claim %3 "
                           "MiB, past the %4 MiB FFmpeg may inflate; opened past them")
                .arg(m_name, QString::number(tags.length()),
                    QString::number(tags.inflatable / (1024 * 1024)), budget));
    }
    if (chunks.hidden.isEmpty() && counts.patches.isEmpty())
        return true;
    QList<TaroAvMaskedDevice::Range> masked;
    for (qint64 start : chunks.hidden)
        masked << TaroAvMaskedDevice::Range { start, kTagMagicLength };
    for (const TaroAvTagCounts::Patch &patch : counts.patches)
        masked << TaroAvMaskedDevice::Range { patch.start, patch.bytes.size(), patch.bytes };
    m_maskedIo.reset(new TaroAvMaskedDevice(io, masked));
    if (!m_maskedIo->avioContext())
        return false;
    if (!chunks.hidden.isEmpty())
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 of its chunks hold ID3v2 tags whose compressed frames claim "
                           "%3 MiB, past the %4 MiB FFmpeg may inflate; they are hidden from it")
                .arg(m_name, QString::number(chunks.hidden.size()),
                    QString::number(chunks.hiddenClaims / (1024 * 1024)), budget));
    if (counts.cutLists > 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 of its tag lists hold %3 entries together, past %4 entries "
                           "or %5 MiB a list; FFmpeg reads only the first ones")
                .arg(m_name, QString::number(counts.cutLists), QString::number(counts.entries),
                    QString::number(TaroAvTagCounts::kContainerTagLimit),
                    QString::number(TaroAvTagCounts::kContainerTagBytes / (1024 * 1024))));
    return true;
}

bool TaroAvDemuxer::boundEditLists(TaroAv::Dictionary &options)
{
    AVIOContext *io = m_fileIo.get();
    if (!(io->seekable & AVIO_SEEKABLE_NORMAL))
        return true;
    const TaroAvEditLists lists = TaroAvEditLists::scan(io);
    const int64_t back = avio_seek(io, 0, SEEK_SET);
    if (back < 0)
        return TaroAv::failed(
            kTag, QStringLiteral("can't seek '%1' back to its start").arg(m_name), int(back));
    if (lists.longest <= TaroAvEditLists::kEditListLimit)
        return true;
    // Without them the tracks play as they are stored, each from its start.
    const int result = options.set(kIgnoreEditLists, "1");
    if (result < 0)
        return TaroAv::failed(kTag, QStringLiteral("can't open '%1'").arg(m_name), result);
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1: one of its edit lists holds %2 entries, past %3: its edit lists are "
                       "not followed")
            .arg(m_name, QString::number(lists.longest),
                QString::number(TaroAvEditLists::kEditListLimit)));
    return true;
}

int TaroAvDemuxer::freezeTables()
{
    const AVInputFormat *format = m_context->iformat;
    if (!format || qstrcmp(format->name, kTransportStreamFormat) != 0)
        return 0;
    // Without the second, a program's map is still read whenever it changes.
    int result = av_opt_set_int(m_context->priv_data, kSkipChanges, 1, 0);
    if (result >= 0)
        result = av_opt_set_int(m_context->priv_data, kScanAllMaps, 0, 0);
    return result;
}

void TaroAvDemuxer::endOpening()
{
    m_opening = false;
}

void TaroAvDemuxer::close()
{
    endOpening();
    m_context.reset();
    m_maskedIo.reset();
    m_fileIo.reset();
    m_leadingTagBytes = 0;
    m_scanLimit = -1;
    m_scanStream = -1;
    m_packetSize = 0;
    m_packetPhase = -1;
}

qint64 TaroAvDemuxer::startTime() const
{
    return (m_context && m_context->start_time != AV_NOPTS_VALUE) ? m_context->start_time : 0;
}

void TaroAvDemuxer::clearEndOfFile()
{
    if (m_context && m_context->pb)
        m_context->pb->eof_reached = 0;
}

int TaroAvDemuxer::seek(int streamIndex, qint64 minimum, qint64 target, qint64 maximum, int flags)
{
    if (!m_context)
        return AVERROR(EINVAL);
    if (!(flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME)) && isSeekableTransportStream())
        return seekTransportStream(streamIndex, std::clamp(target, minimum, maximum), flags);
    return avformat_seek_file(m_context.get(), streamIndex, minimum, target, maximum, flags);
}

qint64 TaroAvDemuxer::bytesRead() const
{
    if (m_fileIo)
        return m_fileIo->bytes_read;
    return m_context && m_context->pb ? m_context->pb->bytes_read : 0;
}

bool TaroAvDemuxer::isSeekableTransportStream() const
{
    const AVIOContext *io = m_context->pb;
    return m_context->iformat && qstrcmp(m_context->iformat->name, "mpegts") == 0 && io
        && (io->seekable & AVIO_SEEKABLE_NORMAL) && avio_size(m_context->pb) > 0;
}

int TaroAvDemuxer::seekTransportStream(int streamIndex, qint64 target, int flags)
{
    AVFormatContext *context = m_context.get();
    // The stream whose times the search reads: the one asked for, else the first video
    // stream read, else the first stream read.
    AVStream *stream = nullptr;
    if (streamIndex >= 0 && unsigned(streamIndex) < context->nb_streams) {
        stream = context->streams[streamIndex];
    } else if (streamIndex < 0) {
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            AVStream *candidate = context->streams[i];
            if (candidate->discard >= AVDISCARD_ALL
                || (candidate->disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;
            if (!stream
                || (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                    && stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO))
                stream = candidate;
        }
        // The container's clock in microseconds to the stream's; its ends stay its ends.
        if (stream && target != INT64_MAX && target != INT64_MIN)
            target = av_rescale_q(target, AV_TIME_BASE_Q, stream->time_base);
    }
    if (!stream || stream->discard >= AVDISCARD_ALL)
        return AVERROR_STREAM_NOT_FOUND;

    TaroAvTransportSeek::Layout layout;
    layout.size = avio_size(context->pb);
    layout.timeBase = stream->time_base;
    if (stream->start_time != AV_NOPTS_VALUE) {
        layout.startTime = stream->start_time;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            layout.endTime = stream->start_time + stream->duration;
        else if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
            layout.endTime = stream->start_time
                + av_rescale_q(context->duration, AV_TIME_BASE_Q, stream->time_base);
    }
    learnPacketGrid();
    m_scanStream = stream->index;
    TaroAvTransportSeek search(this, layout);
    const qint64 position = search.find(target, flags & AVSEEK_FLAG_ANY);
    m_scanStream = -1;
    if (m_cut == StopCut)
        return AVERROR_EXIT;
    if (position < 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1': stream %2 shows no time to seek by in %3 KiB")
                .arg(m_name)
                .arg(stream->index)
                .arg(search.bytesRead() / 1024));
        return AVERROR_INVALIDDATA;
    }
    clearEndOfFile();
    const int result = av_seek_frame(context, -1, onPacketGrid(position), AVSEEK_FLAG_BYTE);
    if (search.missedKeyFrame())
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("'%1': no key frame of stream %2 within reach before %3 s: it starts "
                           "at another frame")
                .arg(m_name)
                .arg(stream->index)
                .arg(target * av_q2d(stream->time_base), 0, 'f', 3));
    taroLog(kTag, TaroLogDebug,
        QStringLiteral("'%1' sought %2 s of stream %3 in %4 reads of %5 KiB in all")
            .arg(m_name)
            .arg(target * av_q2d(stream->time_base), 0, 'f', 3)
            .arg(stream->index)
            .arg(search.reads())
            .arg(search.bytesRead() / 1024));
    return result;
}

bool TaroAvDemuxer::learnPacketGrid()
{
    if (m_packetSize != 0)
        return m_packetSize > 0;
    // Looked for once: without it FFmpeg finds the packets after each jump itself.
    m_packetSize = -1;
    int64_t size = 0;
    if (av_opt_get_int(m_context.get(), "ts_packetsize", AV_OPT_SEARCH_CHILDREN, &size) < 0
        || size < kTransportPacketBytes || size > 2 * kTransportPacketBytes)
        return false;
    AVIOContext *io = m_context->pb;
    QByteArray head(int(size) * (kGridPackets + 1), '\0');
    if (avio_seek(io, 0, SEEK_SET) < 0)
        return false;
    const int got = avio_read(io, reinterpret_cast<unsigned char *>(head.data()), head.size());
    clearEndOfFile();
    for (int phase = 0; got == head.size() && phase < size; ++phase) {
        bool synced = true;
        for (int k = 0; k < kGridPackets && synced; ++k)
            synced = uint8_t(head.at(phase + k * int(size))) == kSyncByte;
        if (synced) {
            m_packetSize = int(size);
            m_packetPhase = phase;
            return true;
        }
    }
    return false;
}

qint64 TaroAvDemuxer::onPacketGrid(qint64 position) const
{
    // Without the grid FFmpeg looks for the next sync byte itself.
    if (m_packetSize <= 0 || position <= m_packetPhase)
        return m_packetSize <= 0 ? position : m_packetPhase;
    const qint64 steps = (position - m_packetPhase + m_packetSize - 1) / m_packetSize;
    return m_packetPhase + steps * m_packetSize;
}

TaroAvTransportSeek::End TaroAvDemuxer::scan(qint64 position, qint64 bytes,
    const std::function<bool(const TaroAvTransportSeek::Packet &)> &visit, qint64 *used)
{
    AVFormatContext *context = m_context.get();
    const qint64 before = bytesRead();
    *used = 0;
    clearEndOfFile();
    if (av_seek_frame(context, -1, onPacketGrid(position), AVSEEK_FLAG_BYTE) < 0)
        return TaroAvTransportSeek::Failed;
    const TaroAv::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return TaroAvTransportSeek::Failed;
    // A packet's place is where its first transport packet begins: the sync byte, past the
    // time code an M2TS file puts before it.
    const qint64 syncOffset = m_packetSize > 0 ? m_packetSize - kTransportPacketBytes : 0;
    m_scanLimit = before + bytes;
    TaroAvTransportSeek::End end = TaroAvTransportSeek::Failed;
    for (int failures = 0;;) {
        const int read = av_read_frame(context, packet.get());
        if (read < 0) {
            av_packet_unref(packet.get());
            if (m_cut == ScanCut)
                end = TaroAvTransportSeek::PastLimit;
            else if (m_cut != NoCut || read == AVERROR_EXIT)
                end = TaroAvTransportSeek::Failed;
            else if (read == AVERROR_EOF || (context->pb && avio_feof(context->pb)))
                end = TaroAvTransportSeek::EndOfFile;
            else if (++failures < kMaxScanFailures)
                continue;
            break;
        }
        const AVPacket *p = packet.get();
        if (p->pos >= 0 && (p->dts != AV_NOPTS_VALUE || p->pts != AV_NOPTS_VALUE)) {
            // One program clock: the other streams' times in the sought one's time base.
            const AVRational from = context->streams[p->stream_index]->time_base;
            const AVRational to = context->streams[m_scanStream]->time_base;
            const qint64 dts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
            const qint64 pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            TaroAvTransportSeek::Packet found;
            found.position = p->pos + syncOffset;
            found.decodeTime = av_rescale_q(dts, from, to);
            found.showTime = av_rescale_q(pts, from, to);
            found.key = p->flags & AV_PKT_FLAG_KEY;
            found.sought = p->stream_index == m_scanStream;
            if (!visit(found)) {
                av_packet_unref(packet.get());
                end = TaroAvTransportSeek::Stopped;
                break;
            }
        }
        av_packet_unref(packet.get());
        if (bytesRead() > m_scanLimit) {
            end = TaroAvTransportSeek::PastLimit;
            break;
        }
    }
    m_scanLimit = -1;
    if (m_cut == ScanCut) {
        m_cut = NoCut;
        clearReadError();
    }
    *used = bytesRead() - before;
    return end;
}

void TaroAvDemuxer::clearReadError()
{
    AVIOContext *contexts[] = { m_fileIo.get(), m_maskedIo ? m_maskedIo->avioContext() : nullptr,
        m_context ? m_context->pb : nullptr };
    for (AVIOContext *io : contexts) {
        if (io) {
            io->error = 0;
            io->eof_reached = 0;
        }
    }
}
