#ifndef TAROSUBTITLEASS_H
#define TAROSUBTITLEASS_H

#include "subtitle/tarosubtitleformat.h"

#include <QImage>
#include <QList>

#include <cstdarg>

struct ass_library;
struct ass_renderer;
struct ass_track;
struct ass_image;

// SSA/ASS scripts, a sidecar file or an embedded stream, laid out and drawn by libass. The
// script stays inside libass; render answers the images of one instant as image items on the
// output canvas.
class TaroSubtitleASS : public TaroSubtitleFormat
{
public:
    static const char kName[];

    explicit TaroSubtitleASS(TaroSubtitleTrack *track);
    ~TaroSubtitleASS() override;

    QString name() const override;
    bool usesVideoCanvas() const override;
    // Reads everything left in the reader as the script; false when libass refuses it.
    bool readHeader(TaroSubtitleLineReader &reader) override;
    // Registers a TrueType font of the media container under its file name (memory only).
    void addAttachment(
        const QByteArray &data, const QString &mimeType, const QString &fileName) override;
    // Feeds whole "Dialogue:" lines left in the reader; always a null item.
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
    // Feeds one event of a stream ("ReadOrder,Layer,Style,...,Text", no times of its own) with
    // its start and duration in milliseconds; false without a script or data.
    bool readEvent(TaroSubtitleLineReader &reader, qint64 startMs, qint64 durationMs);
    bool rendersImages() const override;
    QList<TaroSubtitleItem> render(double time) override;
    void flush() override;

    // Makes and sets up the renderer once, with the track's canvas at that moment.
    bool initRenderer();
    int eventCount() const;
    const ass_track *script() const { return m_script; }
    // The names under which container fonts were handed to libass, in order.
    QStringList attachedFonts() const { return m_attachedFonts; }

    static QList<QImage> imagesFromFrame(const ass_image *frame);

private:
    Q_DISABLE_COPY(TaroSubtitleASS)

    void adjustDefaultStyle();

    ass_library *m_library = nullptr; // owned
    ass_renderer *m_renderer = nullptr; // owned
    ass_track *m_script = nullptr; // owned
    int m_nextImageIndex = 0;
    QList<QImage> m_frameImages; // libass's last changed frame, converted
    QStringList m_attachedFonts;
};

// <b>, <i>, <s>, <u> and their closing tags become ASS override tags; other tags stay.
QByteArray htmlTagsToAssTags(const QByteArray &text);

// libass's messages: only fatal ones reach the log, under "av-ass".
void assMessageCallback(int level, const char *format, va_list arguments, void *data);

#endif // TAROSUBTITLEASS_H
