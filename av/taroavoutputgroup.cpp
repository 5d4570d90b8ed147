/*
 * Builds a set of outputs one at a time, then passes the same input to each of them in the order
 * they were added. Settings go to the last added output, so addOutput comes first, then its
 * setters, then open and the input. The id, buffer and output lists grow together, so one index
 * means the same variant in all three. Muxed bytes gather in the buffers until a take empties
 * them.
 */
#include "av/taroavoutputgroup.h"

#include "av/taroqiodevice.h"

#include <QBuffer>

TaroAvOutputGroup::TaroAvOutputGroup(const QString &formatName)
    : m_formatName(formatName)
{
}

TaroAvOutputGroup::~TaroAvOutputGroup()
{
    clear();
}

void TaroAvOutputGroup::addOutput(int id)
{
    m_ids << id;
    auto *buffer = new QBuffer;
    m_buffers << buffer;
    // The output owns the device wrapped around the buffer (last argument); the buffer itself
    // stays with the group, which reads and deletes it.
    m_outputs << new TaroAvOutput(
        TaroQIODevice::forDevice(buffer, false, nullptr), m_formatName, true);
}

void TaroAvOutputGroup::setVideoStream(const QString &codec, int width, int height,
    double frameRate, const TaroRational &timeBase, const TaroRational &aspect, int bitRate)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setVideoStream(
            codec, width, height, frameRate, timeBase, aspect, bitRate);
}

void TaroAvOutputGroup::setVideoStreamFrom(const TaroVideoCodec *codec, bool copy)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setVideoStreamFrom(codec, copy);
}

void TaroAvOutputGroup::setVideoOptions(const QString &options)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setVideoOptions(options);
}

void TaroAvOutputGroup::setThreadCount(int n)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setThreadCount(n);
}

void TaroAvOutputGroup::setAudioStream(const QString &codec, int channels, int sampleRate,
    const TaroRational &timeBase, int bitRate, qint64 channelLayout)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setAudioStream(
            codec, channels, sampleRate, timeBase, bitRate, channelLayout);
}

void TaroAvOutputGroup::setAudioStreamFrom(const TaroAudioCodec *codec, bool copy)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setAudioStreamFrom(codec, copy);
}

void TaroAvOutputGroup::setAudioValue(const QString &key, const QVariant &value)
{
    if (!m_outputs.isEmpty())
        m_outputs.last()->setAudioValue(key, value);
}

// Stops at the first failure and leaves the outputs before it open until finish or clear. An empty
// group succeeds.
bool TaroAvOutputGroup::open()
{
    for (TaroAvOutput *output : qAsConst(m_outputs)) {
        if (!output->open())
            return false;
    }
    return true;
}

// Reaches only the outputs added so far, and all of them share the one driver.
void TaroAvOutputGroup::setDriver(TaroAvOutput::Driver *driver)
{
    for (TaroAvOutput *output : qAsConst(m_outputs))
        output->setDriver(driver);
}

// After a failure the outputs before the failed one have taken the picture and those behind it
// have not, so the variants no longer match.
bool TaroAvOutputGroup::encodeVideo(const TaroAvPicture &picture, double time, int keyFrame)
{
    for (TaroAvOutput *output : qAsConst(m_outputs)) {
        if (!output->encodeVideo(picture, time, keyFrame))
            return false;
    }
    return true;
}

bool TaroAvOutputGroup::encodeAudio(const TaroAvSamples &samples)
{
    for (TaroAvOutput *output : qAsConst(m_outputs)) {
        if (!output->encodeAudio(samples))
            return false;
    }
    return true;
}

bool TaroAvOutputGroup::writePacket(const TaroAvPacket &packet, double time)
{
    for (TaroAvOutput *output : qAsConst(m_outputs)) {
        if (!output->writePacket(packet, time))
            return false;
    }
    return true;
}

QList<QByteArray> TaroAvOutputGroup::takeBuffers()
{
    QList<QByteArray> result;
    for (int i = 0; i < m_outputs.size(); ++i)
        result << takeBuffer(i);
    return result;
}

QByteArray TaroAvOutputGroup::takeBuffer(int index)
{
    if (index < 0 || index >= m_outputs.size())
        return QByteArray();
    m_outputs.at(index)->flush();
    QBuffer *buffer = m_buffers.at(index);
    buffer->close();
    // This copy shares the data, so clearing the buffer leaves it intact; reopening with Truncate
    // then puts the next write at position 0.
    const QByteArray bytes = buffer->data();
    buffer->buffer().clear();
    buffer->open(QIODevice::ReadWrite | QIODevice::Truncate);
    return bytes;
}

void TaroAvOutputGroup::reserveBuffer(int index, qint64 bytes)
{
    // Beyond this a piece grows as it comes: an estimate gone wrong must not take much memory.
    const qint64 kMaxReserve = 64 * 1024 * 1024;
    if (index < 0 || index >= m_buffers.size() || bytes <= 0)
        return;
    QByteArray &buffer = m_buffers.at(index)->buffer();
    // A take drops the reserved room, so each piece needs its own call. A request for 200 MiB is
    // cut to 64 MiB, which also fits the int.
    if (buffer.isEmpty())
        buffer.reserve(int(qMin(bytes, kMaxReserve)));
}

void TaroAvOutputGroup::finish()
{
    for (int i = 0; i < m_outputs.size(); ++i) {
        m_outputs.at(i)->close();
        m_buffers.at(i)->buffer().clear();
    }
}

void TaroAvOutputGroup::clear()
{
    // Outputs go first, because their devices refer to the buffers.
    qDeleteAll(m_outputs);
    qDeleteAll(m_buffers);
    m_outputs.clear();
    m_buffers.clear();
    m_ids.clear();
}
