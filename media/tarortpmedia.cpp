/*
 * Streams one media file to a client over RTP, with video and audio each in a one-stream muxer
 * output on a transport of its own. Transports and outputs are made first, by the transport setup,
 * the session description or play; startPipeline then places the input and runs the decoder,
 * encoder and packetizer threads. These wait on a transmit state guarded by stateMutex: Starting
 * while the pipeline is prepared, Running once it may fill, Sending after startSending, Stopped
 * after wait. Requests from outside hold mediaMutex. A move to another time ends the threads,
 * closes input and outputs and builds the pipeline again, while the transports keep their ports.
 */
#include "media/tarortpmedia.h"

#include "av/taroaudiocodec.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/tarortptransport.h"
#include "av/tarovideocodec.h"
#include "core/tarologger.h"
#include "media/tarortpmediadecoder.h"
#include "media/tarortpmediaencoder.h"
#include "media/tarortppacketizer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <cmath>

namespace {

const QByteArray kTag("media-rtp");

const char kOutputFormat[] = "rtp";
// Estimating a stream's decoder queue: the frame rate of a stream that names none (the ladder
// never goes past it), and the pictures at either edge of the queued span.
const double kAnyFrameRate = 30.0;
const qint64 kSpanEdgePictures = 2;
// Packets on their way out beside those the packetizer holds back, in microseconds.
const qint64 kSendingWindow = 1000000;
// The long waits of the threads: eleven minutes without progress means the client is gone.
const int kWaitMs = 660000;
// A PLAY this close to the last start keeps the running pipeline.
const double kMoveTolerance = 1.0;
// Room for the media section of one stream.
const int kSdpBufferSize = 16384;
// Time base of the packetizer's times, from which rtpInfo converts to a stream's RTP clock.
const AVRational kMicro { 1, 1000000 };

// The default clock is monotonic, so setting the system's time neither shortens nor stretches the
// idle time and the age of client reports.
qint64 monotonicMicroseconds()
{
    return av_gettime_relative();
}

// The time base of the stream's RTP timestamps: audio ticks at its sample rate, anything else at
// 90 kHz. Only the denominator is used by openOutput, so 48 kHz audio gives 48000. A context
// without streams falls back to microseconds.
AVRational rtpClock(const AVFormatContext *context)
{
    if (!context || context->nb_streams < 1)
        return kMicro;
    const AVCodecParameters *parameters = context->streams[0]->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate > 0)
        return AVRational { 1, parameters->sample_rate };
    return AVRational { 1, 90000 };
}

AVStream *streamOfKind(const AVFormatContext *context, AVMediaType kind)
{
    if (!context)
        return nullptr;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->codec_type == kind)
            return context->streams[i];
    }
    return nullptr;
}

} // namespace

// Until a client report arrives the time of the last one is kNoReport, which clientReportAge turns
// into -1.
TaroRtpMedia::TaroRtpMedia(const QString &mediaPath, const QFileInfo &file)
    : TaroNetMedia(mediaPath, file)
    , m_waitMs(kWaitMs)
    , m_clock(monotonicMicroseconds)
    , m_lastClientReport(kNoReport)
{
}

// The threads end here, while the overrides of this class can still be reached; in the base's
// destructor they no longer could. The outputs go before the transports because each was made on a
// plain pointer to its transport.
TaroRtpMedia::~TaroRtpMedia()
{
    close();
    videoOutput.reset();
    audioOutput.reset();
    videoTransport.reset();
    audioTransport.reset();
}

// In milliseconds. It bounds one sleep in waitWhileState, not the whole wait: after a timeout the
// loop looks at the state again.
void TaroRtpMedia::setWaitTimes(int queueWaitMs)
{
    m_waitMs = queueWaitMs;
}

// The clock must count in microseconds, since waitWhileState divides its differences by 1000 to
// compare them with the idle time.
void TaroRtpMedia::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

void TaroRtpMedia::setEncodeHook(std::function<void(const TaroMediaFrame &)> hook)
{
    m_encodeHook = std::move(hook);
}

void TaroRtpMedia::takeClientReports()
{
    // The transports are made before the threads and go only after them.
    bool reported = false;
    // The call stands before the || so that both transports are read on each round; the other way
    // about, a report on video would leave the audio's unread.
    for (TaroRtpTransport *transport : { videoTransport.get(), audioTransport.get() })
        reported = (transport && transport->takeClientReports()) || reported;
    if (reported)
        m_lastClientReport = clockNow();
}

// Microseconds since the last report, or -1 when none came. The time is loaded once, so the test
// and the subtraction see the same value, and a clock that stepped back gives 0, which can't be
// mistaken for -1.
qint64 TaroRtpMedia::clientReportAge() const
{
    const qint64 last = m_lastClientReport.load();
    return last == kNoReport ? -1 : qMax<qint64>(0, clockNow() - last);
}

// ---------------------------------------------------------------------------------------------
// Transmit state

void TaroRtpMedia::setState(int state)
{
    QMutexLocker locker(&stateMutex);
    // The idle time counts from the change into Running; setting Running again while it holds
    // doesn't extend it.
    if (state == Running && transmitStateValue != Running)
        m_readySince = clockNow();
    // Stopped leaves the mark alone, so a stream that was put aside still counts as such after its
    // threads were ended by wait; starting anew clears it.
    if (state != Stopped)
        m_parked = false;
    transmitStateValue = state;
    stateChanged.wakeAll();
}

// Blocks a thread while the state is one of the bits in mask and the thread's own runState stays
// 1. True means only that the state isn't Stopped: it is also returned when runState changed, so
// the caller has to look at its own flag. False means stopped or put aside.
bool TaroRtpMedia::waitWhileState(int mask, const std::atomic<int> &runState)
{
    QMutexLocker locker(&stateMutex);
    while ((transmitStateValue & mask) != 0 && runState == 1) {
        qint64 waitMs = m_waitMs;
        // Made ready, and no PLAY starts the sending: the stream is put aside.
        if ((mask & Running) && transmitStateValue == Running) {
            // Milliseconds left to be played in. With an idle time of 50000 and 20 s since
            // Running, 30000 are left, and the sleep below is cut to that so the stream is put
            // aside on time.
            const qint64 left = m_idleMs - (clockNow() - m_readySince) / 1000;
            if (left <= 0) {
                m_parked = true;
                taroLog(kTag, TaroLogVerbose,
                    QStringLiteral("'%1' was not played within %2 s: the stream is put aside "
                                   "until it is")
                        .arg(mediaPath())
                        .arg(m_idleMs / 1000.0));
                return false;
            }
            waitMs = qMin(waitMs, left);
        }
        // Gives up stateMutex while it sleeps. A wake-up, a timeout or a spurious return all lead
        // back to the loop's test, so none of them needs telling apart.
        stateChanged.wait(&stateMutex, QDeadlineTimer(waitMs));
    }
    return transmitStateValue != Stopped;
}

void TaroRtpMedia::parkStream()
{
    // The packetizer stopped the stream and the encoder, on whose thread this runs, ended.
    if (decoder) {
        decoder->stop();
        decoder->QThread::wait();
    }
    // Only after the decoder thread ended, as this gives back the input's decoders it was using.
    // The encoder isn't waited for: a thread can't join itself.
    releaseEndedStream();
}

int TaroRtpMedia::transmitState()
{
    QMutexLocker locker(&stateMutex);
    return transmitStateValue;
}

// Finds the transport that belongs to a muxer context by comparing pointers, so it works for the
// contexts of the present outputs only; a context from before an output was replaced gives null.
TaroRtpTransport *TaroRtpMedia::transportFor(const AVFormatContext *context) const
{
    if (!context)
        return nullptr;
    if (videoOutput && videoOutput->formatContext() == context)
        return videoTransport.get();
    if (audioOutput && audioOutput->formatContext() == context)
        return audioTransport.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Pipeline

double TaroRtpMedia::play(double time)
{
    // Before the outputs open their encoders: they take much of what the stream holds.
    if (!admitStream())
        return 0.0;
    // Both kinds are set up before the result is judged, so a file with only one of them still
    // plays.
    const bool video = setupVideo();
    const bool audio = setupAudio();
    if ((!video && !audio) || !startPipeline(&time, nullptr)) {
        // With a decoder there is still a pipeline that lives on the lease and the reservation;
        // they go back only when none runs.
        if (!decoder)
            returnHeapLease();
        return 0.0;
    }
    // Success is this fixed value, not a position; 0.0 stands for failure.
    return 3.0;
}

// On success start and end are overwritten with the place the pipeline started from and the end in
// force. Null, or a negative value, asks for the present position and the full duration.
bool TaroRtpMedia::playRange(double *start, double *end)
{
    QMutexLocker locker(&mediaMutex);
    return startPipeline(start, end);
}

// Under mediaMutex. Keeps a running pipeline when the start asked for is the present position or
// near the last one; otherwise tears it down and seeks. Either way the state ends as Running, so a
// stream that was Sending sends on only after the next startSending.
bool TaroRtpMedia::startPipeline(double *start, double *end)
{
    if (!videoOutput && !audioOutput)
        return false;
    aborted = false;
    setState(Starting);
    // A pipeline that reached the end on its own is made anew, as a move does; so is one whose
    // packetizer has stopped (sent to the end, or failed), which would never send again.
    const bool finished
        = (encoder && encoder->isFinished()) || (packetizer && packetizer->isStopped());
    // A running decoder owns the input: it is opened and measured only while none runs.
    if (!decoder && !input->openDecoders())
        return false;

    // Read before anything is torn down: closeInput drops the packetizer, and with it the time
    // reached so far.
    const double pos = position();
    if (!decoder || std::isnan(exactDuration))
        exactDuration = duration(true);
    const double dur = exactDuration;
    // NaN is let through on purpose of the comparisons below: with a duration of 120 s, a NaN
    // start or one of 500 becomes 120, a start of -1 becomes the present position.
    double s = start && (std::isnan(*start) || *start >= 0) ? *start : pos;
    double e = end && (std::isnan(*end) || *end >= 0) ? *end : dur;
    if (dur > 0) {
        // Written as a negated less-than because NaN fails every comparison, and so ends up at the
        // duration too.
        if (!(s < dur))
            s = dur;
        if (!(e < dur))
            e = dur;
    }

    // The distance is taken from the last start asked for, not from the position reached: after a
    // start at 30, a request for 30.5 keeps the pipeline even if it has played on to 45, while 60
    // rebuilds it.
    if (finished || (!(pos == s) && std::fabs(lastStart - s) > kMoveTolerance)) {
        // Ends the threads before the input is closed under them. This also resets startTime and
        // leaves the state Stopped, which is why both are set again after the seek.
        closeInput();
        input->close();
        if (!input->openDecoders())
            return false;
        seek(s);
        // Where the seek really landed, which may differ from s; position() adds the packetizer's
        // time to it.
        startTime = input->position();
        setState(Starting);
    }
    // The time asked for, not the one the seek reached, so that a repeat of the same request
    // compares as equal.
    lastStart = s;

    // A running pipeline keeps what it holds; a new one is let in only with room for it.
    if (!admitStream())
        return false;
    const auto failed = [this] {
        if (!decoder)
            returnHeapLease();
        return false;
    };
    // A move closed the outputs, and they are opened again here; an output still open passes
    // straight through and keeps its identifiers.
    if (videoOutput && !openOutput(videoOutput.get(), videoTransport.get(), kVideoPayloadType))
        return failed();
    if (audioOutput && !openOutput(audioOutput.get(), audioTransport.get(), kAudioPayloadType))
        return failed();

    takeHeapLease();
    // Only missing threads are made. Those of a kept pipeline go on with their queues and get just
    // the new end time.
    if (!decoder)
        decoder.reset(new TaroRtpMediaDecoder(this));
    if (!encoder)
        encoder.reset(new TaroRtpMediaEncoder(this));
    if (!packetizer)
        packetizer.reset(new TaroRtpPacketizer(this));

    decoder->setEndTime(e);
    // Set before the threads start, so that they meet Running, not Starting, at their first look
    // at the state. For threads already running the start calls below do nothing.
    setState(Running);
    decoder->start(QThread::InheritPriority);
    encoder->start(QThread::InheritPriority);
    packetizer->restartBuffering();
    packetizer->start(QThread::InheritPriority);

    if (start)
        *start = startTime;
    if (end)
        *end = e;
    return true;
}

// The look-ahead is one of the options setupVideo hands over before the encoder opens, so it is
// fixed once the output is open.
bool TaroRtpMedia::mayChangeLookAhead()
{
    return !videoOutput || videoOutput->state() < TaroAvOutput::Opened;
}

// Adds to the base's cost the packets waiting to leave and, unless the video is copied, the queue
// of converted pictures and the encoder. Copied video has neither, hence the early return.
qint64 TaroRtpMedia::streamCost()
{
    // The packets the packetizer holds back, and those on their way out.
    const double seconds = double(TaroRtpPacketizer::kHighWater + kSendingWindow) / 1e6;
    qint64 bytes = TaroNetMedia::streamCost()
        + streamBytes(videoLeavingRate(settings.videoBitRate) + settings.audioBitRate, seconds);
    if (settings.copyVideo || !input->videoCodec())
        return bytes;
    // The decoder's queue holds half a second of pictures, or its bytes and one picture more.
    const qint64 picture = outputPictureBytes();
    // For half a second at 25 pictures/s this is ceil(12.5) + 2 = 15 pictures; the smaller of
    // their bytes and the queue's byte limit plus one picture counts.
    const qint64 span = qint64(std::ceil(TaroRtpMediaDecoder::kSpanLimit
                            * (settings.frameRate > 0 ? settings.frameRate : kAnyFrameRate)))
        + kSpanEdgePictures;
    bytes += qMin(TaroRtpMediaDecoder::kByteLimit + picture, span * picture);
    return bytes
        + encoderBytes(settings.width, settings.height, settings.videoBitRate, settings.maxThreads,
            settings.shortLookAhead);
}

void TaroRtpMedia::startSending()
{
    if (packetizer && !aborted && transmitState() == Running) {
        // The state is tested again under the lock, since it may have changed after
        // transmitState() let go of it. Only Running turns into Sending, so a late call can't
        // revive a stopped stream.
        QMutexLocker locker(&stateMutex);
        if (transmitStateValue == Running) {
            transmitStateValue = Sending;
            stateChanged.wakeAll();
        }
    }
}

// Sets the flags only and joins nothing. The state stays as it is; wait() sets Stopped.
void TaroRtpMedia::stop()
{
    aborted = true;
    if (packetizer)
        packetizer->stop();
    if (encoder)
        encoder->stop();
    if (decoder)
        decoder->stop();
    // Threads parked on the transmit state see their stop flags at once.
    QMutexLocker locker(&stateMutex);
    // Taken after the flags are set: a waiter holds stateMutex from its test until it sleeps, so
    // it either sees the flag or is already asleep and gets this wake-up.
    stateChanged.wakeAll();
}

// Not for one of the three threads, which would wait for itself. Calling it with no threads does
// no harm to the outputs or the input, which stay open.
void TaroRtpMedia::wait()
{
    stop();
    setState(Stopped);
    if (packetizer)
        packetizer->QThread::wait();
    if (encoder)
        encoder->QThread::wait();
    if (decoder)
        decoder->QThread::wait();
    // Released only once all three have ended, so no thread object goes while another thread still
    // runs.
    packetizer.reset();
    encoder.reset();
    decoder.reset();
    // Clears what stop() set, as startSending refuses while it holds.
    aborted = false;
    startTime = 0;
    returnHeapLease();
}

// Joins the encoder as well, so unlike parkStream it can't run on the encoder's thread. The
// packetizer object stays, and position() goes on answering from it.
void TaroRtpMedia::endStream()
{
    // The encoder queued the end as its last act; a decoder still reading (the encoder ended
    // on a failure) is ended first.
    if (decoder) {
        decoder->stop();
        decoder->QThread::wait();
    }
    if (encoder)
        encoder->QThread::wait();
    releaseEndedStream();
}

// The threads end first because they use the input and the outputs closed here. The output objects
// remain, and openOutput can open them again.
void TaroRtpMedia::closeInput()
{
    wait();
    input->close();
    if (videoOutput)
        videoOutput->close();
    if (audioOutput)
        audioOutput->close();
}

// In seconds. A start at 30.0 with 2500000 microseconds of packets gives 32.5. Without a
// packetizer the input's own position answers.
double TaroRtpMedia::position()
{
    if (!videoOutput && !audioOutput)
        return 0;
    if (packetizer)
        return startTime + double(packetizer->nextPacketTime()) / 1000000.0;
    return input->position();
}

// ---------------------------------------------------------------------------------------------
// Transports and outputs

bool TaroRtpMedia::setPortRange(int start, int range, int next)
{
    // Ports are handed out in pairs, RTP and the next one for RTCP, so an odd range loses its last
    // port. Start 5000 with range 7 leaves 5000 to 5005; a next of 5010 is brought down to 5006,
    // which openTransport wraps to 5000.
    QMutexLocker locker(&mediaMutex);
    portStart = start;
    portRange = range % 2 == 0 ? range : range - 1;
    if (next > portStart + portRange)
        next = portStart + portRange;
    if (next < portStart)
        next = portStart;
    portNext = next;
    return true;
}

// Makes the transport if needed and binds it for a client. The ports passed in are tried first, so
// a repeated setup can keep them; on success they are overwritten with those really bound. False
// when no pair could be bound.
bool TaroRtpMedia::openTransport(const QHostAddress &client, int clientRtpPort, int clientRtcpPort,
    int *localRtp, int *localRtcp, std::unique_ptr<TaroRtpTransport> &transport)
{
    portAttempts = 0;
    if (!transport)
        transport.reset(new TaroRtpTransport);
    // Without a client the transport is a placeholder that sends nothing.
    if (client.isNull())
        return true;

    bool bound = false;
    // A pair that can't be bound is forgotten, so the attempts below don't start from it.
    if (*localRtp != 0 && *localRtcp != 0) {
        ++portAttempts;
        bound = transport->bind(*localRtp, *localRtcp, client);
        if (!bound)
            *localRtp = *localRtcp = 0;
    }
    if (!bound) {
        // A range of 0 means no range: one attempt with the ports as they stand, zeros after a
        // failure above. A negative range allows no port at all.
        if (portRange == 0) {
            ++portAttempts;
            bound = transport->bind(*localRtp, *localRtcp, client);
        } else if (portRange < 0) {
            return false;
        } else {
            // One try for each pair of the range. portNext moves on after a failed bind too, so
            // the next call starts behind the pair tried last.
            for (int i = 0; i < portRange / 2 && !bound; ++i) {
                // Wraps when the pair no longer fits: with ports 5000 to 5005, 5004 still passes
                // (5005 < 5006) and 5006 goes back to 5000.
                if (portNext + 1 >= portStart + portRange)
                    portNext = portStart;
                const int rtp = portNext;
                portNext += 2;
                ++portAttempts;
                bound = transport->bind(rtp, rtp + 1, client);
            }
        }
    }
    if (!bound)
        return false;
    transport->setDestination(client, clientRtpPort, clientRtcpPort);
    *localRtp = transport->localRtpPort();
    *localRtcp = transport->localRtcpPort();
    return *localRtp != 0 && *localRtcp != 0;
}

// Each piece of the option string ends with a space, so that the next can be appended as it is.
// The global header puts the parameter sets into the extradata, where the session description
// takes them from.
QString TaroRtpMedia::videoOptions(const TaroMediaSettings &settings)
{
    QString options;
    int bufferSize;
    if (settings.videoBitRate > 4999999) {
        options = QStringLiteral(
            "-flags global_header -profile high -level 41 -preset faster -tune fastdecode ");
        bufferSize = 20000000;
    } else {
        options = QStringLiteral("-flags global_header -profile baseline -level 30 -preset "
                                 "faster -tune fastdecode -refs 1 -mixed-refs 0 -intra-refresh 1 ");
        bufferSize = 1000000;
    }
    qint64 maxRate;
    if (settings.videoCrf) {
        // Falls by one for each 56000 bit/s, rounded to the nearest and kept within 19 to 24:
        // 380000 bit/s gives 1176000 / 56000 = 21, with a ceiling of 28; from 492000 on it is 19.
        const int crf
            = qBound(19, int(std::floor((1556000.0 - settings.videoBitRate) / 56000.0 + 0.5)), 24);
        options += QStringLiteral("-crf %1 -crf_max %2 ").arg(crf).arg(crf + 7);
        maxRate = settings.videoBitRate;
    } else {
        // Half as much again as the target: 2000000 gives 3000000. Widened before multiplying, so
        // the product can't overflow an int.
        maxRate = qint64(settings.videoBitRate) * 3 / 2;
    }
    // A key frame at the latest after five seconds or 250 pictures: 23.976 pictures/s give 119 and
    // a minimum distance of 23, 60 give 250 instead of 300.
    options += QStringLiteral("-g %1 -keyint_min %2 -bufsize %3 -maxrate %4 ")
                   .arg(qMin(250, int(std::trunc(settings.frameRate * 5))))
                   .arg(int(std::trunc(settings.frameRate)))
                   .arg(bufferSize)
                   .arg(maxRate);
    return options + lookAheadOption(settings);
}

// Opens the output and gives muxer and transport the same SSRC and first sequence number. An
// output already open returns early, so a running stream's identifiers don't change. Any other
// route that opens the output first would skip this step.
bool TaroRtpMedia::openOutput(TaroAvOutput *output, TaroRtpTransport *transport, int payloadType)
{
    if (output->state() >= TaroAvOutput::Opened)
        return true;
    if (!output->open() || !transport)
        return false;
    AVFormatContext *context = output->formatContext();
    if (!context || !context->priv_data)
        return false;
    // Each audio frame leaves in a datagram of its own instead of waiting for company.
    context->max_delay = 0;
    // The context frees its url with av_free, so it has to come from av_strdup.
    if (!context->url)
        context->url = av_strdup("");
    // Identifiers a peer on the path must not guess (RFC 3550, 8 and 5.1).
    QRandomGenerator *random = QRandomGenerator::system();
    // Zero is drawn again because the muxer takes it as unset and would choose an SSRC the
    // transport doesn't know.
    quint32 ssrc = 0;
    while (ssrc == 0)
        ssrc = random->generate();
    // Low enough that the sequence does not wrap at once.
    const quint16 sequence = quint16(random->generate() & 0x0fff);
    const quint32 base = random->generate();
    // The muxer's option is a signed int: an SSRC from 2^31 up is passed as the negative number
    // with the same bits. skip_rtcp keeps the muxer from sending reports of its own.
    if (av_opt_set_int(context->priv_data, "payload_type", payloadType, 0) < 0
        || av_opt_set_int(context->priv_data, "ssrc", qint32(ssrc), 0) < 0
        || av_opt_set_int(context->priv_data, "seq", sequence, 0) < 0
        || av_opt_set(context->priv_data, "rtpflags", "skip_rtcp", 0) < 0)
        return false;
    transport->startStream(ssrc, sequence, base);
    // Kept for rtpInfo, which refuses to answer while the rate is 0.
    const int clockRate = rtpClock(context).den;
    if (output == videoOutput.get())
        videoClockRate = clockRate;
    else if (output == audioOutput.get())
        audioClockRate = clockRate;
    return true;
}

// Under mediaMutex. False when the file has no video. An open output is kept as long as it copies
// or encodes as the settings now ask; otherwise a new one is made on the same transport.
bool TaroRtpMedia::setupVideo()
{
    if (!input->open())
        return false;
    const TaroVideoCodec *codec = input->videoCodec();
    if (!codec)
        return false;
    if (videoOutput && videoOutput->state() >= TaroAvOutput::Opened
        && videoOutput->isVideoCopied() == settings.copyVideo)
        return true;
    // A placeholder transport, so that the stream can be described before the client has named its
    // ports; openTransport binds the same object later.
    if (!videoTransport
        && !openTransport(
            QHostAddress(), 0, 0, &videoLocalRtpPort, &videoLocalRtcpPort, videoTransport))
        return false;
    // Threads that ran on the old output end before it goes.
    if (videoOutput && (decoder || encoder || packetizer))
        wait();
    videoOutput.reset(
        new TaroAvOutput(videoTransport.get(), QString::fromLatin1(kOutputFormat), false));
    // No audio in this output: sdpMediaSection accepts only a context with exactly one stream.
    videoOutput->setAudioStreamFrom(nullptr, false);
    if (settings.copyVideo) {
        videoOutput->setVideoStreamFrom(codec, true);
    } else {
        videoOutput->setVideoStream(QStringLiteral("h264"), settings.width, settings.height,
            settings.frameRate, codec->copyTimeBase(), settings.sampleAspectRatio,
            settings.videoBitRate);
        videoOutput->setVideoOptions(videoOptions(settings));
        videoOutput->setThreadCount(settings.maxThreads);
    }
    return openOutput(videoOutput.get(), videoTransport.get(), kVideoPayloadType);
}

// The audio counterpart of setupVideo, with the same rule for keeping an open output. Encoded
// audio is AAC with a global header, whose configuration the session description needs.
bool TaroRtpMedia::setupAudio()
{
    if (!input->open())
        return false;
    const TaroAudioCodec *codec = input->audioCodec();
    if (!codec)
        return false;
    if (audioOutput && audioOutput->state() >= TaroAvOutput::Opened
        && audioOutput->isAudioCopied() == settings.copyAudio)
        return true;
    if (!audioTransport
        && !openTransport(
            QHostAddress(), 0, 0, &audioLocalRtpPort, &audioLocalRtcpPort, audioTransport))
        return false;
    // Threads using the old output end before the reset below destroys it; this stops the video as
    // well, as both share the threads.
    if (audioOutput && (decoder || encoder || packetizer))
        wait();
    audioOutput.reset(
        new TaroAvOutput(audioTransport.get(), QString::fromLatin1(kOutputFormat), false));
    audioOutput->setVideoStreamFrom(nullptr, false);
    if (settings.copyAudio) {
        audioOutput->setAudioStreamFrom(codec, true);
    } else {
        audioOutput->setAudioStream(QStringLiteral("aac"), settings.channels, settings.sampleRate,
            codec->timeBase(), settings.audioBitRate, qint64(settings.channelLayout));
        audioOutput->setAudioValue(QStringLiteral("vbr"), QVariant(bool(settings.audioVbr)));
        audioOutput->setAudioOptions(QStringLiteral("-flags global_header "));
    }
    return openOutput(audioOutput.get(), audioTransport.get(), kAudioPayloadType);
}

bool TaroRtpMedia::setupVideoTransport(
    const QHostAddress &client, int clientRtpPort, int clientRtcpPort)
{
    QMutexLocker locker(&mediaMutex);
    // The transport is bound before the output is set up, since setupVideo would otherwise make a
    // placeholder first.
    if (!openTransport(client, clientRtpPort, clientRtcpPort, &videoLocalRtpPort,
            &videoLocalRtcpPort, videoTransport)
        || !setupVideo())
        return false;
    // The client is noted only once all succeeded. A null address leaves an earlier client in
    // place.
    if (!client.isNull()) {
        videoClientAddress = client;
        videoClientRtpPort = clientRtpPort;
        videoClientRtcpPort = clientRtcpPort;
    }
    return true;
}

bool TaroRtpMedia::setupAudioTransport(
    const QHostAddress &client, int clientRtpPort, int clientRtcpPort)
{
    QMutexLocker locker(&mediaMutex);
    if (!openTransport(client, clientRtpPort, clientRtcpPort, &audioLocalRtpPort,
            &audioLocalRtcpPort, audioTransport)
        || !setupAudio())
        return false;
    if (!client.isNull()) {
        audioClientAddress = client;
        audioClientRtpPort = clientRtpPort;
        audioClientRtcpPort = clientRtcpPort;
    }
    return true;
}

// The video's client if one is known, else the audio's; null before either transport was set up
// for a client.
QHostAddress TaroRtpMedia::clientAddress()
{
    QMutexLocker locker(&mediaMutex);
    return !videoClientAddress.isNull() ? videoClientAddress : audioClientAddress;
}

// Each target may be null when the caller doesn't want that port. On false none of them is
// written.
bool TaroRtpMedia::ports(TaroAvOutput *output, int localRtp, int localRtcp, int clientRtp,
    int clientRtcp, int *outLocalRtp, int *outLocalRtcp, int *outClientRtp, int *outClientRtcp)
{
    if (!output || !output->open())
        return false;
    if (outLocalRtp)
        *outLocalRtp = localRtp;
    if (outLocalRtcp)
        *outLocalRtcp = localRtcp;
    if (outClientRtp)
        *outClientRtp = clientRtp;
    if (outClientRtcp)
        *outClientRtcp = clientRtcp;
    return true;
}

bool TaroRtpMedia::videoPorts(int *localRtp, int *localRtcp, int *clientRtp, int *clientRtcp)
{
    QMutexLocker locker(&mediaMutex);
    // Must come before ports(), which opens a closed output itself but without its payload type,
    // SSRC and sequence number.
    if (videoOutput && !openOutput(videoOutput.get(), videoTransport.get(), kVideoPayloadType))
        return false;
    return ports(videoOutput.get(), videoLocalRtpPort, videoLocalRtcpPort, videoClientRtpPort,
        videoClientRtcpPort, localRtp, localRtcp, clientRtp, clientRtcp);
}

bool TaroRtpMedia::audioPorts(int *localRtp, int *localRtcp, int *clientRtp, int *clientRtcp)
{
    QMutexLocker locker(&mediaMutex);
    if (audioOutput && !openOutput(audioOutput.get(), audioTransport.get(), kAudioPayloadType))
        return false;
    return ports(audioOutput.get(), audioLocalRtpPort, audioLocalRtcpPort, audioClientRtpPort,
        audioClientRtcpPort, localRtp, localRtcp, clientRtp, clientRtcp);
}

// What a client needs to place the first packet: its sequence number and timestamp. At 90 kHz a
// time of 2000000 microseconds adds 180000 to the base; the 32-bit sum wraps, as RTP timestamps
// do.
bool TaroRtpMedia::rtpInfo(
    TaroRtpTransport *transport, int clockRate, qint64 time, int *sequence, uint *rtpTime)
{
    if (!transport || clockRate <= 0)
        return false;
    if (sequence)
        *sequence = transport->nextSequence();
    // Datagrams still held back from before the PLAY leave first: the stream resumes with
    // the first of them, and its timestamp.
    quint32 held = 0;
    if (rtpTime && transport->firstHeldStamp(&held))
        *rtpTime = held;
    else if (rtpTime)
        *rtpTime = transport->baseTimestamp()
            + quint32(av_rescale_q(time, kMicro, AVRational { 1, clockRate }));
    return true;
}

bool TaroRtpMedia::videoRtpInfo(int *sequence, uint *rtpTime)
{
    QMutexLocker locker(&mediaMutex);
    // The next packet's time comes from the packetizer, so there is an answer only once a pipeline
    // has been started.
    if (!videoOutput || !packetizer)
        return false;
    return rtpInfo(
        videoTransport.get(), videoClockRate, packetizer->nextPacketTime(), sequence, rtpTime);
}

bool TaroRtpMedia::audioRtpInfo(int *sequence, uint *rtpTime)
{
    QMutexLocker locker(&mediaMutex);
    if (!audioOutput || !packetizer)
        return false;
    return rtpInfo(
        audioTransport.get(), audioClockRate, packetizer->nextPacketTime(), sequence, rtpTime);
}

// ---------------------------------------------------------------------------------------------
// Session description

QByteArray TaroRtpMedia::sdpMediaSection(AVFormatContext *context, AVStream *stream, int index)
{
    // The writer below describes a whole context, so one with a second stream would yield two
    // media sections.
    if (!context || !stream || context->nb_streams != 1 || context->streams[0] != stream)
        return QByteArray();
    QByteArray buffer(kSdpBufferSize, '\0');
    AVFormatContext *contexts[] = { context };
    // The one-stream writer numbers its stream 0; the payload type comes from the muxer.
    Q_UNUSED(index);
    if (av_sdp_create(contexts, 1, buffer.data(), buffer.size()) < 0)
        return QByteArray();
    // Built from the C string, which cuts the buffer at its first zero byte.
    QByteArray text(buffer.constData());
    const int media = text.indexOf("m=");
    if (media < 0)
        return QByteArray();
    // Drops the session lines ahead of the media section.
    text = text.mid(media);
    // Both sections would carry this same line, each coming from a one-stream context.
    text.replace("a=control:streamid=0\r\n", "");
    text.replace("; ", ";");
    return text;
}

QByteArray TaroRtpMedia::videoSdp()
{
    QMutexLocker locker(&mediaMutex);
    // Opens the encoder where needed, since the section is written from the opened stream's
    // parameters. Empty when there is no video or it can't be opened.
    if (!setupVideo())
        return QByteArray();
    AVFormatContext *context = videoOutput->formatContext();
    AVStream *stream = streamOfKind(context, AVMEDIA_TYPE_VIDEO);
    if (!stream)
        return QByteArray();
    QByteArray section = sdpMediaSection(context, stream, 0);
    // Adds the picture size as width-height, for example 1280-720, taken from the output and so
    // the size that is sent.
    if (!section.isEmpty() && videoOutput->videoCodec()) {
        section += "a=framesize:" + QByteArray::number(kVideoPayloadType) + ' '
            + QByteArray::number(videoOutput->videoCodec()->width()) + '-'
            + QByteArray::number(videoOutput->videoCodec()->height()) + "\r\n";
    }
    return section;
}

QByteArray TaroRtpMedia::audioSdp()
{
    QMutexLocker locker(&mediaMutex);
    if (!setupAudio())
        return QByteArray();
    AVFormatContext *context = audioOutput->formatContext();
    AVStream *stream = streamOfKind(context, AVMEDIA_TYPE_AUDIO);
    if (!stream)
        return QByteArray();
    QByteArray section = sdpMediaSection(context, stream, 1);
    // Encoding names don't depend on case in a session description, so this changes the spelling
    // only.
    section.replace("MPEG4-GENERIC", "mpeg4-generic");
    return section;
}
