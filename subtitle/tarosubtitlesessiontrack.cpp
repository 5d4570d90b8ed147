/*
 * Stores the style and geometry a media session gives its subtitle track. The setters copy their
 * arguments as given, with no range check and no lock, and the video and canvas geometry are kept
 * apart, each with its own pixel aspect.
 */
#include "subtitle/tarosubtitlesessiontrack.h"

// No setter changes the language, so it stays "*"; the encoding starts as "*" too, until
// setEncoding replaces it.
TaroSubtitleSessionTrack::TaroSubtitleSessionTrack()
    : m_language(QStringLiteral("*"))
    , m_encoding(QStringLiteral("*"))
    , m_fontFamily(QStringLiteral("Arial"))
    , m_fontScale(1.0)
{
}

TaroSubtitleSessionTrack::~TaroSubtitleSessionTrack() = default;

void TaroSubtitleSessionTrack::clear() { }

void TaroSubtitleSessionTrack::flush() { }

bool TaroSubtitleSessionTrack::loadSidecar(const QString &, const QStringList &)
{
    return false;
}

void TaroSubtitleSessionTrack::setFont(const QString &family, double scale, bool uniform)
{
    m_fontFamily = family;
    m_fontScale = scale;
    m_uniform = uniform;
}

void TaroSubtitleSessionTrack::setEncoding(const QString &encoding)
{
    m_encoding = encoding;
}

void TaroSubtitleSessionTrack::setScreenSize(int width, int height)
{
    m_screenWidth = width;
    m_screenHeight = height;
}

void TaroSubtitleSessionTrack::setVideoGeometry(
    int width, int height, double frameRate, double pixelAspect)
{
    m_videoWidth = width;
    m_videoHeight = height;
    m_frameRate = frameRate;
    m_videoAspect = pixelAspect;
}

void TaroSubtitleSessionTrack::setCanvasGeometry(int width, int height, double pixelAspect)
{
    m_canvasWidth = width;
    m_canvasHeight = height;
    m_canvasAspect = pixelAspect;
}
