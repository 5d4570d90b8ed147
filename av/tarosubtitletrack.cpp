#include "av/tarosubtitletrack.h"

TaroSubtitleTrack::~TaroSubtitleTrack() = default;

void TaroSubtitleTrack::setEncoding(const QString &) { }

void TaroSubtitleTrack::setLanguage(const QString &) { }

void TaroSubtitleTrack::setVideoGeometry(int, int, double, double) { }

bool TaroSubtitleTrack::setFormat(const QString &)
{
    return false;
}

bool TaroSubtitleTrack::addAttachment(const QByteArray &, const QString &, const QString &)
{
    return false;
}

bool TaroSubtitleTrack::loadHeader(const QByteArray &)
{
    return false;
}

void TaroSubtitleTrack::addDecoded(const AVSubtitle *, const TaroAvCodec *) { }

void TaroSubtitleTrack::addText(double, double, const QByteArray &) { }
