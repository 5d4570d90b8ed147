#ifndef TAROSUBTITLEASS_H
#define TAROSUBTITLEASS_H

#include "subtitle/tarosubtitleformat.h"

#include <QImage>
#include <QList>
#include <QVector>

#include <cstdarg>
#include <functional>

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

    // Images past `pixelLimit` pixels together (when not negative) are left out and counted in
    // `left`.
    static QList<QImage> imagesFromFrame(
        const ass_image *frame, qint64 pixelLimit = -1, int *left = nullptr);

private:
    Q_DISABLE_COPY(TaroSubtitleASS)

    void adjustDefaultStyle();
    // Play resolution, glyph scales, sizes and borders of the script's styles into ranges a
    // frame can hold: libass would draw whatever a script asks, at any memory.
    void clampScript();
    // The same for the override tags of the events from `first` on.
    void clampEvents(int first);
    // Drops the events from `first` on whose drawings are past the bounds of the script's play
    // resolution (assDrawingFault).
    void dropOversizedDrawings(int first);
    // Drops what of the events shown at ms is past kAssMomentLimit (each counting at least
    // kAssMomentEventBytes), kAssMomentGlyphs (assGlyphCost) or kAssMomentScreens, before
    // libass lays it out.
    void boundMoment(long long ms);
    // Frees the events of these indices (ascending) and closes the gaps.
    void removeEvents(const QVector<int> &indices);
    // The script text libass may read, cut as boundedAssScript cuts it, told once.
    QByteArray boundScript(const QByteArray &bytes);
    void tellOnce(bool &told, const QString &message);
    QString sourceName() const;

    ass_library *m_library = nullptr; // owned
    ass_renderer *m_renderer = nullptr; // owned
    ass_track *m_script = nullptr; // owned
    int m_nextImageIndex = 0;
    QList<QImage> m_frameImages; // libass's last changed frame, converted
    QStringList m_attachedFonts;
    bool m_eventsClampTold = false; // the log heard of clamped override tags once
    qint64 m_scriptBytes = 0; // what libass was given since the script or the last flush
    qint64 m_headerBytes = 0; // of which the header (with a file's events)
    bool m_longEventTold = false;
    bool m_scriptCutTold = false;
    bool m_drawingTold = false;
    bool m_momentTold = false;
    bool m_pixelsTold = false;
    bool m_ownFonts = false; // the script embeds fonts of its own
    // The times between which the events last looked at by boundMoment stay shown; empty when
    // events came or went since.
    long long m_steadyFrom = 0;
    long long m_steadyUntil = 0;
};

// <b>, <i>, <s>, <u> and their closing tags become ASS override tags; other tags stay.
QByteArray htmlTagsToAssTags(const QByteArray &text);

// The event text with the numbers of size, scale, border, shadow, blur and shear override tags
// cut to what a script of that play resolution (rows) can use; the text itself when none is
// past its bound.
QByteArray clampOverrideTags(const QByteArray &text, int playResY);

// What boundedAssScript left out.
struct TaroAssScriptCuts
{
    int longLines = 0; // lines (events) longer than kAssEventLimit bytes
    qint64 cutBytes = 0; // bytes past the limit, not read
};

// The script as libass may read it: without its lines of more than kAssEventLimit bytes, and cut
// at a line end to at most `limit` bytes.
QByteArray boundedAssScript(const QByteArray &script, qint64 limit, TaroAssScriptCuts &cuts);

// Why the drawings of an event text (\p runs, \clip and \iclip drawings), read as libass reads
// them, are past what a script of this play resolution may draw: coordinates past
// kAssDrawingReach, an extent (glyph scale and shear applied) past kAssDrawingExtent play
// resolutions, more than kAssDrawingPointLimit points, a scale past kAssDrawingScaleLimit.
// Empty when none is. styleScale is the largest glyph scale of the script's styles (1.0 is
// 100 %). screens, when given, gets the drawings' areas (the boxes libass rasterises, in play
// resolutions: a full-screen mask is 1; a turned drawing counts its diagonal's square, as do
// all of a script whose styles turn them, styleRotated).
QString assDrawingFault(const QByteArray &text, int playResX, int playResY, double styleScale,
    double *screens = nullptr, bool styleRotated = false);

// What laying out the event text costs libass for each picture, in glyphs: each character
// outside override blocks (an escape such as \N one, a drawing's run one), at least
// kAssMomentEventGlyphs, each counting kAssAnimatedGlyphCost when the text animates (\t).
// A character for which `hasGlyph` (when given) says no font holds it counts
// kAssMissingGlyphCost.
qint64 assGlyphCost(const QByteArray &text, const std::function<bool(uint)> &hasGlyph = nullptr);

// libass's messages: only fatal ones reach the log, under "av-ass".
void assMessageCallback(int level, const char *format, va_list arguments, void *data);

#endif // TAROSUBTITLEASS_H
