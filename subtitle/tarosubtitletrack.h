#ifndef TAROSUBTITLETRACK_H
#define TAROSUBTITLETRACK_H

#include "av/tarosubtitletrack.h"
#include "subtitle/tarosubtitleitem.h"

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

struct AVSubtitleRect;
class TaroSubtitleFormat;
class TaroSubtitleLineReader;

// The subtitle track of one media session: the timed items of a subtitle file or of the
// embedded stream the media input feeds, with the style and geometry the overlay draws them in.
// No lock of its own: the owning media session never lets two threads call it at once.
class TaroSubtitleTrack : public TaroAvSubtitleTrack
{
public:
    TaroSubtitleTrack();
    ~TaroSubtitleTrack() override;

    void setFont(const QString &family, double scale, bool uniform);
    // "*" picks the encoding per text (byte order mark, UTF-8, locale).
    void setEncoding(const QString &encoding) override;
    void setScreenSize(int width, int height);
    void setVideoGeometry(int width, int height, double frameRate, double pixelAspect) override;
    // The output picture; the canvas of formats whose geometry is not the video's.
    void setCanvasGeometry(int width, int height, double pixelAspect);
    void setLanguage(const QString &language) override;

    // Drops the items and the format, ready for another source.
    void clear();
    // Drops what an embedded stream fed before a seek; a subtitle file's items stay.
    void flush();
    // Loads the subtitle file beside the media file that best fits the preference list
    // (language codes, "*", "!"), or the media path itself when it is a subtitle file; true
    // when one was loaded. A first entry "!" means none.
    bool loadSidecar(const QString &mediaFile, const QStringList &languages);
    // Loads one subtitle file in the format of that name, or the one its first lines call for
    // when the name is empty; false when it cannot be read or parsed.
    bool loadFile(const QString &path, const QString &formatName);
    // The languages of the subtitle files beside a media file, in the folder's order: each
    // file's tag, "." + the extension for an untagged one, a SAMI file's classes.
    static QStringList availableLanguages(const QString &mediaFile);

    // Subtitle bytes to text: byte order mark, strict UTF-8, then the configured encoding;
    // autoDetect (whole files) lets the charset detector choose for "*".
    QString decodeText(const QByteArray &bytes, bool autoDetect) const;

    // Starts over (clear) with the format that reads the line reader's data; owned from now on.
    void adoptFormat(std::unique_ptr<TaroSubtitleFormat> format);
    TaroSubtitleFormat *format() const { return m_format.get(); }
    TaroSubtitleLineReader &lineReader() { return *m_lineReader; }
    // The next entry of the format; null without a format, at the end or for a skipped one.
    TaroSubtitleItem nextItem();
    // Reads the whole file held by the line reader through the format; false without a format
    // or when the format rejects the header.
    bool parse();
    // The items visible at the time, oldest first: at most kSubtitleMomentItems of them and
    // kSubtitleMomentText characters, the latest started; the first cut is logged.
    QList<TaroSubtitleItem> activeItems(double time) const;
    QList<TaroSubtitleItem> items() const { return m_items; }

    // The default text size in pixels of a picture of that size, for the client's screen.
    double fontPixelSize(int width, int height) const;
    // The pixel aspect a picture of that size needs to show the video at its display aspect;
    // 1 while the video geometry or the size is unknown.
    double pixelAspect(int width, int height) const;

    // The stream input of embedded subtitles. setFormat starts over (clear) with the named
    // format, none for an empty or unknown name. Only a rejected header ends a stream: a packet
    // that yields no item is just dropped.
    bool setFormat(const QString &name) override;
    bool addAttachment(
        const QByteArray &data, const QString &mimeType, const QString &fileName) override;
    bool loadHeader(const QByteArray &header) override;
    void addDecoded(const AVSubtitle *subtitle, const TaroAvCodec *codec) override;
    void addText(double start, double duration, const QByteArray &text) override;

    QString language() const { return m_language; }
    QString encoding() const { return m_encoding; }
    QFont font() const { return m_font; }
    QString fontFamily() const { return m_font.family(); }
    double fontScale() const { return m_scale; }
    bool isUniform() const { return m_uniform; }
    int videoWidth() const { return m_videoWidth; }
    int videoHeight() const { return m_videoHeight; }
    double frameRate() const { return m_frameRate; }
    double videoAspect() const { return m_videoAspect; }
    int canvasWidth() const { return m_canvasWidth; }
    int canvasHeight() const { return m_canvasHeight; }
    double canvasAspect() const { return m_canvasAspect; }
    int screenWidth() const { return m_screenWidth; }
    int screenHeight() const { return m_screenHeight; }
    double screenAspect() const { return m_screenAspect; }
    int nextIndex() const { return m_nextIndex; }
    bool atEnd() const { return m_atEnd; }
    // The file being read, or what names an embedded stream, for the log.
    QString sourceName() const;

    // An item of every rectangle the decoder gave; false when the stream has ended or the
    // subtitle has none.
    bool addDecodedSubtitle(const AVSubtitle *subtitle, const TaroAvCodec *codec);
    // One undecoded packet; false when the stream has ended.
    bool addTextPacket(double start, double duration, const QByteArray &text);

protected:
    // Puts an item an embedded stream fed at its sorted place.
    void insertFedItem(const TaroSubtitleItem &item);

private:
    Q_DISABLE_COPY(TaroSubtitleTrack)

    // The formats whose geometry is the video's get the video as their canvas.
    void applyCanvasRule();
    // Bitmaps are drawn on the decoder's picture size, else the video's.
    void applyBitmapCanvas(const TaroAvCodec *codec);
    // Hands the reader's text to an ASS format with the packet's times, else to readItem.
    TaroSubtitleItem readFedText(const QString &text, double start, double duration);
    // The item with its text cut to the cue cap (counted in m_cutCues).
    TaroSubtitleItem capped(const TaroSubtitleItem &item);
    // Logs, naming the source and the cap, what the caps cut while a file was read.
    void reportCuts();
    // Logs the first cut in a fed stream, once per stream.
    void reportFedCut();

    QList<TaroSubtitleItem> m_items; // always in item order
    QString m_language;
    QString m_encoding;
    QFont m_font;
    double m_scale = 1.0;
    bool m_uniform = false;
    int m_videoWidth = 0;
    int m_videoHeight = 0;
    double m_frameRate = 25.0;
    double m_videoAspect = 1.0;
    int m_canvasWidth = 0;
    int m_canvasHeight = 0;
    double m_canvasAspect = 1.0;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    double m_screenAspect = 0.0;
    std::unique_ptr<TaroSubtitleLineReader> m_lineReader;
    std::unique_ptr<TaroSubtitleFormat> m_format;
    int m_nextIndex = 0;
    bool m_atEnd = false;
    // The items were read from a whole file, so a seek must not drop them.
    bool m_itemsFromFile = false;
    // The file or stream being read, for the log.
    QString m_source;
    // What the caps cut of the current source.
    int m_cutCues = 0;
    bool m_itemsCapped = false;
    bool m_fedCutTold = false;
    // Set by the first moment of too many items: told once per source.
    mutable bool m_momentCutTold = false;
};

// The palette bitmap of a decoded subtitle rectangle (pixels in data[0], ARGB colours in
// data[1]); null for other rectangles and for sizes the rectangle does not hold.
QImage subtitleBitmapToImage(const AVSubtitleRect *rect);

#endif // TAROSUBTITLETRACK_H
