#ifndef TAROAVSTREAMCHOOSER_H
#define TAROAVSTREAMCHOOSER_H

#include <QList>
#include <QStringList>

struct AVFormatContext;
struct AVStream;

// Which streams of a demuxer are worth decoding and which one of each kind plays: lists by kind
// in start order, alternates (the same programme in another language or codec), and the choice
// by language preference. A view of the demuxer, which it never changes; one thread.
class TaroAvStreamChooser
{
public:
    explicit TaroAvStreamChooser(const AVFormatContext *context);

    // Video streams (attached pictures left out; streams for impaired viewers only when there
    // is nothing else), audio streams with a rate and channels, subtitle streams we can read.
    QList<AVStream *> video() const;
    QList<AVStream *> audio() const;
    QList<AVStream *> subtitles() const;

    bool areAlternates(const AVStream *a, const AVStream *b) const;
    // The stream of `list` to play; alternates that lose are taken off `list`. `preferences`
    // holds language codes (a "#n" suffix names stream n), "*" for any and "!" for none.
    AVStream *choose(
        QList<AVStream *> &list, const QStringList &preferences, int preferredCodec) const;
    // Takes the alternates of `selected` off `list`, `selected` kept.
    void keepOnlyAlternatesOf(QList<AVStream *> &list, AVStream *selected) const;

    // Subtitle codecs read as plain text when FFmpeg has no decoder for them.
    static bool isRawTextSubtitle(int codecId);

private:
    static void sortByStart(QList<AVStream *> &list);
    int score(const AVStream *stream, const QStringList &preferences, int preferredCodec) const;

    const AVFormatContext *m_context;
};

#endif // TAROAVSTREAMCHOOSER_H
