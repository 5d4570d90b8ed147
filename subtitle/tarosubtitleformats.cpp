/*
 * Finds the parser for a subtitle text and builds it. The probe functions run a fixed pattern
 * table over the first lines of a reader and yield a format name; createSubtitleFormat turns such
 * a name into an object bound to the track. Table and factory both take their names from the kName
 * constants of the format classes, so each name the probe returns is one the factory can build.
 * VobSub is the exception to probing: it has no pattern here and is made by name or by
 * loadVobSubFormat.
 */
#include "subtitle/tarosubtitleformats.h"

#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleformataqtitle.h"
#include "subtitle/tarosubtitleformatjacosub.h"
#include "subtitle/tarosubtitleformatmicrodvd.h"
#include "subtitle/tarosubtitleformatmpl2.h"
#include "subtitle/tarosubtitleformatmpsub.h"
#include "subtitle/tarosubtitleformatpjs.h"
#include "subtitle/tarosubtitleformatrt.h"
#include "subtitle/tarosubtitleformatsami.h"
#include "subtitle/tarosubtitleformatsubrip.h"
#include "subtitle/tarosubtitleformatsubrip09.h"
#include "subtitle/tarosubtitleformatsubviewer.h"
#include "subtitle/tarosubtitleformatvplayer.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitlevobsub.h"

#include <QRegularExpression>
#include <QVector>

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file. The value is 33554432 bytes.
const qint64 kSubtitleFileLimit = 32 * 1024 * 1024;

namespace {

// Used by both the pattern table and the extension fallback, so the two cannot disagree on the
// name.
const char *const kAssName = TaroSubtitleASS::kName;

// More lines than this without a match: the file is of no known format.
const int kProbeLines = 100;

// The comparison is case-sensitive: "srt" finds SubRip, "SRT" finds nothing.
template <typename Format> bool named(const QString &name)
{
    return name == QLatin1String(Format::kName);
}

struct ProbePattern
{
    QRegularExpression pattern;
    QString format;
};

// In the order they are tried on each line: an SSA script also holds lines that look like
// other formats, so its pattern goes first.
const QVector<ProbePattern> &probePatterns()
{
    // Built on the first call and kept until the program ends. The language lets one thread run
    // the initialiser while others wait, so probes on several threads share one compiled table.
    static const QVector<ProbePattern> patterns = [] {
        const auto caseless = QRegularExpression::CaseInsensitiveOption;
        const auto exact = QRegularExpression::NoPatternOption;
        struct Row
        {
            const char *pattern;
            QRegularExpression::PatternOptions options;
            const char *format;
        };
        // All patterns but "<SAMI>" are anchored to the start of the line. Small differences keep
        // similar formats apart: a comma between the two times is SubViewer, a space is JacoSub.
        // VPlayer wants a non-digit after the third colon, so "00:00:01:500 --> 00:00:02:000" is
        // SubRip only. A new row must be checked against the rows before it, since the first match
        // wins.
        const Row rows[] = {
            { "^Dialogue:", caseless, kAssName },
            { "^\\d+:\\d+:\\d+[,.:]\\d+\\s+-->\\s+\\d+:\\d+:\\d+[,.:]\\d+", exact,
                TaroSubtitleFormatSubRip::kName },
            { "<SAMI>", caseless, TaroSubtitleFormatSami::kName },
            { "^\\{\\d+\\}\\{\\d*\\}", exact, TaroSubtitleFormatMicroDVD::kName },
            { "^\\[\\d+\\]\\[\\d+\\]", exact, TaroSubtitleFormatMPL2::kName },
            { "^\\d+:\\d+:\\d+\\.\\d+,\\d+:\\d+:\\d+\\.\\d+", exact,
                TaroSubtitleFormatSubViewer::kName },
            { "^\\d+:\\d+:\\d+\\.\\d+ \\d+:\\d+:\\d+\\.\\d+", exact,
                TaroSubtitleFormatJacoSub::kName },
            { "^\\d+:\\d+:\\d+:[^0-9]", exact, TaroSubtitleFormatVPlayer::kName },
            { "^<window", caseless, TaroSubtitleFormatRT::kName },
            { "^\\d+,\\s*\\d+,\\s*\".", exact, TaroSubtitleFormatPJS::kName },
            { "^FORMAT(=TIME|=\\d+)", exact, TaroSubtitleFormatMPSub::kName },
            { "^-->> \\d+", exact, TaroSubtitleFormatAQTitle::kName },
            { "^\\[\\d+:\\d+:\\d+\\]", exact, TaroSubtitleFormatSubRip09::kName },
        };
        QVector<ProbePattern> made;
        for (const Row &row : rows) {
            made.append({ QRegularExpression(QString::fromLatin1(row.pattern), row.options),
                QString::fromLatin1(row.format) });
        }
        return made;
    }();
    return patterns;
}

} // namespace

// The name is compared with one class after another, and the new object belongs to the caller. A
// VobSub object made here has not read its index yet; loadVobSubFormat is the function that also
// calls load.
std::unique_ptr<TaroSubtitleFormat> createSubtitleFormat(
    const QString &name, TaroSubtitleTrack *track)
{
    if (named<TaroSubtitleVobSub>(name))
        return std::make_unique<TaroSubtitleVobSub>(track);
    if (named<TaroSubtitleASS>(name))
        return std::make_unique<TaroSubtitleASS>(track);
    if (named<TaroSubtitleFormatSubRip>(name))
        return std::make_unique<TaroSubtitleFormatSubRip>(track);
    if (named<TaroSubtitleFormatSami>(name))
        return std::make_unique<TaroSubtitleFormatSami>(track);
    if (named<TaroSubtitleFormatMicroDVD>(name))
        return std::make_unique<TaroSubtitleFormatMicroDVD>(track);
    if (named<TaroSubtitleFormatMPL2>(name))
        return std::make_unique<TaroSubtitleFormatMPL2>(track);
    if (named<TaroSubtitleFormatSubViewer>(name))
        return std::make_unique<TaroSubtitleFormatSubViewer>(track);
    if (named<TaroSubtitleFormatJacoSub>(name))
        return std::make_unique<TaroSubtitleFormatJacoSub>(track);
    if (named<TaroSubtitleFormatVPlayer>(name))
        return std::make_unique<TaroSubtitleFormatVPlayer>(track);
    if (named<TaroSubtitleFormatRT>(name))
        return std::make_unique<TaroSubtitleFormatRT>(track);
    if (named<TaroSubtitleFormatPJS>(name))
        return std::make_unique<TaroSubtitleFormatPJS>(track);
    if (named<TaroSubtitleFormatMPSub>(name))
        return std::make_unique<TaroSubtitleFormatMPSub>(track);
    if (named<TaroSubtitleFormatAQTitle>(name))
        return std::make_unique<TaroSubtitleFormatAQTitle>(track);
    if (named<TaroSubtitleFormatSubRip09>(name))
        return std::make_unique<TaroSubtitleFormatSubRip09>(track);
    return nullptr;
}

QString probeSubtitleFormatName(TaroSubtitleLineReader &reader)
{
    const QVector<ProbePattern> &patterns = probePatterns();
    for (int tried = 0; tried < kProbeLines && !reader.atEnd(); ++tried) {
        const QString line = reader.readLine();
        for (const ProbePattern &probe : patterns) {
            if (probe.pattern.match(line).hasMatch())
                return probe.format;
        }
    }
    return QString();
}

QString probeSubtitleFileFormatName(const QString &extension, TaroSubtitleLineReader &reader)
{
    const QString probed = probeSubtitleFormatName(reader);
    // Content goes before the extension: an ".ass" file holding SubRip time lines is reported as
    // "srt". The extension only decides when no pattern matched, and it is compared exactly, hence
    // the lower case it must come in.
    if (probed.isEmpty()
        && (extension == QLatin1String("ass") || extension == QLatin1String("ssa")))
        return QString::fromLatin1(kAssName);
    return probed;
}

std::unique_ptr<TaroSubtitleFormat> probeSubtitleFormat(
    TaroSubtitleTrack *track, TaroSubtitleLineReader &reader)
{
    // The probe has consumed the lines up to and including the matching one. For SubRip that is
    // the first counter and time line, so the reader has to be set back to the start before the
    // new format reads from it, or the first entry is missed.
    const QString name = probeSubtitleFormatName(reader);
    return name.isEmpty() ? nullptr : createSubtitleFormat(name, track);
}

std::unique_ptr<TaroSubtitleFormat> loadVobSubFormat(
    const QString &indexPath, TaroSubtitleTrack *track)
{
    // Kept as the concrete type because load is called on it; the return converts it to the base
    // pointer. After a failed load the half-made object is destroyed here and the caller gets
    // null.
    auto format = std::make_unique<TaroSubtitleVobSub>(track);
    if (!format->load(indexPath))
        return nullptr;
    return format;
}
