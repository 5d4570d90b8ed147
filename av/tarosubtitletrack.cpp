/*
 * Gives the subtitle track interface defaults that do nothing: settings and items are dropped and
 * requests with a result answer false, so a subclass overrides only what it handles.
 */
#include "av/tarosubtitletrack.h"

TaroAvSubtitleTrack::~TaroAvSubtitleTrack() = default;

void TaroAvSubtitleTrack::setEncoding(const QString &) { }

void TaroAvSubtitleTrack::setLanguage(const QString &) { }

void TaroAvSubtitleTrack::setVideoGeometry(int, int, double, double) { }

bool TaroAvSubtitleTrack::setFormat(const QString &)
{
    return false;
}

bool TaroAvSubtitleTrack::addAttachment(const QByteArray &, const QString &, const QString &)
{
    return false;
}

bool TaroAvSubtitleTrack::loadHeader(const QByteArray &)
{
    return false;
}

void TaroAvSubtitleTrack::addDecoded(const AVSubtitle *, const TaroAvCodec *) { }

void TaroAvSubtitleTrack::addText(double, double, const QByteArray &) { }
