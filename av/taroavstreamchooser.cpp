/*
 * Lists a demuxer's streams by kind, ordered by start time, and picks one to play from such a
 * list. choose() walks the list, asks areAlternates() whether neighbours compete, lets score()
 * rank those that do against the language preferences, and removes the losers from the caller's
 * list. keepOnlyAlternatesOf() takes the selected stream's competitors off a list. The demuxer
 * context is borrowed and read afresh on each call, so it must outlive the chooser.
 */
#include "av/taroavstreamchooser.h"

#include "av/taroavcodec.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

// Programmes decide which streams are alternates only under this flag bit (0x200); without it
// any two streams of a kind are.
constexpr int kProgramsDecide = AVFMT_FLAG_FLUSH_PACKETS;
// A common clock for streams with different time bases: 90000 ticks of 1/90000 and 48000 ticks of
// 1/48000 both become 1000000.
constexpr AVRational kMicro = { 1, 1000000 };

} // namespace

TaroAvStreamChooser::TaroAvStreamChooser(const AVFormatContext *context)
    : m_context(context)
{
}

bool TaroAvStreamChooser::isRawTextSubtitle(int codecId)
{
    switch (codecId) {
    case AV_CODEC_ID_TEXT:
    case AV_CODEC_ID_SSA:
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_SRT:
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_MICRODVD:
        return true;
    default:
        return false;
    }
}

QList<AVStream *> TaroAvStreamChooser::video() const
{
    QList<AVStream *> list;
    QList<AVStream *> impaired;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
        // Cover art appears as a video stream with the attached picture disposition.
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO
            || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        if (stream->disposition
            & (AV_DISPOSITION_HEARING_IMPAIRED | AV_DISPOSITION_VISUAL_IMPAIRED))
            impaired << stream;
        else
            list << stream;
    }
    if (list.isEmpty())
        list = impaired;
    sortByStart(list);
    return list;
}

QList<AVStream *> TaroAvStreamChooser::audio() const
{
    QList<AVStream *> list;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0
            && stream->codecpar->ch_layout.nb_channels > 0)
            list << stream;
    }
    sortByStart(list);
    return list;
}

QList<AVStream *> TaroAvStreamChooser::subtitles() const
{
    QList<AVStream *> list;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        if (isRawTextSubtitle(stream->codecpar->codec_id)
            || avcodec_find_decoder(stream->codecpar->codec_id))
            list << stream;
    }
    sortByStart(list);
    return list;
}

// Orders by start, then by duration, shorter first; streams equal in both keep the order they had,
// because the sort is stable.
void TaroAvStreamChooser::sortByStart(QList<AVStream *> &list)
{
    // Both sides on one clock, unknown times last: rescaling "no time" gives a number, and a
    // comparison that is not a strict weak order lets std::sort run past the list.
    const auto onClock = [](qint64 stamp, const AVStream *stream) {
        return stamp == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                       : av_rescale_q(stamp, stream->time_base, kMicro);
    };
    const auto before = [](qint64 a, qint64 b) {
        // A known time comes before an unknown one; two unknown ones count as equal, so the next
        // key decides.
        if (a == AV_NOPTS_VALUE || b == AV_NOPTS_VALUE)
            return a != AV_NOPTS_VALUE && b == AV_NOPTS_VALUE;
        return a < b;
    };
    std::stable_sort(list.begin(), list.end(), [&](const AVStream *a, const AVStream *b) {
        const qint64 aStart = onClock(a->start_time, a);
        const qint64 bStart = onClock(b->start_time, b);
        if (before(aStart, bStart) || before(bStart, aStart))
            return before(aStart, bStart);
        return before(onClock(a->duration, a), onClock(b->duration, b));
    });
}

bool TaroAvStreamChooser::areAlternates(const AVStream *a, const AVStream *b) const
{
    if (!(m_context->flags & kProgramsDecide) || m_context->nb_programs == 0)
        return true;
    bool decided = false;
    for (unsigned p = 0; p < m_context->nb_programs && !decided; ++p) {
        const AVProgram *program = m_context->programs[p];
        bool hasA = false;
        bool hasB = false;
        for (unsigned i = 0; i < program->nb_stream_indexes; ++i) {
            hasA = hasA || int(program->stream_index[i]) == a->index;
            hasB = hasB || int(program->stream_index[i]) == b->index;
        }
        decided = hasA && hasB;
    }
    // Streams that share no programme count as alternates too; only a shared programme leads on to
    // the times.
    if (!decided)
        return true;
    // Within a shared programme, alternates must overlap in time: the later one has to start
    // before the earlier one ends. With a running from 0 s to 10 s, b starting at 5 s is an
    // alternate and b starting at 12 s is not. The times of b are rescaled to a's clock first.
    const AVRational base = a->time_base;
    const qint64 aStart = a->start_time;
    const qint64 bStart = av_rescale_q(b->start_time, b->time_base, base);
    // Used when the earlier stream's duration is unknown: at a base of 1/90000, starts 45000 ticks
    // apart pass and starts 90000 apart don't.
    const auto withinSecond = [&] { return std::llabs(aStart - bStart) * base.num < base.den; };
    if (aStart < bStart) {
        if (a->duration != AV_NOPTS_VALUE)
            return bStart < aStart + a->duration;
        return withinSecond();
    }
    if (b->duration != AV_NOPTS_VALUE)
        return aStart < bStart + av_rescale_q(b->duration, b->time_base, base);
    return withinSecond();
}

int TaroAvStreamChooser::score(
    const AVStream *stream, const QStringList &preferences, int preferredCodec) const
{
    QString language = TaroAvCodec(const_cast<AVStream *>(stream), nullptr, false).language();
    if (language.isEmpty())
        language = QStringLiteral("*");
    const int n = preferences.size();
    int i = 0;
    int bonus = 0;
    for (; i < n; ++i) {
        const QString &entry = preferences.at(i);
        // Entries after "!" are never reached. A stream that gets here without a match scores 0,
        // and choose() never lets a 0 replace the best so far.
        if (entry == QLatin1String("!"))
            return 0;
        if (entry.isEmpty() || entry == QLatin1String("*"))
            break;
        QString code = entry;
        const int hash = entry.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            bool ok = false;
            const int index = entry.mid(hash + 1).toInt(&ok);
            // For "de#3", stream 3 matches whatever its language and gets the bonus; another
            // stream is still compared with "de".
            if (ok && index == stream->index) {
                bonus = 500;
                break;
            }
            code = entry.left(hash);
        }
        if (code.compare(language, Qt::CaseInsensitive) == 0)
            break;
    }
    // An earlier entry is worth 1000 more, which outweighs the bonus and the codec's 10 together;
    // the index favours lower streams. With "en", "de" and German stream 2, i is 1, so the score
    // is 2000 - 2 = 1998, or 2008 with the preferred codec. A stream matching nothing still gets
    // 1000 less its index.
    const int value = 1000 * (n - i + 1) + bonus
        + (stream->codecpar->codec_id == preferredCodec ? 10 : 0) - stream->index;
    return qMax(0, value);
}

AVStream *TaroAvStreamChooser::choose(
    QList<AVStream *> &list, const QStringList &preferences, int preferredCodec) const
{
    if (list.isEmpty())
        return nullptr;
    // A lone stream is returned as it is, without a look at its size or the preferences.
    if (list.size() == 1)
        return list.first();
    AVStream *best = nullptr;
    AVStream *previous = nullptr;
    // A copy to walk over, as the loop removes streams from the list itself.
    const QList<AVStream *> candidates = list;
    for (int k = 0; k < candidates.size(); ++k) {
        AVStream *s = candidates.at(k);
        // A video stream without a size can't be chosen, but it stays in the list.
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
            && (s->codecpar->width == 0 || s->codecpar->height == 0))
            continue;
        if (!best) {
            best = previous = s;
            continue;
        }
        if (areAlternates(previous, s)) {
            if (preferences.isEmpty()) {
                list.removeOne(s);
            } else {
                const int d = score(s, preferences, preferredCodec);
                // A tie keeps the earlier stream.
                if (d == 0 || d <= score(best, preferences, preferredCodec)) {
                    list.removeOne(s);
                } else {
                    list.removeOne(best);
                    best = s;
                }
            }
        } else {
            // Not an alternate, so both stay in the list and only the choice may move: to the
            // longer stream, or to one of unknown duration when it is the last candidate.
            const bool last = k == candidates.size() - 1;
            if (s->duration != AV_NOPTS_VALUE) {
                if (best->duration == AV_NOPTS_VALUE
                    || av_rescale_q(s->duration, s->time_base, best->time_base) > best->duration)
                    best = s;
            } else if (last) {
                best = s;
            }
        }
        // Also set when s was just removed: the next stream is compared with its neighbour, not
        // with the best.
        previous = s;
    }
    return best;
}

void TaroAvStreamChooser::keepOnlyAlternatesOf(QList<AVStream *> &list, AVStream *selected) const
{
    if (list.size() <= 1)
        return;
    // Backwards, so that a removal doesn't shift the entries still to be visited.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i) != selected && areAlternates(selected, list.at(i)))
            list.removeAt(i);
    }
}
