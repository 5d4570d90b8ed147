/*
 * Gives the neutral answers that hold until a format overrides them: geometry on the source video,
 * no languages, attachments ignored and no images of its own.
 */
#include "subtitle/tarosubtitleformat.h"

TaroSubtitleFormat::TaroSubtitleFormat(TaroSubtitleTrack *track)
    : m_track(track)
{
}

TaroSubtitleFormat::~TaroSubtitleFormat() = default;

bool TaroSubtitleFormat::usesVideoCanvas() const
{
    return true;
}

QStringList TaroSubtitleFormat::languages() const
{
    return QStringList();
}

void TaroSubtitleFormat::selectLanguage(const QString &) { }

bool TaroSubtitleFormat::readHeader(TaroSubtitleLineReader &)
{
    // Takes no line, so the first entry is still in the reader for readItem.
    return true;
}

void TaroSubtitleFormat::addAttachment(const QByteArray &, const QString &, const QString &) { }

bool TaroSubtitleFormat::rendersImages() const
{
    return false;
}

QList<TaroSubtitleItem> TaroSubtitleFormat::render(double)
{
    return QList<TaroSubtitleItem>();
}

void TaroSubtitleFormat::flush() { }
