#ifndef TAROSUBTITLESESSIONTRACK_H
#define TAROSUBTITLESESSIONTRACK_H

#include "av/tarosubtitletrack.h"

#include <QStringList>

// The subtitle track of one media session: the style and geometry the session gives it on top
// of what the media input feeds. No subtitle format is read yet, so it never holds items and
// the overlay leaves pictures alone.
class TaroSubtitleSessionTrack : public TaroSubtitleTrack
{
public:
    TaroSubtitleSessionTrack();
    ~TaroSubtitleSessionTrack() override;

    void clear();
    void flush();
    // True when a subtitle file beside the media file was loaded; a first entry "!" means none.
    bool loadSidecar(const QString &mediaFile, const QStringList &languages);
    void setFont(const QString &family, double scale, bool uniform);
    void setEncoding(const QString &encoding) override;
    void setScreenSize(int width, int height);
    void setVideoGeometry(int width, int height, double frameRate, double pixelAspect) override;
    void setCanvasGeometry(int width, int height, double pixelAspect);

    QString language() const { return m_language; }
    QString encoding() const { return m_encoding; }
    QString fontFamily() const { return m_fontFamily; }
    double fontScale() const { return m_fontScale; }
    bool isUniform() const { return m_uniform; }
    int screenWidth() const { return m_screenWidth; }
    int screenHeight() const { return m_screenHeight; }
    int canvasWidth() const { return m_canvasWidth; }
    int canvasHeight() const { return m_canvasHeight; }
    double canvasAspect() const { return m_canvasAspect; }

private:
    Q_DISABLE_COPY(TaroSubtitleSessionTrack)

    QString m_language;
    QString m_encoding;
    QString m_fontFamily;
    double m_fontScale;
    bool m_uniform = false;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    int m_videoWidth = 0;
    int m_videoHeight = 0;
    double m_frameRate = 0.0;
    double m_videoAspect = 1.0;
    int m_canvasWidth = 0;
    int m_canvasHeight = 0;
    double m_canvasAspect = 1.0;
};

#endif // TAROSUBTITLESESSIONTRACK_H
