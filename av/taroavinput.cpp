#include "av/taroavinput.h"

#include "av/taroavengine.h"
#include "av/tarosubtitletrack.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

constexpr AVRational kMicro = { 1, 1000000 };
constexpr int kMaxReadFailures = 6;
constexpr int kMaxPacketsWithoutFrame = 251;
constexpr int kMaxSeekFrames = 300;
constexpr int kMaxAlignFrames = 90;

// Seconds to microseconds, halves upward; NaN is unknown.
qint64 secondsToMicro(double seconds)
{
    if (std::isnan(seconds))
        return AV_NOPTS_VALUE;
    return qint64(std::floor(seconds * 1000000.0 + 0.5));
}

bool isRawTextSubtitle(int id)
{
    switch (id) {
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

// The file a shared folder holds may claim to be a playlist or a concat script: nothing it names
// may be opened. Our own I/O context reads the file itself; this list admits no protocol.
const char kNoNestedProtocols[] = "none";

} // namespace

TaroAvInput::TaroAvInput(const QUrl &source, const QString &formatName)
    : m_source(source)
    , m_nextVideoPts(AV_NOPTS_VALUE)
    , m_nextAudioPts(AV_NOPTS_VALUE)
    , m_measuredDuration(AV_NOPTS_VALUE)
    , m_textEncoding(QStringLiteral("UTF-8"))
{
    initMediaEngine();
    if (!formatName.isEmpty())
        m_inputFormat = av_find_input_format(formatName.toLatin1().constData());
}

TaroAvInput::~TaroAvInput()
{
    close();
}

void TaroAvInput::setVideoFormat(const QString &pixelFormat, int width, int height)
{
    m_pixelFormat = pixelFormatFromName(pixelFormat);
    m_width = width;
    m_height = height;
}

void TaroAvInput::setAudioFormat(const QString &sampleFormat, int channels)
{
    m_sampleFormat = sampleFormatFromName(sampleFormat);
    m_channels = channels;
}

void TaroAvInput::setStreamPreferences(
    const QStringList &video, const QStringList &audio, const QStringList &subtitle)
{
    m_videoPreferences = video;
    m_audioPreferences = audio;
    m_subtitlePreferences = subtitle;
}

void TaroAvInput::setSubtitleTrack(TaroAvSubtitleTrack *track, bool owned)
{
    if (track != m_track && m_ownsTrack)
        delete m_track;
    if (track != m_track)
        m_preparedStream = nullptr;
    m_track = track;
    m_ownsTrack = owned && track;
}

qint64 TaroAvInput::startTime() const
{
    return (m_context && m_context->start_time != AV_NOPTS_VALUE) ? m_context->start_time : 0;
}

qint64 TaroAvInput::toMicroseconds(qint64 stamp, const AVStream *stream) const
{
    return av_rescale_q(stamp, stream->time_base, kMicro);
}

void TaroAvInput::clearEndOfFile()
{
    if (m_context && m_context->pb)
        m_context->pb->eof_reached = 0;
}

bool TaroAvInput::open()
{
    if (m_state == Open || m_state == Decoding)
        return true;
    if (!m_source.isValid())
        return false;
    close();
    m_state = Opening;

    AVDictionary *options = nullptr;
    QByteArray name = m_source.toString(QUrl::FullyEncoded).toUtf8();
    const bool local = m_source.scheme() == QLatin1String("file") || m_source.scheme().isEmpty();
    if (local) {
        const QString path = m_source.scheme().isEmpty() ? m_source.path() : m_source.toLocalFile();
        name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toUtf8();
        AVDictionary *fileOptions = nullptr;
        av_dict_set(&fileOptions, "protocol_whitelist", "file", 0);
        const QByteArray fileUrl = "file:" + name;
        const int opened
            = avio_open2(&m_fileIo, fileUrl.constData(), AVIO_FLAG_READ, nullptr, &fileOptions);
        av_dict_free(&fileOptions);
        if (opened < 0)
            return false;
        m_context = avformat_alloc_context();
        if (!m_context)
            return false;
        m_context->pb = m_fileIo;
        av_dict_set(&options, "protocol_whitelist", kNoNestedProtocols, 0);
    }
    const int opened = avformat_open_input(&m_context, name.constData(), m_inputFormat, &options);
    av_dict_free(&options);
    if (opened != 0) {
        m_context = nullptr; // freed by FFmpeg on failure
        return false;
    }
    if (avformat_find_stream_info(m_context, nullptr) < 0)
        return false;
    m_inputFormat = m_context->iformat;

    m_videoList = listVideo();
    m_audioList = listAudio();
    m_subtitleList = listSubtitles();
    AVStream *video = chooseStream(m_videoList, m_videoPreferences, AV_CODEC_ID_H264);
    AVStream *audio = chooseStream(m_audioList, m_audioPreferences, AV_CODEC_ID_AAC);
    AVStream *subtitle
        = chooseStream(m_subtitleList, m_subtitlePreferences, AV_CODEC_ID_DVB_SUBTITLE);
    if (video) {
        m_firstVideo.reset(new TaroVideoCodec(m_videoList.first(), nullptr, false));
        m_chosenVideo.reset(new TaroVideoCodec(video, nullptr, false));
    } else {
        m_videoList.clear();
    }
    if (audio) {
        m_firstAudio.reset(new TaroAudioCodec(m_audioList.first(), nullptr, false));
        m_chosenAudio.reset(new TaroAudioCodec(audio, nullptr, false));
    } else {
        m_audioList.clear();
    }
    if (!video && !audio && !subtitle)
        return false;
    if (subtitle) {
        m_currentSubtitle.reset(new TaroSubtitleCodec(m_subtitleList.first(), nullptr, false));
        m_chosenSubtitle.reset(new TaroSubtitleCodec(subtitle, nullptr, false));
    } else {
        m_subtitleList.clear();
    }
    m_state = Open;
    return true;
}

QList<AVStream *> TaroAvInput::listVideo() const
{
    QList<AVStream *> list;
    QList<AVStream *> impaired;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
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
    sortList(list);
    return list;
}

QList<AVStream *> TaroAvInput::listAudio() const
{
    QList<AVStream *> list;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0
            && stream->codecpar->ch_layout.nb_channels > 0)
            list << stream;
    }
    sortList(list);
    return list;
}

QList<AVStream *> TaroAvInput::listSubtitles() const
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
    sortList(list);
    return list;
}

void TaroAvInput::sortList(QList<AVStream *> &list) const
{
    std::sort(list.begin(), list.end(), [](const AVStream *a, const AVStream *b) {
        const qint64 aStart = a->start_time;
        const qint64 bStart = av_rescale_q(b->start_time, b->time_base, a->time_base);
        if (aStart != bStart)
            return aStart < bStart;
        if (a->duration == AV_NOPTS_VALUE || b->duration == AV_NOPTS_VALUE)
            return false;
        return a->duration < av_rescale_q(b->duration, b->time_base, a->time_base);
    });
}

bool TaroAvInput::areAlternates(const AVStream *a, const AVStream *b) const
{
    if (!(m_context->flags & 0x200) || m_context->nb_programs == 0)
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
    if (!decided)
        return true;
    const AVRational base = a->time_base;
    const qint64 aStart = a->start_time;
    const qint64 bStart = av_rescale_q(b->start_time, b->time_base, base);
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

int TaroAvInput::score(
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
        if (entry == QLatin1String("!"))
            return 0;
        if (entry.isEmpty() || entry == QLatin1String("*"))
            break;
        QString code = entry;
        const int hash = entry.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            bool ok = false;
            const int index = entry.mid(hash + 1).toInt(&ok);
            if (ok && index == stream->index) {
                bonus = 500;
                break;
            }
            code = entry.left(hash);
        }
        if (code.compare(language, Qt::CaseInsensitive) == 0)
            break;
    }
    const int value = 1000 * (n - i + 1) + bonus
        + (stream->codecpar->codec_id == preferredCodec ? 10 : 0) - stream->index;
    return qMax(0, value);
}

AVStream *TaroAvInput::chooseStream(
    QList<AVStream *> &list, const QStringList &preferences, int preferredCodec) const
{
    if (list.isEmpty())
        return nullptr;
    if (list.size() == 1)
        return list.first();
    AVStream *best = nullptr;
    AVStream *previous = nullptr;
    const QList<AVStream *> candidates = list;
    for (int k = 0; k < candidates.size(); ++k) {
        AVStream *s = candidates.at(k);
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
                if (d == 0 || d <= score(best, preferences, preferredCodec)) {
                    list.removeOne(s);
                } else {
                    list.removeOne(best);
                    best = s;
                }
            }
        } else {
            const bool last = k == candidates.size() - 1;
            if (s->duration != AV_NOPTS_VALUE) {
                if (best->duration == AV_NOPTS_VALUE
                    || av_rescale_q(s->duration, s->time_base, best->time_base) > best->duration)
                    best = s;
            } else if (last) {
                best = s;
            }
        }
        previous = s;
    }
    return best;
}

AVCodecContext *TaroAvInput::openDecoder(AVStream *stream, bool audio)
{
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        return nullptr;
    AVCodecContext *context = avcodec_alloc_context3(decoder);
    if (!context)
        return nullptr;
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    context->pkt_timebase = stream->time_base;
    context->workaround_bugs = 1;
    context->error_concealment = 3;
    context->thread_count = 1;
    context->skip_loop_filter = AVDISCARD_DEFAULT;
    context->skip_idct = AVDISCARD_DEFAULT;
    context->skip_frame = AVDISCARD_DEFAULT;
    if (audio && m_sampleFormat >= 0)
        context->request_sample_fmt = AVSampleFormat(m_sampleFormat);
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    m_decoders.insert(stream->index, context);
    return context;
}

AVCodecContext *TaroAvInput::decoderFor(const AVStream *stream) const
{
    return stream ? m_decoders.value(stream->index) : nullptr;
}

void TaroAvInput::bindDecoders()
{
    TaroAvCodec *codecs[] = { m_firstVideo.get(), m_chosenVideo.get(), m_firstAudio.get(),
        m_chosenAudio.get(), m_currentSubtitle.get(), m_chosenSubtitle.get() };
    for (TaroAvCodec *codec : codecs) {
        if (codec)
            codec->setContext(decoderFor(codec->stream()), false);
    }
}

void TaroAvInput::closeDecoders()
{
    TaroAvCodec *codecs[] = { m_firstVideo.get(), m_chosenVideo.get(), m_firstAudio.get(),
        m_chosenAudio.get(), m_currentSubtitle.get(), m_chosenSubtitle.get() };
    for (TaroAvCodec *codec : codecs) {
        if (codec)
            codec->setContext(nullptr, false);
    }
    for (AVCodecContext *context : qAsConst(m_decoders))
        avcodec_free_context(&context);
    m_decoders.clear();
}

bool TaroAvInput::openDecoders()
{
    if (m_state == Decoding)
        return true;
    if (!open())
        return false;
    bool ok = true;
    if (m_chosenVideo) {
        for (AVStream *stream : qAsConst(m_videoList)) {
            if (!openDecoder(stream, false)) {
                m_videoList.clear();
                ok = false;
                break;
            }
        }
    }
    if (ok && m_chosenAudio) {
        for (AVStream *stream : qAsConst(m_audioList)) {
            if (!openDecoder(stream, true)) {
                m_audioList.clear();
                ok = false;
                break;
            }
        }
    }
    if (ok && m_chosenSubtitle) {
        for (AVStream *stream : qAsConst(m_subtitleList)) {
            const bool known = avcodec_find_decoder(stream->codecpar->codec_id);
            if (known ? !openDecoder(stream, false)
                      : !isRawTextSubtitle(stream->codecpar->codec_id)) {
                m_subtitleList.clear();
                break;
            }
        }
    }
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        AVStream *stream = m_context->streams[i];
        const bool listed = m_videoList.contains(stream) || m_audioList.contains(stream)
            || m_subtitleList.contains(stream);
        stream->discard = listed ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    if (!ok) {
        m_state = Opening;
        return false;
    }
    bindDecoders();
    m_state = Decoding;
    return true;
}

void TaroAvInput::close()
{
    m_state = Closed;
    m_lastFrameKind = 0;
    m_position = 0;
    m_currentPicture = TaroAvPicture();
    m_currentSamples = TaroAvSamples();
    m_pictureQueue.clear();
    m_sampleQueue.clear();
    m_requeue.clear();
    m_drained = false;
    m_tracks.clear();
    m_tracksBuilt = false;
    m_attachments.clear();
    m_attachmentsBuilt = false;
    closeDecoders();
    m_firstVideo.reset();
    m_chosenVideo.reset();
    m_firstAudio.reset();
    m_chosenAudio.reset();
    m_currentSubtitle.reset();
    m_chosenSubtitle.reset();
    m_nextVideoPts = AV_NOPTS_VALUE;
    m_nextAudioPts = AV_NOPTS_VALUE;
    m_videoList.clear();
    m_audioList.clear();
    m_subtitleList.clear();
    setSubtitleTrack(nullptr, false);
    if (m_context)
        avformat_close_input(&m_context);
    if (m_fileIo)
        avio_closep(&m_fileIo);
}

TaroVideoCodec *TaroAvInput::videoCodec() const
{
    if (!m_chosenVideo)
        return nullptr;
    return m_chosenVideo->width() != 0 ? m_chosenVideo.get() : m_firstVideo.get();
}

TaroAudioCodec *TaroAvInput::audioCodec() const
{
    if (!m_chosenAudio)
        return nullptr;
    return m_chosenAudio->sampleRate() != 0 ? m_chosenAudio.get() : m_firstAudio.get();
}

QList<TaroAvCodec *> TaroAvInput::tracks()
{
    if (!m_tracksBuilt && m_context && m_context->nb_streams > 0
        && (m_state == Open || m_state == Decoding)) {
        m_tracksBuilt = true;
        QList<AVStream *> videos = m_videoList;
        QList<AVStream *> audios = m_audioList;
        QList<AVStream *> subtitles = m_subtitleList;
        AVStream *v = chooseStream(videos, m_videoPreferences, AV_CODEC_ID_H264);
        AVStream *a = chooseStream(audios, m_audioPreferences, AV_CODEC_ID_AAC);
        AVStream *s = chooseStream(subtitles, m_subtitlePreferences, AV_CODEC_ID_DVB_SUBTITLE);
        for (unsigned i = 0; i < m_context->nb_streams; ++i) {
            AVStream *stream = m_context->streams[i];
            const int type = stream->codecpar->codec_type;
            if (stream == v)
                m_tracks.emplace_back(new TaroVideoCodec(stream, nullptr, false));
            else if (a && type == AVMEDIA_TYPE_AUDIO && (stream == a || areAlternates(a, stream)))
                m_tracks.emplace_back(new TaroAudioCodec(stream, nullptr, false));
            else if (s && type == AVMEDIA_TYPE_SUBTITLE
                && (stream == s || areAlternates(s, stream)))
                m_tracks.emplace_back(new TaroSubtitleCodec(stream, nullptr, false));
        }
    }
    QList<TaroAvCodec *> result;
    for (const auto &track : m_tracks)
        result << track.get();
    return result;
}

QList<TaroAvCodec *> TaroAvInput::attachments()
{
    if (!m_attachmentsBuilt && m_context && (m_state == Open || m_state == Decoding)) {
        m_attachmentsBuilt = true;
        for (unsigned i = 0; i < m_context->nb_streams; ++i) {
            AVStream *stream = m_context->streams[i];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT)
                m_attachments.emplace_back(new TaroAvCodec(stream, nullptr, false));
        }
    }
    QList<TaroAvCodec *> result;
    for (const auto &attachment : m_attachments)
        result << attachment.get();
    return result;
}

void TaroAvInput::keepOnlyAlternatesOf(QList<AVStream *> &list, AVStream *selected) const
{
    if (list.size() <= 1)
        return;
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i) != selected && areAlternates(selected, list.at(i)))
            list.removeAt(i);
    }
}

bool TaroAvInput::selectStream(int kind, TaroAvCodec *codec)
{
    QList<AVStream *> *list = kind == TaroAvMediaVideo
        ? &m_videoList
        : (kind == TaroAvMediaAudio ? &m_audioList : &m_subtitleList);
    if (!codec) {
        if (m_state == Decoding)
            return false;
        list->clear();
        if (kind == TaroAvMediaVideo) {
            m_firstVideo.reset();
            m_chosenVideo.reset();
        } else if (kind == TaroAvMediaAudio) {
            m_firstAudio.reset();
            m_chosenAudio.reset();
        } else {
            m_currentSubtitle.reset();
            m_chosenSubtitle.reset();
        }
        return true;
    }
    if (m_state != Open || codec->mediaType() != kind || !codec->stream())
        return false;
    AVStream *selected = codec->stream();
    bool ours = false;
    for (unsigned i = 0; i < m_context->nb_streams; ++i)
        ours = ours || m_context->streams[i] == selected;
    if (!ours)
        return false;

    TaroAvCodec *chosen = kind == TaroAvMediaVideo
        ? static_cast<TaroAvCodec *>(m_chosenVideo.get())
        : (kind == TaroAvMediaAudio ? static_cast<TaroAvCodec *>(m_chosenAudio.get())
                                    : m_chosenSubtitle.get());
    if (chosen && chosen->stream() == selected)
        return true;

    *list = kind == TaroAvMediaVideo ? listVideo()
                                     : (kind == TaroAvMediaAudio ? listAudio() : listSubtitles());
    // A stream the list does not admit cannot be decoded: refuse it.
    if (!list->contains(selected))
        return false;
    keepOnlyAlternatesOf(*list, selected);
    AVStream *first = list->first();
    if (kind == TaroAvMediaVideo) {
        m_chosenVideo.reset(new TaroVideoCodec(selected, nullptr, false));
        m_firstVideo.reset(new TaroVideoCodec(first, nullptr, false));
    } else if (kind == TaroAvMediaAudio) {
        m_chosenAudio.reset(new TaroAudioCodec(selected, nullptr, false));
        m_firstAudio.reset(new TaroAudioCodec(first, nullptr, false));
    } else {
        m_chosenSubtitle.reset(new TaroSubtitleCodec(selected, nullptr, false));
        m_currentSubtitle.reset(new TaroSubtitleCodec(first, nullptr, false));
    }
    return true;
}

bool TaroAvInput::selectVideoStream(TaroAvCodec *codec)
{
    return selectStream(TaroAvMediaVideo, codec);
}

bool TaroAvInput::selectAudioStream(TaroAvCodec *codec)
{
    return selectStream(TaroAvMediaAudio, codec);
}

bool TaroAvInput::selectSubtitleStream(TaroAvCodec *codec)
{
    return selectStream(TaroAvMediaSubtitle, codec);
}

double TaroAvInput::duration() const
{
    if (!m_context || m_state == Closed)
        return 0;
    if (m_measuredDuration != AV_NOPTS_VALUE)
        return m_measuredDuration / 1000000.0;
    if (m_context->duration != AV_NOPTS_VALUE && m_context->duration > 3000000)
        return m_context->duration / 1000000.0;
    if (!m_videoList.isEmpty() || m_audioList.size() != 1)
        return 0;
    const AVStream *audio = m_audioList.first();
    if (audio->duration != AV_NOPTS_VALUE) {
        const double seconds = toMicroseconds(audio->duration, audio) / 1000000.0;
        if (seconds > 3)
            return seconds;
    }
    const qint64 rate = audio->codecpar->bit_rate;
    if (rate == 0 || !m_context->pb)
        return 0;
    const qint64 size = avio_size(m_context->pb);
    return size > 0 ? double(size) * 8 / double(rate) : 0;
}

double TaroAvInput::measureDuration()
{
    if (m_measuredDuration == AV_NOPTS_VALUE && m_context && m_videoList.isEmpty()
        && m_audioList.size() == 1 && openDecoders()) {
        const AVStream *audio = m_audioList.first();
        clearEndOfFile();
        avformat_seek_file(
            m_context, -1, INT64_MIN, INT64_MAX, INT64_MAX, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        AVPacket *packet = av_packet_alloc();
        for (;;) {
            const int result = av_read_frame(m_context, packet);
            if (result == AVERROR(EAGAIN))
                continue;
            if (result < 0)
                break;
            if (packet->stream_index == audio->index && packet->dts != AV_NOPTS_VALUE)
                m_measuredDuration
                    = toMicroseconds(packet->dts + packet->duration, audio) - startTime();
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        flushDecoders();
        clearEndOfFile();
        avformat_seek_file(m_context, -1, INT64_MIN, startTime() + m_position, INT64_MAX, 0);
        flushDecoders();
    }
    return duration();
}

int TaroAvInput::bitRate() const
{
    if (!m_context || m_state == Closed)
        return 0;
    if (!m_videoList.isEmpty())
        return int(m_context->bit_rate);
    if (m_audioList.size() == 1 && m_audioList.first()->codecpar->bit_rate > 0)
        return int(m_audioList.first()->codecpar->bit_rate);
    return int(m_context->bit_rate);
}

QString TaroAvInput::metadata(const QString &key) const
{
    if (!m_context || !m_context->metadata || m_state == Closed)
        return QString();
    const AVDictionaryEntry *entry
        = av_dict_get(m_context->metadata, key.toUtf8().constData(), nullptr, 0);
    return entry ? QString::fromUtf8(entry->value) : QString();
}

QStringList TaroAvInput::metadataKeys() const
{
    QStringList keys;
    if (!m_context || m_state == Closed)
        return keys;
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(m_context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        keys << QString::fromUtf8(entry->key);
    return keys;
}

QStringList TaroAvInput::formatNames() const
{
    if (!m_inputFormat)
        return QStringList();
    return QString::fromLatin1(m_inputFormat->name).split(QLatin1Char(','));
}

TaroAvPacket TaroAvInput::readPacket()
{
    if (m_state != Decoding)
        return TaroAvPacket();
    if (!m_requeue.isEmpty())
        return m_requeue.takeFirst();
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return TaroAvPacket();
    int failures = 0;
    TaroAvPacket result;
    for (;;) {
        const int read = av_read_frame(m_context, packet);
        if (read < 0) {
            av_packet_unref(packet);
            if (read == AVERROR_EXIT || read == AVERROR_EOF)
                break;
            if (m_context->pb && (m_context->pb->error || avio_feof(m_context->pb)))
                break;
            if (++failures >= kMaxReadFailures)
                break;
            continue;
        }
        AVStream *stream = m_context->streams[packet->stream_index];
        if (!m_videoList.contains(stream) && !m_audioList.contains(stream)
            && !m_subtitleList.contains(stream)) {
            av_packet_unref(packet);
            continue;
        }
        if (av_packet_make_refcounted(packet) < 0) {
            av_packet_unref(packet);
            break;
        }
        result = TaroAvPacket::fromPacket(m_context, packet);
        m_position = secondsToMicro(result.time());
        break;
    }
    av_packet_free(&packet);
    return result;
}

int TaroAvInput::decodePacket(const TaroAvPacket &packet)
{
    m_lastFrameKind = 0;
    m_currentPicture = TaroAvPicture();
    m_currentSamples = TaroAvSamples();
    if (m_state != Decoding || packet.isNull())
        return 0;
    AVStream *stream = m_context->streams[packet.packet()->stream_index];
    int result = 0;
    if (m_videoList.contains(stream))
        result = decoderFor(stream) ? decodeVideo(stream, packet.packet()) : 0;
    else if (m_audioList.contains(stream))
        result = decoderFor(stream) ? decodeAudio(stream, packet.packet()) : 0;
    else if (m_subtitleList.contains(stream))
        result = decodeSubtitle(packet);
    m_lastFrameKind = result;
    return result;
}

void TaroAvInput::queuePicture(AVStream *stream, AVCodecContext *decoder, AVFrame *frame)
{
    qint64 ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
        ts = frame->pts;
    if (ts == AV_NOPTS_VALUE)
        ts = m_nextVideoPts;
    if (ts == AV_NOPTS_VALUE)
        ts = 0;
    frame->pts = ts;
    m_nextVideoPts = ts;
    const qint64 position = toMicroseconds(ts, stream) - startTime();
    if (frame->pkt_duration > 0) {
        m_nextVideoPts = ts + frame->pkt_duration;
    } else {
        // Without a packet duration, one frame at the codec's (or stream's) frame rate.
        AVRational rate = decoder->framerate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            m_nextVideoPts
                = ts + qMax<qint64>(1, av_rescale_q(1, av_inv_q(rate), stream->time_base));
    }
    const TaroAvPicture picture = TaroAvPicture::fromFrame(position / 1000000.0, frame);
    if (!picture.isNull())
        m_pictureQueue << picture;
}

int TaroAvInput::decodeVideo(AVStream *stream, const AVPacket *packet)
{
    AVCodecContext *decoder = decoderFor(stream);
    if (m_firstVideo && m_firstVideo->stream() != stream) {
        m_firstVideo->setStream(stream, nullptr);
        m_firstVideo->setContext(decoder, false);
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return 0;
    const int sent = avcodec_send_packet(decoder, packet);
    if (sent == AVERROR_EXIT || sent == AVERROR_EOF) {
        av_frame_free(&frame);
        return 0;
    }
    const int before = m_pictureQueue.size();
    while (avcodec_receive_frame(decoder, frame) == 0) {
        queuePicture(stream, decoder, frame);
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    if (m_pictureQueue.size() == before)
        return -1;
    m_currentPicture = m_pictureQueue.takeFirst();
    m_position = secondsToMicro(m_currentPicture.time());
    return 1;
}

bool TaroAvInput::queueSamples(AVStream *stream, AVFrame *frame, qint64 *running)
{
    const qint64 ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : *running;
    const double time = (toMicroseconds(ts, stream) - startTime()) / 1000000.0;
    const TaroAvSamples samples = TaroAvSamples::fromFrame(time, frame);
    if (samples.isNull())
        return false;
    m_sampleQueue << samples;
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
    *running
        = ts + (qint64(stream->time_base.den) * frame->nb_samples / stream->time_base.num) / rate;
    return true;
}

int TaroAvInput::decodeAudio(AVStream *stream, const AVPacket *packet)
{
    AVCodecContext *decoder = decoderFor(stream);
    if (m_firstAudio && m_firstAudio->stream() != stream) {
        m_firstAudio->setStream(stream, nullptr);
        m_firstAudio->setContext(decoder, false);
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return 0;
    qint64 running = packet->pts;
    if (running == AV_NOPTS_VALUE)
        running = m_nextAudioPts;
    if (running == AV_NOPTS_VALUE)
        running = av_rescale_q(startTime(), kMicro, stream->time_base);
    int error = avcodec_send_packet(decoder, packet);
    if (error >= 0) {
        while ((error = avcodec_receive_frame(decoder, frame)) == 0) {
            const bool queued = queueSamples(stream, frame, &running);
            av_frame_unref(frame);
            if (!queued) {
                error = AVERROR_EXIT;
                break;
            }
        }
    }
    av_frame_free(&frame);
    if (m_sampleQueue.isEmpty())
        return (error == AVERROR_EXIT || error == AVERROR_EOF) ? 0 : -1;
    m_currentSamples = m_sampleQueue.takeFirst();
    m_position = secondsToMicro(m_currentSamples.time());
    m_nextAudioPts = running;
    return 2;
}

// Without this, the frames a decoder still holds at the end (B-frames) would be lost.
bool TaroAvInput::drainDecoders()
{
    if (m_drained)
        return false;
    m_drained = true;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return false;
    for (AVStream *stream : qAsConst(m_videoList)) {
        AVCodecContext *decoder = decoderFor(stream);
        if (!decoder || avcodec_send_packet(decoder, nullptr) < 0)
            continue;
        while (avcodec_receive_frame(decoder, frame) == 0) {
            queuePicture(stream, decoder, frame);
            av_frame_unref(frame);
        }
    }
    for (AVStream *stream : qAsConst(m_audioList)) {
        AVCodecContext *decoder = decoderFor(stream);
        if (!decoder || avcodec_send_packet(decoder, nullptr) < 0)
            continue;
        qint64 running = m_nextAudioPts != AV_NOPTS_VALUE ? m_nextAudioPts : 0;
        while (avcodec_receive_frame(decoder, frame) == 0) {
            queueSamples(stream, frame, &running);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    return !m_pictureQueue.isEmpty() || !m_sampleQueue.isEmpty();
}

int TaroAvInput::takeQueuedFrame()
{
    const double pictureTime = m_pictureQueue.isEmpty() ? NAN : m_pictureQueue.first().time();
    int result = 0;
    if (!m_sampleQueue.isEmpty()
        && (std::isnan(pictureTime) || pictureTime >= m_sampleQueue.first().time())) {
        m_currentSamples = m_sampleQueue.takeFirst();
        m_currentPicture = TaroAvPicture();
        m_position = secondsToMicro(m_currentSamples.time());
        result = 2;
    } else if (!m_pictureQueue.isEmpty()) {
        m_currentPicture = m_pictureQueue.takeFirst();
        m_currentSamples = TaroAvSamples();
        m_position = secondsToMicro(m_currentPicture.time());
        result = 1;
    } else {
        m_currentPicture = TaroAvPicture();
        m_currentSamples = TaroAvSamples();
    }
    m_lastFrameKind = result;
    return result;
}

int TaroAvInput::decodeNext()
{
    if (m_state != Decoding) {
        m_lastFrameKind = 0;
        return 0;
    }
    int taken = takeQueuedFrame();
    if (taken)
        return taken;
    for (int i = 0; i < kMaxPacketsWithoutFrame; ++i) {
        const TaroAvPacket packet = readPacket();
        if (packet.isNull()) {
            if (drainDecoders())
                return takeQueuedFrame();
            m_lastFrameKind = 0;
            return 0;
        }
        const int result = decodePacket(packet);
        if (result != -1)
            return result;
    }
    m_lastFrameKind = 0;
    return 0;
}

void TaroAvInput::flushDecoders()
{
    for (AVStream *stream : m_videoList + m_audioList) {
        if (AVCodecContext *decoder = decoderFor(stream))
            avcodec_flush_buffers(decoder);
    }
    m_nextVideoPts = AV_NOPTS_VALUE;
    m_nextAudioPts = AV_NOPTS_VALUE;
    m_drained = false;
}

double TaroAvInput::position() const
{
    if (m_state != Decoding)
        return 0;
    if (m_position == AV_NOPTS_VALUE)
        return NAN;
    return m_position / 1000000.0;
}

bool TaroAvInput::seek(double seconds, int mode)
{
    if (m_state != Decoding)
        return false;
    m_pictureQueue.clear();
    m_sampleQueue.clear();
    m_requeue.clear();
    clearEndOfFile();
    const qint64 target = secondsToMicro(seconds);
    if (target == m_position)
        return true;
    const qint64 absolute = (target == AV_NOPTS_VALUE ? 0 : target) + startTime();
    int kind = 1;
    QList<AVStream *> list = m_videoList;
    if (list.isEmpty()) {
        kind = 2;
        list = m_audioList;
    }
    bool sought = false;
    if (list.isEmpty()) {
        flushDecoders();
        sought = avformat_seek_file(
                     m_context, -1, INT64_MIN, absolute, INT64_MAX, AVSEEK_FLAG_BACKWARD)
            >= 0;
        flushDecoders();
    } else {
        for (AVStream *stream : qAsConst(list)) {
            const qint64 start = stream->start_time == AV_NOPTS_VALUE
                ? 0
                : toMicroseconds(stream->start_time, stream);
            const bool covers = start <= absolute
                && (stream->duration == AV_NOPTS_VALUE
                    || absolute < start + toMicroseconds(stream->duration, stream));
            if (!covers)
                continue;
            flushDecoders();
            sought = avformat_seek_file(m_context, stream->index, INT64_MIN,
                         av_rescale_q(absolute, kMicro, stream->time_base), INT64_MAX,
                         AVSEEK_FLAG_BACKWARD)
                >= 0;
            flushDecoders();
            if (sought)
                break;
        }
    }
    if (!sought)
        return false;
    if (mode == SeekPacket) {
        const TaroAvPacket packet = readPacket();
        if (packet.isNull())
            return false;
        m_requeue << packet;
        return true;
    }
    for (int i = 0; i < kMaxSeekFrames; ++i) {
        if (decodeNext() == 0)
            break;
        if (m_lastFrameKind == kind && m_position != AV_NOPTS_VALUE && m_position >= target)
            break;
    }
    if (mode == SeekAligned)
        alignAfterSeek(m_position == AV_NOPTS_VALUE ? NAN : m_position / 1000000.0);
    return true;
}

// After a seek the kind that starts later sets the common start; earlier frames of the other
// kind are dropped when the gap is above 10 ms.
void TaroAvInput::alignAfterSeek(double seconds)
{
    if (m_videoList.isEmpty() || m_audioList.isEmpty())
        return;
    QList<TaroAvPicture> pictures;
    QList<TaroAvSamples> samples;
    double reference = 0;
    int v = 0;
    int a = 0;
    int calls = 0;
    while (m_lastFrameKind != 0) {
        if (m_lastFrameKind == 1) {
            const TaroAvPicture picture = m_currentPicture;
            const double x = picture.time();
            bool keep = true;
            if (pictures.isEmpty() && !(x >= seconds - 11 && x <= seconds + 11)) {
                keep = false;
            } else if (v == 0) {
                if (a == 0) {
                    v = -1;
                    reference = x;
                } else if (a == -1 && reference < x - 0.01) {
                    while (!samples.isEmpty() && samples.first().time() < x)
                        samples.removeFirst();
                    reference = x;
                    a = samples.isEmpty() ? 0 : 1;
                    v = 1;
                } else {
                    if (a == -1)
                        a = 1;
                    if (reference <= x)
                        v = 1;
                    else
                        keep = false;
                }
            }
            if (keep)
                pictures << picture;
        } else if (m_lastFrameKind == 2) {
            const TaroAvSamples buffer = m_currentSamples;
            const double x = buffer.time();
            bool keep = true;
            if (samples.isEmpty() && !(x >= seconds - 11 && x <= seconds + 11)) {
                keep = false;
            } else if (a == 0) {
                if (v == 0) {
                    a = -1;
                    reference = x;
                } else if (v == -1 && reference < x - 0.01) {
                    while (!pictures.isEmpty() && pictures.first().time() < x)
                        pictures.removeFirst();
                    reference = x;
                    v = pictures.isEmpty() ? 0 : 1;
                    a = 1;
                } else {
                    if (v == -1)
                        v = 1;
                    if (reference <= x)
                        a = 1;
                    else
                        keep = false;
                }
            }
            if (keep)
                samples << buffer;
        }
        if (v == 1 && a == 1)
            break;
        if (++calls > kMaxAlignFrames)
            break;
        decodeNext();
    }
    m_pictureQueue = pictures;
    m_sampleQueue = samples;
    takeQueuedFrame();
}

int TaroAvInput::decodeSubtitle(const TaroAvPacket &packet)
{
    if (!m_track)
        return -1;
    const AVPacket *raw = packet.packet();
    AVStream *stream = m_context->streams[raw->stream_index];
    const qint64 offset = startTime();
    const qint64 start
        = raw->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : toMicroseconds(raw->pts, stream) - offset;
    // The track learns the format of each stream before its first packet, the first stream's
    // included.
    if (!m_currentSubtitle || m_currentSubtitle->stream() != stream || m_preparedStream != stream) {
        if (!m_currentSubtitle)
            m_currentSubtitle.reset(new TaroSubtitleCodec(stream, nullptr, false));
        m_currentSubtitle->setStream(stream, nullptr);
        m_currentSubtitle->setContext(decoderFor(stream), false);
        m_preparedStream = stream;
        prepareSubtitleTrack();
    }
    m_track->setEncoding(m_textEncoding);
    AVCodecContext *decoder = decoderFor(stream);
    if (decoder) {
        AVSubtitle subtitle;
        std::memset(&subtitle, 0, sizeof(subtitle));
        int got = 0;
        AVPacket *copy = av_packet_clone(raw);
        if (copy && avcodec_decode_subtitle2(decoder, &subtitle, &got, copy) >= 0 && got) {
            if (subtitle.pts != AV_NOPTS_VALUE)
                subtitle.pts -= offset;
            else
                subtitle.pts = start;
            m_track->addDecoded(&subtitle, m_currentSubtitle.get());
            avsubtitle_free(&subtitle);
        }
        av_packet_free(&copy);
    } else {
        const qint64 duration = raw->duration;
        const double seconds = duration > 0 ? toMicroseconds(duration, stream) / 1000000.0 : NAN;
        m_track->addText(start == AV_NOPTS_VALUE ? NAN : start / 1000000.0, seconds,
            QByteArray::fromRawData(reinterpret_cast<const char *>(raw->data), raw->size));
    }
    return -1;
}

void TaroAvInput::prepareSubtitleTrack()
{
    TaroSubtitleCodec *codec = m_currentSubtitle.get();
    m_track->setEncoding(m_textEncoding);
    m_track->setLanguage(codec->language());
    if (m_firstVideo) {
        const TaroRational aspect = m_firstVideo->sampleAspectRatio();
        m_track->setVideoGeometry(m_firstVideo->width(), m_firstVideo->height(),
            m_firstVideo->frameRate(), aspect.num == 0 ? 1.0 : aspect.toDouble());
    }
    const int id = codec->codecId();
    const bool decoded = decoderFor(codec->stream());
    QString format;
    if (id == AV_CODEC_ID_SSA || id == AV_CODEC_ID_ASS)
        format = QStringLiteral("ass");
    else if (id == AV_CODEC_ID_MICRODVD && !decoded)
        format = QStringLiteral("microdvd");
    else if ((id == AV_CODEC_ID_SRT || id == AV_CODEC_ID_SUBRIP) && !decoded)
        format = QStringLiteral("srt");
    if (format.isEmpty()) {
        m_track->setFormat(QString());
        return;
    }
    m_track->setFormat(format);
    for (TaroAvCodec *attachment : attachments()) {
        const QString mime = attachment->metadata(QStringLiteral("mimetype"));
        const QString file = attachment->metadata(QStringLiteral("filename"));
        const QByteArray data = attachment->extradata();
        if (!mime.isEmpty() && !file.isEmpty() && !data.isEmpty())
            m_track->addAttachment(data, mime, file);
    }
    m_track->loadHeader(subtitleHeader(codec));
}
