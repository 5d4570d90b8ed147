#ifndef TAROAVSUBTITLETRACK_H
#define TAROAVSUBTITLETRACK_H

#include <QByteArray>
#include <QString>

struct AVSubtitle;
class TaroAvCodec;

// What the media input hands to a media session's subtitle track: its settings, the format of an
// embedded stream with its fonts and header, and the decoded or raw subtitle items. The media
// input only calls these operations; the track (TaroSubtitleTrack) decides what to keep.
class TaroAvSubtitleTrack
{
public:
    virtual ~TaroAvSubtitleTrack();

    virtual void setEncoding(const QString &encoding);
    virtual void setLanguage(const QString &language);
    virtual void setVideoGeometry(int width, int height, double frameRate, double pixelAspect);
    // True when a format of that name was made; an empty or unknown name leaves none.
    virtual bool setFormat(const QString &name);
    virtual bool addAttachment(
        const QByteArray &data, const QString &mimeType, const QString &fileName);
    virtual bool loadHeader(const QByteArray &header);
    // The caller keeps and frees the subtitle; pts is in microseconds from the container start.
    virtual void addDecoded(const AVSubtitle *subtitle, const TaroAvCodec *codec);
    // Start and duration in seconds (NaN when unknown); the bytes are only read during the call.
    virtual void addText(double start, double duration, const QByteArray &text);
};

#endif // TAROAVSUBTITLETRACK_H
