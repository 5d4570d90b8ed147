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
    m_cut
        = verdict == TaroAvVetter::Undecided && why == QLatin1String("stopped") ? StopCut : VetCut;
    taroLog(kTag, TaroLogWarning, QStringLiteral("can't open '%1': %2").arg(path, why));
    return false;
}

TaroAvDemuxer::Cut TaroAvDemuxer::cutNow() const
{
    if (isMediaInputStopped() || (m_stopCheck && m_stopCheck()) || TaroCancelScope::isCancelled())
        return StopCut;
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
    return avformat_seek_file(m_context.get(), streamIndex, minimum, target, maximum, flags);
}
