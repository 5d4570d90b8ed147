/*
 * Turns a media source into a pull-driven run of pictures and sample blocks, one per call. The
 * state climbs from Closed through Opening to Open, where the stream lists are settled, and to
 * Decoding, where the listed streams have decoders; reading, decoding and seeking work only in
 * Decoding, and another stream can be picked only in Open. decodeNext() first serves frames
 * waiting in the two queues, then feeds packets to the decoders, and drains them at the end of
 * input. Subtitle packets branch off to the subtitle track. Positions are microseconds counted
 * from the demuxer's start time, with AV_NOPTS_VALUE for unknown.
 */
#include "av/taroavinput.h"

#include "av/taroavengine.h"
#include "av/taroavseekaligner.h"
#include "av/taroavstreamchooser.h"
#include "av/tarosubtitletrack.h"
#include "core/tarologger.h"

#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

const QByteArray kTag("av-in");
constexpr AVRational kMicro = { 1, 1000000 };
// Reads that fail in a row before the input counts as ended.
constexpr int kMaxReadFailures = 6;
// Packets a decoding step reads at most before it gives up finding a frame.
constexpr int kMaxPacketsWithoutFrame = 251;
// Frames of the seek's kind (pictures, or sound for a file without them) a seek decodes at most
// to reach its target: 10 s at 60 pictures a second, beyond the key frame spacing encoders use
// (x264's 250 pictures). A file that seeks far before its target starts early, not never.
constexpr int kMaxSeekFrames = 600;
// Frames of any kind: sound beside those pictures comes in frames of 20 ms and more.
constexpr int kMaxSeekAllFrames = 4 * kMaxSeekFrames;
// Frames an aligned seek decodes at most to line up pictures and samples.
constexpr int kMaxAlignFrames = 90;
// Microseconds above which an audio file's container or stream length is believed.
constexpr qint64 kTrustedAudioDuration = 3000000;

// Fonts a file may bring for its subtitles: the renderer keeps a copy of each. A script uses a
// few; more or larger ones than this are left out.
constexpr int kMaxFontAttachments = 32;
// This holds for the sum of the attachments' sizes, not for a single one.
constexpr qint64 kFontAttachmentBudget = 48 * 1024 * 1024;

// Seconds to microseconds, halves upward; NaN is unknown.
qint64 secondsToMicro(double seconds)
{
    // NaN has no integer value and casting it is undefined, so it is taken out before the
    // conversion.
    if (std::isnan(seconds))
        return AV_NOPTS_VALUE;
    // 2.5 microseconds become 3 and -2.5 become -2. seek() and standsAt() compare the result with
    // m_position for equality, so both sides have to be rounded by this same function.
    return qint64(std::floor(seconds * 1000000.0 + 0.5));
}

} // namespace

// Nothing is opened here. An unknown format name is reported but does not stop the construction:
// m_inputFormat is then null, and open() passes that on to the demuxer.
TaroAvInput::TaroAvInput(const QUrl &source, const QString &formatName)
    : m_source(source)
    , m_measuredDuration(AV_NOPTS_VALUE)
    , m_textEncoding(QStringLiteral("UTF-8"))
{
    initMediaEngine();
    m_decoders.setSourceName(
        source.isLocalFile() ? source.toLocalFile() : source.toDisplayString());
    if (!formatName.isEmpty()) {
        m_inputFormat = av_find_input_format(formatName.toLatin1().constData());
        if (!m_inputFormat)
            TaroAv::failed(kTag, QStringLiteral("can't find demuxer '%1'").arg(formatName),
                AVERROR_DEMUXER_NOT_FOUND);
    }
}

TaroAvInput::~TaroAvInput()
{
    // Besides the file this gives up the subtitle track, which is deleted if it is owned.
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
    // openDecoders() passes this format to each audio decoder it opens, so it has to be set before
    // that call to count there.
    m_sampleFormat = sampleFormatFromName(sampleFormat);
    m_channels = channels;
}

// open() reads the preferences when it chooses the streams, and tracks() when it first builds its
// list, so they belong before open().
void TaroAvInput::setStreamPreferences(
    const QStringList &video, const QStringList &audio, const QStringList &subtitle)
{
    m_videoPreferences = video;
    m_audioPreferences = audio;
    m_subtitlePreferences = subtitle;
}

// With `owned` the input deletes the track when another one replaces it or on close(); otherwise
// the caller keeps that duty.
void TaroAvInput::setSubtitleTrack(TaroAvSubtitleTrack *track, bool owned)
{
    // Setting the same track again must not delete it; such a call only changes who owns it.
    if (track != m_track && m_ownsTrack)
        delete m_track;
    // A new track has not been told the format of the running stream. Forgetting the prepared
    // stream makes decodeSubtitle() prepare the track before the next packet.
    if (track != m_track)
        m_preparedStream = nullptr;
    m_track = track;
    m_ownsTrack = owned && track;
}

// The stamp must be a real one, since AV_NOPTS_VALUE would be scaled like a number; callers test
// for it first. In a time base of 1/90000 a stamp of 90000 gives 1000000.
qint64 TaroAvInput::toMicroseconds(qint64 stamp, const AVStream *stream) const
{
    return av_rescale_q(stamp, stream->time_base, kMicro);
}

TaroAvStreamChooser TaroAvInput::chooser() const
{
    return TaroAvStreamChooser(m_demuxer.context());
}

AVStream *TaroAvInput::streamOf(const AVPacket *packet) const
{
    return m_demuxer.context()->streams[packet->stream_index];
}

// Does nothing when the input is already open. Otherwise it starts from a full close(), which also
// drops the subtitle track, so a track has to be set after this call.
bool TaroAvInput::open()
{
    if (m_state == Open || m_state == Decoding)
        return true;
    if (!m_source.isValid())
        return false;
    close();
    // A failure below leaves this state behind. It counts as not open, so the next open() closes
    // the leftovers and starts afresh.
    m_state = Opening;
    if (!m_demuxer.open(m_source, m_inputFormat))
        return false;
    // Remembers the format the demuxer settled on. close() does not clear it, so formatNames()
    // still answers afterwards and a later open() asks for the same format.
    m_inputFormat = m_demuxer.context()->iformat;

    const TaroAvStreamChooser streams = chooser();
    m_videoList = streams.video();
    m_audioList = streams.audio();
    m_subtitleList = streams.subtitles();
    AVStream *video = streams.choose(m_videoList, m_videoPreferences, AV_CODEC_ID_H264);
    AVStream *audio = streams.choose(m_audioList, m_audioPreferences, AV_CODEC_ID_AAC);
    AVStream *subtitle
        = streams.choose(m_subtitleList, m_subtitlePreferences, AV_CODEC_ID_DVB_SUBTITLE);
    if (video) {
        // Two wrappers for each kind: the chosen one stays on its stream, while the other starts
        // at the list's first stream and is moved by the decoding step to whichever stream
        // delivers packets. Neither has a decoder until bindDecoders().
        m_firstVideo.reset(new TaroVideoCodec(m_videoList.first(), nullptr, false));
        m_chosenVideo.reset(new TaroVideoCodec(video, nullptr, false));
    } else {
        // An empty list is how the other methods see that a kind is absent: duration(), seek() and
        // readPacket() ask the lists, not the wrappers.
        m_videoList.clear();
    }
    if (audio) {
        m_firstAudio.reset(new TaroAudioCodec(m_audioList.first(), nullptr, false));
        m_chosenAudio.reset(new TaroAudioCodec(audio, nullptr, false));
    } else {
        m_audioList.clear();
    }
    // Subtitles alone are enough to open; only a source without any of the three is refused.
    if (!video && !audio && !subtitle)
        return TaroAv::failed(kTag,
            QStringLiteral("no stream to play in '%1'").arg(m_source.toDisplayString()),
            AVERROR_STREAM_NOT_FOUND);
    if (subtitle) {
        m_currentSubtitle.reset(new TaroSubtitleCodec(m_subtitleList.first(), nullptr, false));
        m_chosenSubtitle.reset(new TaroSubtitleCodec(subtitle, nullptr, false));
    } else {
        m_subtitleList.clear();
    }
    m_state = Open;
    return true;
}

// Gives each wrapper the decoder that now belongs to its stream. This has to be repeated whenever
// decoders are opened again, or wrappers would go on pointing at the contexts from before.
void TaroAvInput::bindDecoders()
{
    TaroAvCodec *codecs[] = { m_firstVideo.get(), m_chosenVideo.get(), m_firstAudio.get(),
        m_chosenAudio.get(), m_currentSubtitle.get(), m_chosenSubtitle.get() };
    for (TaroAvCodec *codec : codecs) {
        if (codec)
            codec->setContext(m_decoders.decoderFor(codec->stream()), false);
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
    // Only after the wrappers have let go of their contexts, so that none is left with a pointer
    // to a closed decoder.
    m_decoders.clear();
}

// Opens the file too if need be. On success the input is in Decoding; a video or audio stream that
// can't be decoded makes the whole call fail.
bool TaroAvInput::openDecoders()
{
    if (m_state == Decoding)
        return true;
    if (!open())
        return false;
    bool ok = true;
    if (m_chosenVideo) {
        // All streams of the list get a decoder, not just the chosen one, because readPacket()
        // lets packets of each listed stream through.
        for (AVStream *stream : qAsConst(m_videoList)) {
            if (!m_decoders.open(stream, -1)) {
                m_videoList.clear();
                ok = false;
                break;
            }
        }
    }
    if (ok && m_chosenAudio) {
        for (AVStream *stream : qAsConst(m_audioList)) {
            if (!m_decoders.open(stream, m_sampleFormat)) {
                m_audioList.clear();
                ok = false;
                break;
            }
        }
    }
    // Subtitles are optional: if one of their streams can't be handled, the list is emptied and
    // playing goes on without them. A stream without a decoder is still accepted when it is raw
    // text, which decodeSubtitle() hands to the track undecoded.
    if (ok && m_chosenSubtitle) {
        for (AVStream *stream : qAsConst(m_subtitleList)) {
            const bool known = avcodec_find_decoder(stream->codecpar->codec_id);
            if (known ? !m_decoders.open(stream, -1)
                      : !TaroAvStreamChooser::isRawTextSubtitle(stream->codecpar->codec_id)) {
                m_subtitleList.clear();
                break;
            }
        }
    }
    // Has to follow the decoder loops, as they may empty a list. Streams in no list are marked so
    // that the demuxer can drop their packets early.
    const AVFormatContext *context = m_demuxer.context();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream *stream = context->streams[i];
        const bool listed = m_videoList.contains(stream) || m_audioList.contains(stream)
            || m_subtitleList.contains(stream);
        stream->discard = listed ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    if (!ok) {
        // Back to Opening, not Open: a list was emptied above, and only a fresh open() fills it
        // again.
        m_state = Opening;
        return false;
    }
    bindDecoders();
    m_state = Decoding;
    return true;
}

// Before decoding starts the number is only stored for the decoders to come. Later on the video
// decoders are reopened on the spot, without leaving Decoding.
bool TaroAvInput::changeVideoDecoderThreads(int n)
{
    m_decoders.setVideoThreads(n);
    if (m_state != Decoding)
        return true;
    bool ok = true;
    // The reopening stands left of `&& ok` so that the remaining streams are still reopened after
    // one has failed.
    for (AVStream *stream : qAsConst(m_videoList))
        ok = m_decoders.reopenVideo(stream, m_demuxer.startTime(), m_pictureQueue) && ok;
    // The wrappers may still hold the contexts from before the reopening.
    bindDecoders();
    return ok;
}

// Steps back from Decoding to Open while the file stays open, which is what selectStream() needs
// to accept another stream. Frames and packets waiting to be handed out are lost.
void TaroAvInput::releaseDecoders()
{
    m_lastFrameKind = 0;
    m_currentPicture = TaroAvPicture();
    m_currentSamples = TaroAvSamples();
    m_pictureQueue.clear();
    m_sampleQueue.clear();
    m_requeue.clear();
    // Decoders opened after this have not been drained yet; with the flag left set, their last
    // frames would never be fetched.
    m_drained = false;
    closeDecoders();
    if (m_state == Decoding)
        m_state = Open;
}

// The order matters: codec wrappers point at decoders and at streams of the demuxer's context, so
// decoders are detached and closed first, then the wrappers go, and the demuxer comes last.
void TaroAvInput::close()
{
    m_state = Closed;
    m_lastFrameKind = 0;
    // These three values describe an input standing at its beginning, so a seek to 0 right after
    // opening the decoders returns at once without touching the file.
    m_position = 0;
    m_framesKept = true;
    m_framesHandedOn = false;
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
    m_videoList.clear();
    m_audioList.clear();
    m_subtitleList.clear();
    // An owned track is deleted here, any other is only forgotten.
    setSubtitleTrack(nullptr, false);
    m_demuxer.close();
}

TaroVideoCodec *TaroAvInput::videoCodec() const
{
    if (!m_chosenVideo)
        return nullptr;
    // A width of 0 means the chosen stream's size is not known. The other wrapper follows the
    // stream being decoded and is the better source then.
    return m_chosenVideo->width() != 0 ? m_chosenVideo.get() : m_firstVideo.get();
}

TaroAudioCodec *TaroAvInput::audioCodec() const
{
    if (!m_chosenAudio)
        return nullptr;
    // The same fallback as in videoCodec(), with a sample rate of 0 as the sign of a stream not
    // yet known.
    return m_chosenAudio->sampleRate() != 0 ? m_chosenAudio.get() : m_firstAudio.get();
}

// The list is built once per opening, and the wrappers stay owned by the input: the returned
// pointers are valid until close(). When the input is not open the result is empty.
QList<TaroAvCodec *> TaroAvInput::tracks()
{
    const AVFormatContext *context = m_demuxer.context();
    if (!m_tracksBuilt && context && context->nb_streams > 0
        && (m_state == Open || m_state == Decoding)) {
        m_tracksBuilt = true;
        const TaroAvStreamChooser streams = chooser();
        // Copies, so that choosing here can't change the lists that reading and decoding work
        // with.
        QList<AVStream *> videos = m_videoList;
        QList<AVStream *> audios = m_audioList;
        QList<AVStream *> subtitles = m_subtitleList;
        AVStream *v = streams.choose(videos, m_videoPreferences, AV_CODEC_ID_H264);
        AVStream *a = streams.choose(audios, m_audioPreferences, AV_CODEC_ID_AAC);
        AVStream *s = streams.choose(subtitles, m_subtitlePreferences, AV_CODEC_ID_DVB_SUBTITLE);
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            AVStream *stream = context->streams[i];
            const int type = stream->codecpar->codec_type;
            // For video only the chosen stream becomes a track; for audio and subtitles its
            // alternates do as well. The walk goes by stream index, so tracks come in file order.
            if (stream == v)
                m_tracks.emplace_back(new TaroVideoCodec(stream, nullptr, false));
            else if (a && type == AVMEDIA_TYPE_AUDIO
                && (stream == a || streams.areAlternates(a, stream)))
                m_tracks.emplace_back(new TaroAudioCodec(stream, nullptr, false));
            else if (s && type == AVMEDIA_TYPE_SUBTITLE
                && (stream == s || streams.areAlternates(s, stream)))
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
    const AVFormatContext *context = m_demuxer.context();
    if (!m_attachmentsBuilt && context && (m_state == Open || m_state == Decoding)) {
        // Set even if no attachment is found, so that the streams are searched once per opening.
        // The wrappers live until close(), like those of tracks().
        m_attachmentsBuilt = true;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            AVStream *stream = context->streams[i];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT)
                m_attachments.emplace_back(new TaroAvCodec(stream, nullptr, false));
        }
    }
    QList<TaroAvCodec *> result;
    for (const auto &attachment : m_attachments)
        result << attachment.get();
    return result;
}

// Makes the codec's stream the chosen one of its kind and narrows the list to it and its
// alternates. A null codec switches the kind off.
bool TaroAvInput::selectStream(int kind, TaroAvCodec *codec)
{
    QList<AVStream *> *list = kind == TaroAvMediaVideo
        ? &m_videoList
        : (kind == TaroAvMediaAudio ? &m_audioList : &m_subtitleList);
    if (!codec) {
        // While decoding, the lists decide which packets are read and decoded, so a kind can't be
        // taken away under the running decoders.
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
    // Only in Open: the file has to be there, and decoders must not yet be, since openDecoders()
    // opens them from the list set here. After releaseDecoders() this works again.
    if (m_state != Open || codec->mediaType() != kind || !codec->stream())
        return false;
    AVStream *selected = codec->stream();
    // The codec may stem from another input. Its stream is looked up by address in this context,
    // as a foreign stream's index would mean nothing here.
    bool ours = false;
    const AVFormatContext *context = m_demuxer.context();
    for (unsigned i = 0; i < context->nb_streams; ++i)
        ours = ours || context->streams[i] == selected;
    if (!ours)
        return false;

    // The wrappers have different classes, so the casts give the conditional expression one common
    // pointer type.
    TaroAvCodec *chosen = kind == TaroAvMediaVideo
        ? static_cast<TaroAvCodec *>(m_chosenVideo.get())
        : (kind == TaroAvMediaAudio ? static_cast<TaroAvCodec *>(m_chosenAudio.get())
                                    : m_chosenSubtitle.get());
    // Choosing the same stream again keeps the existing wrappers, and pointers to them stay valid.
    if (chosen && chosen->stream() == selected)
        return true;

    // The current list may hold only alternates of the earlier choice, or nothing after a null
    // codec. It is therefore taken anew from the whole file before it is narrowed.
    const TaroAvStreamChooser streams = chooser();
    *list = kind == TaroAvMediaVideo
        ? streams.video()
        : (kind == TaroAvMediaAudio ? streams.audio() : streams.subtitles());
    // A stream the list does not admit cannot be decoded: refuse it.
    if (!list->contains(selected))
        return false;
    streams.keepOnlyAlternatesOf(*list, selected);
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

// Takes the first source that can be believed: the measured length, the container's, the audio
// stream's, and last an estimate from size and bit rate. 0 means unknown.
double TaroAvInput::duration() const
{
    const AVFormatContext *context = m_demuxer.context();
    if (!context || m_state == Closed)
        return 0;
    if (m_measuredDuration != AV_NOPTS_VALUE)
        return m_measuredDuration / 1000000.0;
    // A short audio file's container length may be a guess from its bit rate; a video's is
    // taken however short, or a clip of a second would have no length at all.
    if (context->duration != AV_NOPTS_VALUE
        && (context->duration > kTrustedAudioDuration
            || (context->duration > 0 && !m_videoList.isEmpty())))
        return context->duration / 1000000.0;
    // The sources below speak for one stream, so they serve only for a file with a single audio
    // stream and no video.
    if (!m_videoList.isEmpty() || m_audioList.size() != 1)
        return 0;
    const AVStream *audio = m_audioList.first();
    if (audio->duration != AV_NOPTS_VALUE) {
        const double seconds = toMicroseconds(audio->duration, audio) / 1000000.0;
        if (seconds > 3)
            return seconds;
    }
    const qint64 rate = audio->codecpar->bit_rate;
    // Without a rate there is nothing to divide by, and without an I/O context there is no size to
    // ask for.
    if (rate == 0 || !context->pb)
        return 0;
    // Tags in front of the audio (a cover may take megabytes) are no part of its length.
    const qint64 size = avio_size(context->pb) - m_demuxer.leadingTagBytes();
    // 4,000,000 bytes at 128,000 bits a second give 250 s. avio_size() returns a negative error
    // when the size is unknown, and that ends as 0 here.
    return size > 0 ? double(size) * 8 / double(rate) : 0;
}

// Replaces guesses with the stamps of the last packets, then returns to the current position. The
// value outlives close(), so a successful measurement is made once per object.
double TaroAvInput::measureDuration()
{
    // openDecoders() comes last in the condition, so only a sound-only file that still needs
    // measuring is moved to Decoding by this call.
    if (m_measuredDuration == AV_NOPTS_VALUE && m_demuxer.context() && m_videoList.isEmpty()
        && m_audioList.size() == 1 && openDecoders()) {
        AVFormatContext *context = m_demuxer.context();
        const AVStream *audio = m_audioList.first();
        const qint64 start = m_demuxer.startTime();
        // The last packets' stamps give the length; without the seek to the end it is read
        // from the start.
        m_demuxer.clearEndOfFile();
        const int sought = m_demuxer.seek(
            -1, INT64_MIN, INT64_MAX, INT64_MAX, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        if (sought < 0)
            TaroAv::failed(kTag,
                QStringLiteral("can't seek to the end of '%1'").arg(m_demuxer.name()), sought);
        const TaroAv::PacketPtr packet(av_packet_alloc());
        if (!packet)
            TaroAv::failed(kTag, QStringLiteral("can't allocate a packet"), AVERROR(ENOMEM));
        while (packet) {
            const int result = av_read_frame(context, packet.get());
            // No packet was ready yet, which is not the end; any other error ends the measuring.
            if (result == AVERROR(EAGAIN))
                continue;
            if (result < 0)
                break;
            // Each stamped packet overwrites the one before, so the last one counts. With a time
            // base of 1/44100 and start 0, a last stamp of 4410000 and a duration of 1024 give
            // 100.02322 s. Without any stamps the length stays unknown.
            if (packet->stream_index == audio->index && packet->dts != AV_NOPTS_VALUE)
                m_measuredDuration = toMicroseconds(packet->dts + packet->duration, audio) - start;
            av_packet_unref(packet.get());
        }
        // What the decoders hold belongs to the place before the jump. Frames already in the
        // queues are left alone, since playing goes on from there.
        flushDecoders();
        m_demuxer.clearEndOfFile();
        // m_position counts from the start time while the demuxer wants absolute stamps, so the
        // start is added back.
        const int back = m_demuxer.seek(-1, INT64_MIN, start + m_position, INT64_MAX, 0);
        if (back < 0)
            TaroAv::failed(kTag,
                QStringLiteral("can't seek '%1' back to %2 s")
                    .arg(m_demuxer.name())
                    .arg(m_position / 1000000.0),
                back);
        flushDecoders();
    }
    return duration();
}

int TaroAvInput::bitRate() const
{
    const AVFormatContext *context = m_demuxer.context();
    if (!context || m_state == Closed)
        return 0;
    if (!m_videoList.isEmpty())
        return int(context->bit_rate);
    // With a single audio stream its own rate goes first; the container's serves when the stream
    // states none.
    if (m_audioList.size() == 1 && m_audioList.first()->codecpar->bit_rate > 0)
        return int(m_audioList.first()->codecpar->bit_rate);
    return int(context->bit_rate);
}

QString TaroAvInput::metadata(const QString &key) const
{
    const AVFormatContext *context = m_demuxer.context();
    if (!context || !context->metadata || m_state == Closed)
        return QString();
    // Without flags FFmpeg compares the whole key but ignores upper and lower case.
    const AVDictionaryEntry *entry
        = av_dict_get(context->metadata, key.toUtf8().constData(), nullptr, 0);
    return entry ? QString::fromUtf8(entry->value) : QString();
}

QStringList TaroAvInput::metadataKeys() const
{
    QStringList keys;
    const AVFormatContext *context = m_demuxer.context();
    if (!context || m_state == Closed)
        return keys;
    const AVDictionaryEntry *entry = nullptr;
    // An empty key with this flag matches each entry, and passing the previous entry continues
    // behind it, so the loop walks the whole dictionary.
    while ((entry = av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        keys << QString::fromUtf8(entry->key);
    return keys;
}

QStringList TaroAvInput::formatNames() const
{
    if (!m_inputFormat)
        return QStringList();
    // FFmpeg may give one demuxer several names in one string: "mov,mp4,m4a,3gp,3g2,mj2" becomes
    // six entries.
    return QString::fromLatin1(m_inputFormat->name).split(QLatin1Char(','));
}

// Returns the next packet of a listed stream. A null packet stands for the end as well as for a
// failure; failures are reported before it is returned.
TaroAvPacket TaroAvInput::readPacket()
{
    if (m_state != Decoding)
        return TaroAvPacket();
    // A SeekPacket seek reads one packet ahead and leaves it here. Its time already is in
    // m_position.
    if (!m_requeue.isEmpty())
        return m_requeue.takeFirst();
    const TaroAv::PacketPtr packet(av_packet_alloc());
    if (!packet) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate a packet"), AVERROR(ENOMEM));
        return TaroAvPacket();
    }
    AVFormatContext *context = m_demuxer.context();
    const QString what = QStringLiteral("can't read '%1'").arg(m_source.toDisplayString());
    // Counted anew in each call: five failures are passed over, and the sixth ends the reading.
    int failures = 0;
    for (;;) {
        const int read = av_read_frame(context, packet.get());
        if (read < 0) {
            av_packet_unref(packet.get());
            // The end of the file and an aborted read are normal ends and are not reported.
            if (read == AVERROR_EXIT || read == AVERROR_EOF)
                return TaroAvPacket();
            // An error of the I/O layer itself would only come back on another try, so it ends the
            // loop at once.
            if (context->pb && context->pb->error) {
                TaroAv::failed(kTag, what, context->pb->error);
                return TaroAvPacket();
            }
            if (context->pb && avio_feof(context->pb))
                return TaroAvPacket();
            // A damaged stretch may be followed by a readable one.
            if (++failures >= kMaxReadFailures) {
                TaroAv::failed(kTag, what, read);
                return TaroAvPacket();
            }
            continue;
        }
        AVStream *stream = streamOf(packet.get());
        if (!m_videoList.contains(stream) && !m_audioList.contains(stream)
            && !m_subtitleList.contains(stream)) {
            // The same packet is filled again by the next read, so its data has to be released
            // first.
            av_packet_unref(packet.get());
            continue;
        }
        // The result outlives this call, so its data needs a reference-counted buffer of its own
        // and must not lean on memory the demuxer may reuse.
        const int made = av_packet_make_refcounted(packet.get());
        if (made < 0) {
            av_packet_unref(packet.get());
            TaroAv::failed(kTag, what, made);
            return TaroAvPacket();
        }
        const TaroAvPacket result = TaroAvPacket::fromPacket(context, packet.get());
        // The position follows the packet for now; once a frame comes out of it, the frame's time
        // takes over.
        m_position = secondsToMicro(result.time());
        return result;
    }
}

// NoFrameYet asks for another packet, while NoFrame means this one could not be used at all: wrong
// state, null packet, unlisted stream or missing decoder. decodeNext() goes on after the first and
// stops at the second.
int TaroAvInput::decodePacket(const TaroAvPacket &packet)
{
    m_lastFrameKind = NoFrame;
    m_currentPicture = TaroAvPicture();
    m_currentSamples = TaroAvSamples();
    if (m_state != Decoding || packet.isNull())
        return NoFrame;
    AVStream *stream = streamOf(packet.packet());
    int result = NoFrame;
    if (m_videoList.contains(stream))
        result = m_decoders.decoderFor(stream) ? decodeVideo(stream, packet.packet()) : NoFrame;
    else if (m_audioList.contains(stream))
        result = m_decoders.decoderFor(stream) ? decodeAudio(stream, packet.packet()) : NoFrame;
    else if (m_subtitleList.contains(stream))
        result = decodeSubtitle(packet);
    m_lastFrameKind = result;
    return result;
}

int TaroAvInput::decodeVideo(AVStream *stream, const AVPacket *packet)
{
    // Streams may take turns within a list; the wrapper moves along, so size and frame rate are
    // those of the stream now playing.
    if (m_firstVideo && m_firstVideo->stream() != stream) {
        m_firstVideo->setStream(stream, nullptr);
        m_firstVideo->setContext(m_decoders.decoderFor(stream), false);
    }
    // The queue may already hold pictures, so only its growth shows whether this packet produced
    // one.
    const int before = m_pictureQueue.size();
    if (!m_decoders.decodeVideo(stream, packet, m_demuxer.startTime(), m_pictureQueue))
        return NoFrame;
    if (m_pictureQueue.size() == before)
        return NoFrameYet;
    // One packet can yield several pictures. The others stay queued and are served by the next
    // decodeNext().
    m_currentPicture = m_pictureQueue.takeFirst();
    m_position = secondsToMicro(m_currentPicture.time());
    return PictureFrame;
}

int TaroAvInput::decodeAudio(AVStream *stream, const AVPacket *packet)
{
    if (m_firstAudio && m_firstAudio->stream() != stream) {
        m_firstAudio->setStream(stream, nullptr);
        m_firstAudio->setContext(m_decoders.decoderFor(stream), false);
    }
    qint64 running = AV_NOPTS_VALUE;
    const int error
        = m_decoders.decodeAudio(stream, packet, m_demuxer.startTime(), m_sampleQueue, &running);
    // Unlike for video, samples still waiting from earlier count too. With an empty queue the
    // error decides whether another packet may help.
    if (m_sampleQueue.isEmpty())
        return (error == AVERROR_EXIT || error == AVERROR_EOF) ? NoFrame : NoFrameYet;
    m_currentSamples = m_sampleQueue.takeFirst();
    m_position = secondsToMicro(m_currentSamples.time());
    // The running time decodeAudio() reported is committed only now that a block has really been
    // taken; the early return above leaves it uncommitted.
    m_decoders.commitAudio(running);
    return SamplesFrame;
}

// Fetches the frames the decoders hold back at the end of input. A drained decoder accepts nothing
// more until it is flushed, so this happens once, and flushDecoders() allows it again.
bool TaroAvInput::drainDecoders()
{
    if (m_drained)
        return false;
    m_drained = true;
    m_decoders.drain(
        m_videoList, m_audioList, m_demuxer.startTime(), m_pictureQueue, m_sampleQueue);
    return !m_pictureQueue.isEmpty() || !m_sampleQueue.isEmpty();
}

// Merges the two queues by time, with sound first on a tie: samples at 1.00 s go before a picture
// at 1.00 s but after one at 0.96 s. A picture without a time lets the samples pass, and samples
// without a time let the picture pass.
int TaroAvInput::takeQueuedFrame()
{
    const double pictureTime = m_pictureQueue.isEmpty() ? NAN : m_pictureQueue.first().time();
    int result = NoFrame;
    if (!m_sampleQueue.isEmpty()
        && (std::isnan(pictureTime) || pictureTime >= m_sampleQueue.first().time())) {
        m_currentSamples = m_sampleQueue.takeFirst();
        // Only one of the two current frames is set at a time, matching m_lastFrameKind.
        m_currentPicture = TaroAvPicture();
        m_position = secondsToMicro(m_currentSamples.time());
        result = SamplesFrame;
    } else if (!m_pictureQueue.isEmpty()) {
        m_currentPicture = m_pictureQueue.takeFirst();
        m_currentSamples = TaroAvSamples();
        m_position = secondsToMicro(m_currentPicture.time());
        result = PictureFrame;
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
        m_lastFrameKind = NoFrame;
        return NoFrame;
    }
    // Frames left by an earlier packet or by the draining are older than anything still to be
    // read, so they come first.
    const int taken = takeQueuedFrame();
    if (taken != NoFrame)
        return taken;
    for (int i = 0; i < kMaxPacketsWithoutFrame; ++i) {
        const TaroAvPacket packet = readPacket();
        if (packet.isNull()) {
            // The remaining frames go out one per call, through the queues; only when those are
            // empty does the end show as NoFrame.
            if (drainDecoders())
                return takeQueuedFrame();
            m_lastFrameKind = NoFrame;
            return NoFrame;
        }
        const int result = decodePacket(packet);
        // Subtitle packets and packets a decoder is still collecting give NoFrameYet and lead to
        // the next round.
        if (result != NoFrameYet)
            return result;
    }
    // The limit was reached without a frame; for the caller this looks like the end of the input.
    m_lastFrameKind = NoFrame;
    return NoFrame;
}

// Needed around each jump in the file, as decoders carry data from one packet to the next. The
// frame queues are not touched; a caller that wants them empty clears them itself.
void TaroAvInput::flushDecoders()
{
    m_decoders.flush(m_videoList + m_audioList);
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

// True exactly when an aligned seek to this time would return at once. The comparison is to the
// microsecond, so the time should come from position().
bool TaroAvInput::standsAt(double seconds) const
{
    return m_state == Decoding && m_framesKept && !m_framesHandedOn
        && secondsToMicro(seconds) == m_position;
}

// Jumps to a key frame at or before the target and decodes forward from there. SeekPacket stops at
// the first packet instead, and SeekAligned goes on to line up pictures and samples.
bool TaroAvInput::seek(double seconds, int mode)
{
    if (m_state != Decoding)
        return false;
    m_demuxer.clearEndOfFile();
    const qint64 target = secondsToMicro(seconds);
    // Already there: what the decoders made after the current frame comes next.
    if (target == m_position && !m_framesHandedOn && (mode != SeekAligned || m_framesKept))
        return true;
    // From here on the queues no longer continue the current frame. Only a completed aligned seek
    // sets the flag again, so an aligned seek after a plain one to the same place does the work
    // anew.
    m_framesKept = false;
    m_pictureQueue.clear();
    m_sampleQueue.clear();
    m_requeue.clear();
    // With a start time of 1.4 s a target of 10 s becomes 11400000. An unknown target leads to the
    // start of the file.
    const qint64 absolute = (target == AV_NOPTS_VALUE ? 0 : target) + m_demuxer.startTime();
    // Pictures steer the seek; sound does so only when there is no video.
    int kind = PictureFrame;
    QList<AVStream *> list = m_videoList;
    if (list.isEmpty()) {
        kind = SamplesFrame;
        list = m_audioList;
    }
    // Streams that play one after another: the one that covers the target, else the next.
    int result = AVERROR_STREAM_NOT_FOUND;
    if (list.isEmpty()) {
        flushDecoders();
        result = m_demuxer.seek(-1, INT64_MIN, absolute, INT64_MAX, AVSEEK_FLAG_BACKWARD);
        flushDecoders();
    } else {
        for (AVStream *stream : qAsConst(list)) {
            const qint64 start = stream->start_time == AV_NOPTS_VALUE
                ? 0
                : toMicroseconds(stream->start_time, stream);
            // A stream of unknown length is taken to cover everything after its start. The end
            // itself is outside: in a file of 60 s starting at 0, a target of 60 s is covered by
            // no stream and the seek fails.
            const bool covers = start <= absolute
                && (stream->duration == AV_NOPTS_VALUE
                    || absolute < start + toMicroseconds(stream->duration, stream));
            if (!covers)
                continue;
            flushDecoders();
            // The seek names a stream, so its stamps must be in that stream's time base: 10 s are
            // 900000 at 1/90000.
            result = m_demuxer.seek(stream->index, INT64_MIN,
                av_rescale_q(absolute, kMicro, stream->time_base), INT64_MAX, AVSEEK_FLAG_BACKWARD);
            flushDecoders();
            if (result >= 0)
                break;
        }
    }
    if (result < 0)
        return TaroAv::failed(kTag,
            QStringLiteral("can't seek '%1' to %2 s").arg(m_demuxer.name()).arg(seconds), result);
    if (mode == SeekPacket) {
        const TaroAvPacket packet = readPacket();
        if (packet.isNull())
            return false;
        // Reading consumed the packet, so it is put back for the next readPacket(). m_position now
        // holds its time.
        m_requeue << packet;
        m_framesHandedOn = false;
        return true;
    }
    int ofKind = 0;
    for (int i = 0; i < kMaxSeekAllFrames && ofKind < kMaxSeekFrames; ++i) {
        if (decodeNext() == NoFrame)
            break;
        // Sound that comes up beside the pictures must not end the search, even if it has already
        // reached the target.
        if (m_lastFrameKind != kind)
            continue;
        ++ofKind;
        // With a key frame at 8 s, a target of 10 s and 25 pictures a second, 51 pictures are
        // decoded and the one at 10.00 s stays current. An unknown target is the smallest number,
        // so the first frame with a time ends the loop.
        if (m_position != AV_NOPTS_VALUE && m_position >= target)
            break;
    }
    // The warning is for a seek cut short by the frame limit; running into the end of the file
    // also stops early, but with NoFrame.
    if (m_position != AV_NOPTS_VALUE && m_position < target && m_lastFrameKind != NoFrame) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1' seeking to %2 s starts at %3 s: its key frame was further back")
                .arg(m_demuxer.name())
                .arg(seconds)
                .arg(m_position / 1000000.0));
    }
    if (mode == SeekAligned) {
        alignAfterSeek(m_position == AV_NOPTS_VALUE ? NAN : m_position / 1000000.0);
        m_framesKept = true;
    }
    m_framesHandedOn = false;
    return true;
}

// Decodes on until the aligner is content, then replaces both queues with what it kept. Without
// both pictures and sound there is nothing to line up.
void TaroAvInput::alignAfterSeek(double seconds)
{
    if (m_videoList.isEmpty() || m_audioList.isEmpty())
        return;
    TaroAvSeekAligner aligner(seconds);
    // The first round offers the frame the seek stopped at; decodeNext() runs only after it.
    for (int calls = 0; m_lastFrameKind != NoFrame; decodeNext()) {
        if (m_lastFrameKind == PictureFrame)
            aligner.addPicture(m_currentPicture);
        else if (m_lastFrameKind == SamplesFrame)
            aligner.addSamples(m_currentSamples);
        // Allows 90 further frames beside the one the seek ended on.
        if (aligner.isAligned() || ++calls > kMaxAlignFrames)
            break;
    }
    m_pictureQueue = aligner.pictures();
    m_sampleQueue = aligner.samples();
    // The current frame went into the aligner as well, so the first one it kept has to become
    // current again, together with its kind and position.
    takeQueuedFrame();
}

// Subtitles go to the track, never to the caller: the step produces no frame.
int TaroAvInput::decodeSubtitle(const TaroAvPacket &packet)
{
    if (!m_track)
        return NoFrameYet;
    const AVPacket *raw = packet.packet();
    AVStream *stream = streamOf(raw);
    // Stamps in the file are absolute, while the track works in times from the start: with a start
    // of 1.4 s, a packet at 5.4 s is shown at 4 s.
    const qint64 offset = m_demuxer.startTime();
    const qint64 start
        = raw->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : toMicroseconds(raw->pts, stream) - offset;
    AVCodecContext *decoder = m_decoders.decoderFor(stream);
    // The track learns the format of each stream before its first packet, the first stream's
    // included.
    if (!m_currentSubtitle || m_currentSubtitle->stream() != stream || m_preparedStream != stream) {
        if (!m_currentSubtitle)
            m_currentSubtitle.reset(new TaroSubtitleCodec(stream, nullptr, false));
        m_currentSubtitle->setStream(stream, nullptr);
        m_currentSubtitle->setContext(decoder, false);
        m_preparedStream = stream;
        prepareSubtitleTrack();
    }
    m_track->setEncoding(m_textEncoding);
    if (!decoder) {
        const qint64 duration = raw->duration;
        // A duration of 0 means the file states none, and the track gets NaN instead of a text of
        // no length.
        const double seconds = duration > 0 ? toMicroseconds(duration, stream) / 1000000.0 : NAN;
        // The byte array only borrows the packet's data, which ends with the packet; whoever keeps
        // the text needs a copy.
        m_track->addText(start == AV_NOPTS_VALUE ? NAN : start / 1000000.0, seconds,
            QByteArray::fromRawData(reinterpret_cast<const char *>(raw->data), raw->size));
        return NoFrameYet;
    }
    // The decoder may keep a reference to the packet it is given.
    const TaroAv::PacketPtr copy(av_packet_clone(raw));
    if (!copy) {
        TaroAv::failed(kTag, QStringLiteral("can't copy a packet"), AVERROR(ENOMEM));
        return NoFrameYet;
    }
    const TaroAv::SubtitlePtr subtitle(new AVSubtitle);
    // `new` leaves the fields undefined. Zeroed, the structure can be released on the early
    // returns below without stray pointers.
    std::memset(subtitle.get(), 0, sizeof(AVSubtitle));
    int got = 0;
    const int result = avcodec_decode_subtitle2(decoder, subtitle.get(), &got, copy.get());
    if (result < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't decode a subtitle of stream %1 ('%2')")
                .arg(stream->index)
                .arg(QString::fromLatin1(avcodec_get_name(stream->codecpar->codec_id))),
            result);
        return NoFrameYet;
    }
    if (!got)
        return NoFrameYet;
    // FFmpeg gives this stamp in microseconds, so only the start time has to come off. If the
    // decoder sets none, the packet's own time is used, which may be unknown too.
    if (subtitle->pts != AV_NOPTS_VALUE)
        subtitle->pts -= offset;
    else
        subtitle->pts = start;
    m_track->addDecoded(subtitle.get(), m_currentSubtitle.get());
    return NoFrameYet;
}

// Tells the track what it needs before the first packet of a stream: language, picture size and,
// for the text formats named below, format, fonts and header. Both m_track and m_currentSubtitle
// must be set, as decodeSubtitle() ensures.
void TaroAvInput::prepareSubtitleTrack()
{
    TaroSubtitleCodec *codec = m_currentSubtitle.get();
    m_track->setEncoding(m_textEncoding);
    m_track->setLanguage(codec->language());
    if (m_firstVideo) {
        // A numerator of 0 means the pixel shape is unknown, and square pixels are assumed.
        const TaroRational aspect = m_firstVideo->sampleAspectRatio();
        m_track->setVideoGeometry(m_firstVideo->width(), m_firstVideo->height(),
            m_firstVideo->frameRate(), aspect.num == 0 ? 1.0 : aspect.toDouble());
    }
    const int id = codec->codecId();
    const bool decoded = m_decoders.decoderFor(codec->stream());
    QString format;
    // ASS and SSA keep their format with or without a decoder; the other two are named only when
    // their packets reach the track undecoded.
    if (id == AV_CODEC_ID_SSA || id == AV_CODEC_ID_ASS)
        format = QStringLiteral("ass");
    else if (id == AV_CODEC_ID_MICRODVD && !decoded)
        format = QStringLiteral("microdvd");
    // Only the old SRT packets carry their counter and time lines; SubRip packets are bare
    // text the track times itself.
    else if (id == AV_CODEC_ID_SRT && !decoded)
        format = QStringLiteral("srt");
    if (format.isEmpty()) {
        // The track may still carry the format of the stream before. Fonts and header are of no
        // use without a format and are skipped.
        m_track->setFormat(QString());
        return;
    }
    m_track->setFormat(format);
    int fonts = 0;
    qint64 bytes = 0;
    int left = 0;
    for (TaroAvCodec *attachment : attachments()) {
        const QString mime = attachment->metadata(QStringLiteral("mimetype"));
        const QString file = attachment->metadata(QStringLiteral("filename"));
        const AVCodecParameters *parameters = attachment->stream()->codecpar;
        // FFmpeg keeps the content of an attachment in the stream's extradata.
        const qint64 size = parameters->extradata_size;
        if (mime.isEmpty() || file.isEmpty() || size <= 0)
            continue;
        // A font that doesn't fit is skipped without ending the search: with 47 MiB taken, one of
        // 2 MiB is left out, while a later one of 1 MiB still gets in.
        if (fonts >= kMaxFontAttachments || bytes + size > kFontAttachmentBudget) {
            ++left;
            continue;
        }
        ++fonts;
        bytes += size;
        m_track->addAttachment(attachment->extradata(), mime, file);
    }
    // Preparing is repeated when the subtitle stream changes, so the warning is given only once
    // per input.
    if (left > 0 && !m_fontsCutLogged) {
        m_fontsCutLogged = true;
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 attachments left out of its subtitles, past %3 fonts or %4 MiB")
                .arg(m_source.toDisplayString(), QString::number(left),
                    QString::number(kMaxFontAttachments),
                    QString::number(kFontAttachmentBudget / (1024 * 1024))));
    }
    m_track->loadHeader(subtitleHeader(codec));
}
