#ifndef TAROSUBTITLEFORMAT_H
#define TAROSUBTITLEFORMAT_H

#include "subtitle/tarosubtitleitem.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class TaroSubtitleLineReader;
class TaroSubtitleTrack;

// One subtitle format: reads a header and then entry after entry from the track's line reader.
// Runs on whichever thread drives its track, never on two at once.
class TaroSubtitleFormat
{
public:
    explicit TaroSubtitleFormat(TaroSubtitleTrack *track);
    virtual ~TaroSubtitleFormat();

    virtual QString name() const = 0;
    // True when item geometry refers to the source video rather than the output picture.
    virtual bool usesVideoCanvas() const;
    // The languages the loaded file offers.
    virtual QStringList languages() const;
    // Chooses whose entries readItem returns.
    virtual void selectLanguage(const QString &language);
    // False when the data is not of this format.
    virtual bool readHeader(TaroSubtitleLineReader &reader);
    // A font or other attachment of the media container.
    virtual void addAttachment(
        const QByteArray &data, const QString &mimeType, const QString &fileName);
    // False when there are no more entries; true with a null item when one was skipped.
    virtual bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) = 0;
    // True when the format keeps its entries and draws them itself (render).
    virtual bool rendersImages() const;
    virtual QList<TaroSubtitleItem> render(double time);
    // Drops what the format buffers.
    virtual void flush();

protected:
    TaroSubtitleTrack *track() const { return m_track; }

private:
    Q_DISABLE_COPY(TaroSubtitleFormat)

    TaroSubtitleTrack *m_track; // owns this format
};

#endif // TAROSUBTITLEFORMAT_H
