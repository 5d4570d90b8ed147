#ifndef TAROAVOUTPUTGROUP_H
#define TAROAVOUTPUTGROUP_H

#include "av/taroavoutput.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QBuffer;

// Several outputs of one muxer format, each writing into its own in-memory buffer, configured one
// after the other and fed the same input; the bandwidth variants of one stream. No lock: one
// thread at a time, or, while it runs, one thread per output driving only its own output.
class TaroAvOutputGroup
{
public:
    explicit TaroAvOutputGroup(const QString &formatName);
    ~TaroAvOutputGroup();

    void addOutput(int id);
    QList<int> ids() const { return m_ids; }
    QList<TaroAvOutput *> outputs() const { return m_outputs; }
    int count() const { return m_outputs.size(); }

    // Setters of the last added output; nothing happens on an empty group.
    void setVideoStream(const QString &codec, int width, int height, double frameRate,
        const TaroRational &timeBase, const TaroRational &aspect, int bitRate);
    void setVideoStreamFrom(const TaroVideoCodec *codec, bool copy);
    void setVideoOptions(const QString &options);
    void setThreadCount(int n);
    void setAudioStream(const QString &codec, int channels, int sampleRate,
        const TaroRational &timeBase, int bitRate, qint64 channelLayout);
    void setAudioStreamFrom(const TaroAudioCodec *codec, bool copy);
    void setAudioValue(const QString &key, const QVariant &value);

    bool open();
    void setDriver(TaroAvOutput::Driver *driver);
    bool encodeVideo(const TaroAvPicture &picture, double time, int keyFrame);
    bool encodeAudio(const TaroAvSamples &samples);
    bool writePacket(const TaroAvPacket &packet, double time);
    // Each output's bytes since the last call, in the order of the outputs.
    QList<QByteArray> takeBuffers();
    // One output's bytes since the last take; only the thread that drives that output calls it.
    QByteArray takeBuffer(int index);
    // Makes room for `bytes` in one output's empty buffer, so its next piece is written without
    // growing it by copies; only the thread that drives that output calls it.
    void reserveBuffer(int index, qint64 bytes);
    void finish();
    void clear();

private:
    Q_DISABLE_COPY(TaroAvOutputGroup)

    QString m_formatName;
    QList<int> m_ids;
    QList<TaroAvOutput *> m_outputs; // owned
    QList<QBuffer *> m_buffers; // owned
};

#endif // TAROAVOUTPUTGROUP_H
