#include "subtitle/tarosubtitleass.h"

#include "av/taroavfonts.h"
#include "core/tarologger.h"
#include "platform/taroheap.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"

#include <QFileInfo>

#include <ass/ass.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

const char TaroSubtitleASS::kName[] = "ass";

namespace {

const QByteArray kTag("av-ass");
// libass's own level for messages that stop it doing what was asked.
const int kAssFatalLevel = 0;
// How long one rendered frame counts as shown; the overlay asks again for every picture.
const double kImageDuration = 0.5;
// The style every script without its own takes, and the font such scripts were written for.
const char kDefaultStyleName[] = "Default";
const char kDefaultStyleFont[] = "Arial";
// A script's size 16 was meant for a small play resolution: never draw it below this.
const double kDefaultStyleMinSize = 20.0;
const double kDefaultStyleSizeFactor = 0.75;
const double kDefaultStyleSmallSize = 16.0;
const int kMessageSize = 1024;
// "<b>" to "</u>": the longest tag between "<" and ">" that becomes an override tag.
const int kLongestStyleTag = 2;

// A script's play resolution sets how many pixels one of its units is: a script made for a
// resolution of a few rows would blow every glyph up to many times the picture. Real scripts
// use 240 to 2160 rows.
const int kLeastPlayRes = 144;
const int kMostPlayRes = 8192;
// LayoutRes only sets the glyph aspect; a layout shape past this is no screen's.
const double kMostLayoutAspect = 4.0;
// Glyph scales (1.0 is 100 %) past this stretch nothing a subtitle needs; override tags count
// in percent.
const double kMostGlyphScale = 4.0;
const double kPercent = 100.0;
// Borders, shadows and blur of more than a sixteenth of the frame's height draw nothing
// readable and cost bitmaps of the frame's size.
const double kMostBorderShare = 1.0 / 16;
// A line of text half the frame's height is a title already; larger glyphs only cost bitmaps.
const double kMostFontShare = 0.5;
// Shear factors of override tags beyond this lay a line out over many frame widths.
const double kMostShear = 4.0;
// libass's caches per renderer: glyph outlines kept, and megabytes of bitmaps kept. Its own
// defaults let one session keep hundreds of megabytes.
const int kGlyphCacheLimit = 2000;
const int kBitmapCacheMegabytes = 32;
// The log names this many clamped values of a script, not all of a hostile one's.
const int kClampsNamed = 8;

// The length of the number at `from` as libass reads it, in any locale: blanks, a sign,
// digits, a fraction and an exponent.
int numberLength(const QByteArray &text, int from)
{
    const auto digitsFrom = [&text](int at) {
        while (at < text.size() && std::isdigit(uchar(text.at(at))))
            ++at;
        return at;
    };
    int at = from;
    while (at < text.size() && (text.at(at) == ' ' || text.at(at) == '\t'))
        ++at;
    if (at < text.size() && (text.at(at) == '-' || text.at(at) == '+'))
        ++at;
    at = digitsFrom(at);
    if (at < text.size() && text.at(at) == '.')
        at = digitsFrom(at + 1);
    if (at < text.size() && (text.at(at) == 'e' || text.at(at) == 'E')) {
        int exponent = at + 1;
        if (exponent < text.size() && (text.at(exponent) == '-' || text.at(exponent) == '+'))
            ++exponent;
        const int digits = digitsFrom(exponent);
        if (digits > exponent)
            at = digits;
    }
    return at - from;
}

// The rows libass will play the script at: what it says, else what libass derives from its
// width, else libass's default.
int playRows(const ass_track *script)
{
    const int kDefaultRows = 288;
    const int kWideWidth = 1280;
    const int kWideRows = 1024;
    if (script->PlayResY > 0)
        return script->PlayResY;
    if (script->PlayResX <= 0)
        return kDefaultRows;
    return script->PlayResX == kWideWidth ? kWideRows : script->PlayResX * 3 / 4;
}

// The columns likewise.
int playColumns(const ass_track *script)
{
    const int kDefaultColumns = 384;
    const int kWideRows = 1024;
    const int kWideWidth = 1280;
    if (script->PlayResX > 0)
        return script->PlayResX;
    if (script->PlayResY <= 0)
        return kDefaultColumns;
    return script->PlayResY == kWideRows ? kWideWidth : script->PlayResY * 4 / 3;
}

// The largest glyph scale of the script's styles; override tags may set others.
double largestStyleScale(const ass_track *script)
{
    double largest = 1.0;
    for (int i = 0; i < script->n_styles; ++i)
        largest = std::max({ largest, script->styles[i].ScaleX, script->styles[i].ScaleY });
    return largest;
}

// Whether a style of the script turns its text (and drawings).
bool anyStyleRotated(const ass_track *script)
{
    for (int i = 0; i < script->n_styles; ++i) {
        if (script->styles[i].Angle != 0.0)
            return true;
    }
    return false;
}

// Whether libass draws the event at ms: from its start for its duration. Counted without the
// overflow a script's extreme times would give the sum.
bool shownAt(const ASS_Event &event, long long ms)
{
    if (event.Start > ms || event.Duration <= 0)
        return false;
    return static_cast<unsigned long long>(ms) - static_cast<unsigned long long>(event.Start)
        < static_cast<unsigned long long>(event.Duration);
}

// The event's end, the last millisecond there is for one past it.
long long eventEnd(const ASS_Event &event)
{
    long long end = 0;
    if (event.Duration <= 0)
        return event.Start;
    return __builtin_add_overflow(event.Start, event.Duration, &end) ? LLONG_MAX : end;
}

// Blanks as libass's own number reader skips them.
bool isAssSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The number at `at` as libass's strtod reads it: blanks, a sign, digits with at most one point,
// and an exponent letter with what follows it; `at` moves past it. False, `at` unchanged, where
// none starts. An exponent out of range reads as infinite (or 0 for a negative one).
bool readAssNumber(const char *&at, const char *end, double &value)
{
    const char *p = at;
    while (p < end && isAssSpace(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    const char *mantissa = p;
    int digits = 0;
    bool point = false;
    for (; p < end && (isDigit(*p) || (*p == '.' && !point)); ++p) {
        if (*p == '.')
            point = true;
        else
            ++digits;
    }
    if (digits == 0)
        return false;
    bool negativeExponent = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '-' || *p == '+'))
            negativeExponent = *p++ == '-';
        while (p < end && isDigit(*p))
            ++p;
    }
    double read = 0.0;
    if (std::from_chars(mantissa, p, read).ec == std::errc::result_out_of_range)
        read = negativeExponent ? 0.0 : HUGE_VAL;
    value = negative ? -read : read;
    at = p;
    return true;
}

// An integer argument as libass reads it (strtoll, then cut to 32 bits); 0 where none starts.
qint64 readAssInteger(const char *p, const char *end)
{
    while (p < end && isAssSpace(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    qint64 value = 0;
    for (; p < end && isDigit(*p); ++p)
        value = std::min<qint64>(value * 10 + (*p - '0'), qint64(INT_MAX) + 1);
    return std::min<qint64>(std::max<qint64>(negative ? -value : value, INT_MIN), INT_MAX);
}

// One drawing as libass's tokenizer reads it: each coordinate pair after a command letter is a
// point, and a "c" closing a b-spline repeats three. Bounds in drawing units.
struct DrawingShape
{
    int points = 0;
    bool finite = true;
    double left = 0.0;
    double right = 0.0;
    double top = 0.0;
    double bottom = 0.0;
};

DrawingShape readDrawing(const char *begin, const char *end)
{
    DrawingShape shape;
    char command = 0;
    int coordinates = 0; // of the pair being read
    double x = 0.0;
    double y = 0.0;
    bool splineOpen = false;
    for (const char *p = begin; p < end; ++p) {
        bool gotCoordinate = false;
        const char *next = p;
        double value = 0.0;
        if (*p == 'c' && splineOpen) {
            shape.points += 3;
            splineOpen = false;
        } else if (coordinates < 2 && readAssNumber(next, end, value)) {
            (coordinates == 0 ? x : y) = value;
            ++coordinates;
            gotCoordinate = true;
            p = next - 1;
        } else if (*p && std::strchr("mnlbqs", *p)) {
            command = *p;
        }
        if (!gotCoordinate)
            coordinates = 0;
        if (command == 0 || coordinates < 2)
            continue;
        coordinates = 0;
        if (!std::isfinite(x) || !std::isfinite(y))
            shape.finite = false;
        if (shape.points == 0) {
            shape.left = shape.right = x;
            shape.top = shape.bottom = y;
        }
        shape.left = std::min(shape.left, x);
        shape.right = std::max(shape.right, x);
        shape.top = std::min(shape.top, y);
        shape.bottom = std::max(shape.bottom, y);
        ++shape.points;
        if (command == 's')
            splineOpen = true;
    }
    return shape;
}

// What the override tags read so far set that bears on drawings.
struct DrawingContext
{
    int columns = 0;
    int rows = 0;
    double glyphScale = 1.0; // the largest one so far
    double shearX = 0.0; // the largest \fax so far, as a magnitude
    double shearY = 0.0; // \fay likewise
    bool rotated = false; // by a style's angle or a \fr tag so far
    qint64 drawingScale = 0; // \p as last set
    QString fault;
    double screens = 0.0; // the drawings' areas so far, in play resolutions
};

// Why the drawing [begin, end) at this scale (\pN, or a vector clip's first argument) is past
// the bounds; empty when it is not, its area then added to the context's. A glyph drawing
// (`transformed`) takes the glyph scale and shear of the context, and its rotation widens its
// box up to its diagonal; clips take none of them.
QString drawingFault(const char *begin, const char *end, qint64 scale, bool transformed,
    DrawingContext &context, const char *kind)
{
    if (scale < 1 || scale > kAssDrawingScaleLimit)
        return QStringLiteral("%1 at scale %2").arg(QLatin1String(kind)).arg(scale);
    const DrawingShape shape = readDrawing(begin, end);
    if (shape.points > kAssDrawingPointLimit)
        return QStringLiteral("%1 of %2 points").arg(QLatin1String(kind)).arg(shape.points);
    if (shape.points == 0)
        return QString();
    const double unit = std::ldexp(1.0, int(scale) - 1);
    const double left = shape.left / unit;
    const double right = shape.right / unit;
    const double top = shape.top / unit;
    const double bottom = shape.bottom / unit;
    const double reachX = kAssDrawingReach * context.columns;
    const double reachY = kAssDrawingReach * context.rows;
    // The box libass rasterises: scaled, then sheared (x + fax y, y + fay x).
    const double glyphScale = transformed ? context.glyphScale : 1.0;
    const double shearX = transformed ? context.shearX : 0.0;
    const double shearY = transformed ? context.shearY : 0.0;
    const double width = (right - left + shearX * (bottom - top)) * glyphScale;
    const double height = (bottom - top + shearY * (right - left)) * glyphScale;
    const bool within = shape.finite && std::max(std::abs(left), std::abs(right)) <= reachX
        && std::max(std::abs(top), std::abs(bottom)) <= reachY
        && width <= kAssDrawingExtent * context.columns
        && height <= kAssDrawingExtent * context.rows;
    if (within) {
        const double diagonal = std::hypot(width, height);
        context.screens += transformed && context.rotated
            ? diagonal / context.columns * diagonal / context.rows
            : width / context.columns * height / context.rows;
        return QString();
    }
    return QStringLiteral("%1 from %2,%3 to %4,%5 (a box of %6 x %7 once scaled and sheared) in "
                          "a %8 x %9 script")
        .arg(QLatin1String(kind))
        .arg(left, 0, 'g', 6)
        .arg(top, 0, 'g', 6)
        .arg(right, 0, 'g', 6)
        .arg(bottom, 0, 'g', 6)
        .arg(width, 0, 'g', 6)
        .arg(height, 0, 'g', 6)
        .arg(context.columns)
        .arg(context.rows);
}

// The tags of one override block (or of a \t's last argument), [p, end), split and matched as
// libass does it, name by prefix in its order: \p sets the drawing scale, \fscx and \fscy the
// glyph scale, \t holds more tags, \clip and \iclip with one or two arguments a drawing.
void readTags(const char *p, const char *end, DrawingContext &context)
{
    // libass keeps seven arguments, and an eighth to see that there are too many.
    const int kArgumentSlots = 8;
    struct Argument
    {
        const char *begin;
        const char *end;
    };
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    for (const char *q = p; p < end && context.fault.isEmpty(); p = q) {
        while (p < end && *p != '\\')
            ++p;
        if (p >= end)
            break;
        ++p;
        while (p < end && isBlank(*p))
            ++p;
        q = p;
        while (q < end && *q != '(' && *q != '\\')
            ++q;
        if (q == p)
            continue;
        const char *nameEnd = q;
        Argument arguments[kArgumentSlots];
        int count = 0;
        bool backslashArgument = false;
        const auto push = [&](const char *from, const char *to) {
            while (to > from && isBlank(to[-1]))
                --to;
            if (count < kArgumentSlots && to > from)
                arguments[count++] = { from, to };
        };
        if (q < end && *q == '(') {
            ++q;
            while (true) {
                while (q < end && isBlank(*q))
                    ++q;
                const char *r = q;
                while (r < end && *r != ',' && *r != '\\' && *r != ')')
                    ++r;
                if (r < end && *r == ',') {
                    push(q, r);
                    q = r + 1;
                    continue;
                }
                if (r < end && *r == '\\') {
                    backslashArgument = true;
                    while (r < end && *r != ')')
                        ++r;
                }
                push(q, r);
                q = r < end ? r + 1 : r;
                break;
            }
        }
        // A name matches when the text starts with it; tags that take the rest of the name as
        // an argument get it after the parenthesised ones.
        const auto named = [&](const char *name, bool restIsArgument) {
            const size_t length = std::strlen(name);
            if (size_t(end - p) < length || std::memcmp(p, name, length) != 0)
                return false;
            if (restIsArgument)
                push(p + length, nameEnd);
            return true;
        };
        const auto number = [&]() {
            double value = 0.0;
            const char *at = count > 0 ? arguments[0].begin : nullptr;
            return at && readAssNumber(at, arguments[0].end, value) ? value : 0.0;
        };
        if (named("fax", true)) {
            context.shearX = std::max(context.shearX, std::abs(number()));
        } else if (named("fay", true)) {
            context.shearY = std::max(context.shearY, std::abs(number()));
        } else if (named("iclip", true) || named("clip", false)) {
            if (count == 1 || count == 2) {
                const qint64 scale
                    = count == 2 ? readAssInteger(arguments[0].begin, arguments[0].end) : 1;
                context.fault = drawingFault(arguments[count - 1].begin, arguments[count - 1].end,
                    scale, false, context, "a clip drawing");
            }
        } else if (named("fscx", true) || named("fscy", true)) {
            context.glyphScale = std::max(context.glyphScale, number() / kPercent);
        } else if (named("frx", true) || named("fry", true) || named("frz", true)
            || named("fr", true)) {
            context.rotated = context.rotated || number() != 0.0;
        } else if (named("pos", false)) {
        } else if (named("t", false)) {
            if (count >= 1 && count <= 4 && backslashArgument)
                readTags(arguments[count - 1].begin, arguments[count - 1].end, context);
        } else if (named("pbo", true)) {
        } else if (named("p", true)) {
            const qint64 scale
                = count > 0 ? readAssInteger(arguments[0].begin, arguments[0].end) : 0;
            context.drawingScale = std::max<qint64>(scale, 0);
        }
    }
}

// The largest magnitude an override tag's number may have with this play resolution; false
// for tags not bounded here.
bool overrideTagBound(const QByteArray &name, double playResY, double &bound)
{
    if (name == "fs")
        bound = playResY * kMostFontShare;
    else if (name == "fscx" || name == "fscy")
        bound = kMostGlyphScale * kPercent;
    else if (name == "bord" || name == "xbord" || name == "ybord" || name == "shad"
        || name == "xshad" || name == "yshad" || name == "blur")
        bound = playResY * kMostBorderShare;
    else if (name == "fax" || name == "fay")
        bound = kMostShear;
    else
        return false;
    return true;
}

// Font attachments of media containers, compared in lower case.
bool isFontMimeType(const QString &mimeType)
{
    const QString lower = mimeType.toLower();
    return lower == QLatin1String("application/x-font-ttf")
        || lower == QLatin1String("application/x-truetype-font")
        || lower == QLatin1String("application/x-font-truetype");
}

int roundHalfUp(double value)
{
    return int(std::floor(value + 0.5));
}

// The code point of the UTF-8 sequence starting at `at`; U+FFFD where it is broken.
uint utf8CodePoint(const QByteArray &text, int at)
{
    const uchar lead = uchar(text.at(at));
    if (lead < 0x80)
        return lead;
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return 0xFFFD;
    uint point = lead & (0x3F >> (length - 1));
    for (int k = 1; k < length; ++k) {
        const uchar next = uchar(text.at(at + k));
        if ((next & 0xC0) != 0x80)
            return 0xFFFD;
        point = (point << 6) | (next & 0x3F);
    }
    return point;
}

// The characters the fonts fontconfig lists hold, all together, read once for the process;
// null when fontconfig can't be read. libass looks for a font again, for every picture, for
// each glyph none of them holds.
const FcCharSet *systemCharacters()
{
    // Freed at exit: fontconfig's sets hold offsets, not pointers, so a leak check would not
    // find them reachable.
    static const std::unique_ptr<FcCharSet, void (*)(FcCharSet *)> characters(
        [] {
            FcConfig *config = FcInitLoadConfig();
            if (!config)
                return static_cast<FcCharSet *>(nullptr);
            const QByteArray file = fontconfigFile();
            if (!file.isEmpty())
                FcConfigParseAndLoad(
                    config, reinterpret_cast<const FcChar8 *>(file.constData()), FcFalse);
            FcCharSet *all = nullptr;
            if (FcConfigBuildFonts(config)) {
                all = FcCharSetCreate();
                FcFontSet *fonts = FcConfigGetFonts(config, FcSetSystem);
                for (int i = 0; fonts && all && i < fonts->nfont; ++i) {
                    FcCharSet *set = nullptr;
                    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch)
                        FcCharSetMerge(all, set, nullptr);
                }
            }
            FcConfigDestroy(config);
            return all;
        }(),
        [](FcCharSet *set) {
            if (set)
                FcCharSetDestroy(set);
        });
    return characters.get();
}

} // namespace

qint64 assGlyphCost(const QByteArray &text, const std::function<bool(uint)> &hasGlyph)
{
    qint64 glyphs = 0;
    qint64 missing = 0;
    bool animated = false;
    bool drawing = false;
    bool inRun = false; // of a drawing
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = text.at(i);
        if (c == '{') {
            const int close = text.indexOf('}', i + 1);
            const int end = close < 0 ? size : close;
            // The drawing mode as the block leaves it: the last \p with a number (\pos, \pbo
            // are other tags).
            for (int at = text.indexOf('\\', i + 1); at >= 0 && at < end;
                 at = text.indexOf('\\', at + 1)) {
                const char next = at + 1 < end ? text.at(at + 1) : '\0';
                if (next == 't' && at + 2 < end && text.at(at + 2) == '(') {
                    animated = true;
                } else if (next == 'p' && at + 2 < end
                    && (std::isdigit(uchar(text.at(at + 2))) || text.at(at + 2) == '-')) {
                    drawing = std::atoi(text.constData() + at + 2) > 0;
                }
            }
            inRun = false;
            i = end;
            continue;
        }
        if (drawing) {
            if (!inRun)
                ++glyphs;
            inRun = true;
            continue;
        }
        // A UTF-8 continuation byte belongs to the glyph before it; an escape is one glyph.
        if ((uchar(c) & 0xC0) == 0x80)
            continue;
        if (c == '\\' && i + 1 < size && std::strchr("Nnh", text.at(i + 1)) && text.at(i + 1)) {
            ++i;
        } else if (hasGlyph && uchar(c) > ' ') {
            const uint point = utf8CodePoint(text, i);
            if (!hasGlyph(point))
                ++missing;
        }
        ++glyphs;
    }
    const qint64 cost
        = (glyphs + missing * (kAssMissingGlyphCost - 1)) * (animated ? kAssAnimatedGlyphCost : 1);
    return std::max(cost, kAssMomentEventGlyphs);
}

void assMessageCallback(int level, const char *format, va_list arguments, void *)
{
    if (level > kAssFatalLevel || !activeLogger())
        return;
    char message[kMessageSize];
    std::vsnprintf(message, sizeof message, format, arguments);
    taroLog(kTag, TaroLogInfo, QString::fromUtf8(message));
}

QByteArray htmlTagsToAssTags(const QByteArray &text)
{
    // Built anew in one pass: replacing in place moves the rest of a large script per tag.
    QByteArray result;
    result.reserve(text.size());
    int position = 0;
    while (true) {
        const int open = text.indexOf('<', position);
        if (open < 0)
            break;
        const int close = text.indexOf('>', open + 1);
        if (close < 0)
            break;
        const int length = close - open - 1;
        QByteArray tag
            = length <= kLongestStyleTag ? text.mid(open + 1, length).toLower() : QByteArray();
        const bool closing = tag.startsWith('/');
        if (closing)
            tag.remove(0, 1);
        if (tag == "b" || tag == "i" || tag == "s" || tag == "u") {
            result.append(text.constData() + position, open - position);
            result += "{\\" + tag + (closing ? "0}" : "1}");
        } else {
            result.append(text.constData() + position, close + 1 - position);
        }
        position = close + 1;
    }
    result.append(text.constData() + position, text.size() - position);
    return result;
}

QByteArray clampOverrideTags(const QByteArray &text, int playResY)
{
    const double most = std::max(playResY, kLeastPlayRes);
    QByteArray result;
    int copied = 0;
    bool inBlock = false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '{') {
            inBlock = true;
            continue;
        }
        if (c == '}') {
            inBlock = false;
            continue;
        }
        if (!inBlock || c != '\\')
            continue;
        int end = i + 1;
        while (end < text.size() && std::islower(uchar(text.at(end))))
            ++end;
        const QByteArray name = text.mid(i + 1, end - i - 1);
        double bound = 0.0;
        if (!overrideTagBound(name, most, bound)) {
            i = end - 1;
            continue;
        }
        // The tag's arguments as libass takes them: up to the next tag, the block's end or the
        // end of a \t, a parenthesised group ("\fs(5000)") included. Each number in them is
        // bounded, whichever of them libass reads.
        int argumentsEnd = end;
        const auto endsArguments
            = [](char c) { return c == '\\' || c == '}' || c == '(' || c == ')'; };
        while (argumentsEnd < text.size() && !endsArguments(text.at(argumentsEnd)))
            ++argumentsEnd;
        if (argumentsEnd < text.size() && text.at(argumentsEnd) == '(') {
            while (argumentsEnd < text.size() && text.at(argumentsEnd) != ')'
                && text.at(argumentsEnd) != '}')
                ++argumentsEnd;
        }
        for (int at = end; at < argumentsEnd;) {
            const int length = std::min(numberLength(text, at), argumentsEnd - at);
            bool ok = false;
            const double value = text.mid(at, length).trimmed().toDouble(&ok);
            if (!ok) {
                at += std::max(length, 1);
                continue;
            }
            if (!std::isfinite(value) || std::abs(value) > bound) {
                const double clamped = std::isfinite(value) ? std::copysign(bound, value) : 0.0;
                result.append(text.constData() + copied, at - copied);
                result += QByteArray::number(clamped, 'g', 6);
                copied = at + length;
            }
            at += length;
        }
        i = argumentsEnd - 1;
    }
    if (copied == 0)
        return text;
    result.append(text.constData() + copied, text.size() - copied);
    return result;
}

QByteArray boundedAssScript(const QByteArray &script, qint64 limit, TaroAssScriptCuts &cuts)
{
    // libass ends a line at a carriage return as at a line feed.
    const auto lineEnd = [&script](int from) {
        const char *begin = script.constData();
        const char *at = begin + from;
        const char *end = begin + script.size();
        while (at < end && *at != '\n' && *at != '\r')
            ++at;
        return int(at - begin);
    };
    bool longLine = false;
    for (int from = 0; from < script.size() && !longLine;) {
        const int end = lineEnd(from);
        longLine = end - from > kAssEventLimit;
        from = end + 1;
    }
    if (!longLine && script.size() <= limit)
        return script;

    QByteArray bounded;
    bounded.reserve(int(std::min<qint64>(script.size(), std::max<qint64>(limit, 0))));
    for (int from = 0; from < script.size();) {
        const int end = lineEnd(from);
        const int next = std::min(end + 1, int(script.size()));
        if (end - from > kAssEventLimit) {
            ++cuts.longLines;
        } else if (bounded.size() + (next - from) > limit) {
            cuts.cutBytes = script.size() - from;
            break;
        } else {
            bounded.append(script.constData() + from, next - from);
        }
        from = next;
    }
    return bounded;
}

QString assDrawingFault(const QByteArray &text, int playResX, int playResY, double styleScale,
    double *screens, bool styleRotated)
{
    if (screens)
        *screens = 0.0;
    // Without an override block there is no \p and no clip.
    if (!text.contains('{'))
        return QString();
    DrawingContext context;
    context.columns = playResX;
    context.rows = playResY;
    context.glyphScale = styleScale;
    context.rotated = styleRotated;
    const char *p = text.constData();
    const char *end = p + text.size();
    // Read as libass reads the text: blocks of tags, and while \p is set, everything up to the
    // next "{" a drawing.
    while (p < end && context.fault.isEmpty()) {
        if (*p == '{') {
            const char *close = static_cast<const char *>(std::memchr(p, '}', end - p));
            if (close) {
                readTags(p, close, context);
                p = close + 1;
                continue;
            }
        }
        if (context.drawingScale > 0) {
            const char *q = *p == '{' ? p + 1 : p;
            while (q < end && *q != '{')
                ++q;
            context.fault = drawingFault(p, q, context.drawingScale, true, context, "a drawing");
            p = q;
            continue;
        }
        ++p;
    }
    if (screens)
        *screens = context.screens;
    return context.fault;
}

TaroSubtitleASS::TaroSubtitleASS(TaroSubtitleTrack *track)
    : TaroSubtitleFormat(track)
{
    m_library = ass_library_init();
    if (!m_library)
        return;
    if (const char *folder = fontconfigPath())
        ass_set_fonts_dir(m_library, folder);
    ass_set_message_cb(m_library, assMessageCallback, m_library);
    ass_set_extract_fonts(m_library, 1);
    char wrap[] = "WrapStyle=1";
    char border[] = "ScaledBorderAndShadow=yes";
    char *overrides[] = { wrap, border, nullptr };
    ass_set_style_overrides(m_library, overrides);
}

TaroSubtitleASS::~TaroSubtitleASS()
{
    if (m_renderer)
        ass_renderer_done(m_renderer);
    if (m_script)
        ass_free_track(m_script);
    if (m_library)
        ass_library_done(m_library);
    // libass's glyphs and bitmaps are many small blocks in the decoding thread's arena: give
    // the pages back once a session is done with them, or the daemon stays at its peak.
    returnFreeHeap();
}

QString TaroSubtitleASS::name() const
{
    return QLatin1String(kName);
}

bool TaroSubtitleASS::usesVideoCanvas() const
{
    return false;
}

bool TaroSubtitleASS::rendersImages() const
{
    return true;
}

bool TaroSubtitleASS::initRenderer()
{
    if (m_renderer)
        return true;
    if (!m_library)
        return false;
    m_renderer = ass_renderer_init(m_library);
    if (!m_renderer) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't make a subtitle renderer"));
        return false;
    }
    const TaroSubtitleTrack *owner = track();
    const int width = owner->canvasWidth();
    const int height = owner->canvasHeight();
    const double aspect = owner->canvasAspect() > 0.0 ? owner->canvasAspect() : 1.0;
    ass_set_font_scale(m_renderer, std::max(aspect, 1.0) * owner->fontScale());
    ass_set_hinting(m_renderer, ASS_HINTING_LIGHT);
    const QByteArray family = owner->fontFamily().toUtf8();
    const QByteArray config = fontconfigFile();
    ass_set_fonts(m_renderer, nullptr, family.constData(), ASS_FONTPROVIDER_FONTCONFIG,
        config.isEmpty() ? nullptr : config.constData(), 1);
    if (!owner->isUniform() && owner->screenAspect() != 0.0 && height > 0) {
        // The centred part of the canvas that a screen of the client's shape shows.
        const double k = owner->screenAspect() / aspect;
        int horizontal = 0;
        int vertical = 0;
        if (width > height * k)
            horizontal = roundHalfUp((width - height * k) * 0.5);
        else
            vertical = roundHalfUp((height - width / k) * 0.5);
        if (horizontal != 0 || vertical != 0) {
            // Events stay inside the framed part: letting libass place them in the margins
            // would put them where a client filling its screen crops them off.
            ass_set_margins(m_renderer, vertical, vertical, horizontal, horizontal);
            ass_set_use_margins(m_renderer, 0);
        }
    }
    ass_set_cache_limits(m_renderer, kGlyphCacheLimit, kBitmapCacheMegabytes);
    ass_set_frame_size(m_renderer, width, height);
    ass_set_storage_size(m_renderer, width, height);
    // libass stretches glyphs by this factor; the canvas pixels are `aspect` wide, so glyphs
    // must shrink by it to look right once the picture is shown at its display shape.
    ass_set_pixel_aspect(m_renderer, 1.0 / aspect);
    return true;
}

int TaroSubtitleASS::eventCount() const
{
    return m_script ? m_script->n_events : 0;
}

bool TaroSubtitleASS::readHeader(TaroSubtitleLineReader &reader)
{
    if (!m_library || !initRenderer())
        return false;
    m_nextImageIndex = 0;
    m_frameImages.clear();
    if (m_script) {
        ass_free_track(m_script);
        m_script = nullptr;
    }
    m_scriptBytes = 0;
    // A whole file's script is in hand from here: each of its forms goes as soon as the next one
    // is made, libass makes a copy of its own.
    QByteArray bytes = reader.readAll();
    reader.dropData();
    bytes = htmlTagsToAssTags(bytes);
    bytes = boundScript(bytes);
    m_headerBytes = m_scriptBytes;
    m_ownFonts = bytes.contains("[Fonts]");
    if (bytes.isEmpty())
        return false;
    m_script = ass_read_memory(m_library, bytes.data(), size_t(bytes.size()), nullptr);
    if (!m_script)
        return false;
    m_steadyUntil = m_steadyFrom;
    clampScript();
    clampEvents(0);
    dropOversizedDrawings(0);
    adjustDefaultStyle();
    return true;
}

QString TaroSubtitleASS::sourceName() const
{
    return track() ? track()->sourceName() : QStringLiteral("subtitle script");
}

void TaroSubtitleASS::clampScript()
{
    QStringList clamped;
    const auto clampPlayRes = [&clamped](int &value, const char *name) {
        // 0 is "not given": libass derives it from the other side.
        if (value == 0 || (value >= kLeastPlayRes && value <= kMostPlayRes))
            return;
        clamped << QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(value);
        value = value < kLeastPlayRes ? kLeastPlayRes : kMostPlayRes;
    };
    clampPlayRes(m_script->PlayResX, "PlayResX");
    clampPlayRes(m_script->PlayResY, "PlayResY");
    if (m_script->LayoutResX != 0 || m_script->LayoutResY != 0) {
        const double x = m_script->LayoutResX;
        const double y = m_script->LayoutResY;
        if (x < kLeastPlayRes || y < kLeastPlayRes || x > kMostPlayRes || y > kMostPlayRes
            || x / y > kMostLayoutAspect || y / x > kMostLayoutAspect) {
            clamped << QStringLiteral("LayoutRes %1x%2").arg(x).arg(y);
            m_script->LayoutResX = 0;
            m_script->LayoutResY = 0;
        }
    }
    const double rows = playRows(m_script);
    const double border = rows * kMostBorderShare;
    const auto clampValue = [&clamped](double &value, double least, double most, const char *style,
                                const char *field) {
        if (!std::isfinite(value)) {
            value = least;
        } else if (value < least || value > most) {
            value = std::min(std::max(value, least), most);
        } else {
            return;
        }
        clamped
            << QStringLiteral("%1 of style %2").arg(QLatin1String(field), QString::fromUtf8(style));
    };
    for (int i = 0; i < m_script->n_styles; ++i) {
        ASS_Style &style = m_script->styles[i];
        const char *name = style.Name ? style.Name : "";
        clampValue(style.ScaleX, 0.0, kMostGlyphScale, name, "ScaleX");
        clampValue(style.ScaleY, 0.0, kMostGlyphScale, name, "ScaleY");
        // A glyph at most half the frame tall and wide, whatever its scales.
        const double widest = std::max({ style.ScaleX, style.ScaleY, 1.0 });
        clampValue(style.FontSize, 0.0, rows * kMostFontShare / widest, name, "Fontsize");
        clampValue(style.Outline, 0.0, border, name, "Outline");
        clampValue(style.Shadow, -border, border, name, "Shadow");
        clampValue(style.Blur, 0.0, border, name, "Blur");
        clampValue(style.Spacing, -rows, rows, name, "Spacing");
    }
    if (!clamped.isEmpty())
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: script values out of range were clamped (play resolution %2 to "
                           "%3 rows, font size at most half of them, glyph scale at most %4 %, "
                           "borders at most 1/%5 of the rows): %6")
                .arg(sourceName())
                .arg(kLeastPlayRes)
                .arg(kMostPlayRes)
                .arg(kMostGlyphScale * kPercent)
                .arg(int(1 / kMostBorderShare))
                .arg(clamped.mid(0, kClampsNamed).join(QStringLiteral(", "))));
}

void TaroSubtitleASS::clampEvents(int first)
{
    const int rows = playRows(m_script);
    int changed = 0;
    for (int i = std::max(first, 0); i < m_script->n_events; ++i) {
        ASS_Event &event = m_script->events[i];
        if (!event.Text)
            continue;
        const QByteArray text(event.Text);
        const QByteArray bounded = clampOverrideTags(text, rows);
        if (bounded.size() == text.size() && bounded == text)
            continue;
        // libass frees event texts with free(): the new one must come from malloc.
        char *copy = strdup(bounded.constData());
        if (!copy)
            continue;
        std::free(event.Text);
        event.Text = copy;
        ++changed;
    }
    if (changed > 0 && !m_eventsClampTold) {
        m_eventsClampTold = true;
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: override tags out of range were clamped (font size at most half "
                           "the play resolution's rows, glyph scale at most %2 %, borders at most "
                           "1/%3 of the rows)")
                .arg(sourceName())
                .arg(kMostGlyphScale * kPercent)
                .arg(int(1 / kMostBorderShare)));
    }
}

void TaroSubtitleASS::adjustDefaultStyle()
{
    if (m_script->n_styles <= 0 || m_script->default_style < 0
        || m_script->default_style >= m_script->n_styles)
        return;
    ASS_Style &style = m_script->styles[m_script->default_style];
    if (!style.Name || !style.FontName || std::strcmp(style.Name, kDefaultStyleName) != 0
        || std::strcmp(style.FontName, kDefaultStyleFont) != 0)
        return;
    const TaroSubtitleTrack *owner = track();
    // libass frees the style's strings with free(): the new name must come from malloc.
    char *family = strdup(owner->fontFamily().toUtf8().constData());
    if (family) {
        std::free(style.FontName);
        style.FontName = family;
    }
    if (style.FontSize == kDefaultStyleSmallSize) {
        const double aspect = owner->canvasAspect() > 0.0 ? owner->canvasAspect() : 1.0;
        const int width = int(owner->canvasWidth() * aspect);
        style.FontSize = std::max(kDefaultStyleMinSize,
            kDefaultStyleSizeFactor * owner->fontPixelSize(width, owner->canvasHeight()));
    }
}

void TaroSubtitleASS::addAttachment(
    const QByteArray &data, const QString &mimeType, const QString &fileName)
{
    if (!m_library || data.isEmpty() || !isFontMimeType(mimeType))
        return;
    // Only a name inside libass's font list: no folder part may reach anything on disk.
    const QByteArray name = QFileInfo(fileName).fileName().toUtf8();
    ass_add_font(m_library, name.constData(), data.constData(), data.size());
    m_attachedFonts << QString::fromUtf8(name);
}

bool TaroSubtitleASS::readItem(TaroSubtitleLineReader &reader, int, TaroSubtitleItem &item)
{
    item = TaroSubtitleItem();
    if (!m_library || !m_renderer || !m_script || reader.atEnd())
        return false;
    const int before = m_script->n_events;
    QByteArray bytes = boundScript(htmlTagsToAssTags(reader.readAll()));
    if (bytes.isEmpty())
        return true;
    ass_process_data(m_script, bytes.data(), bytes.size());
    for (int i = before; i < m_script->n_events; ++i)
        m_script->events[i].ReadOrder = i;
    m_steadyUntil = m_steadyFrom;
    clampEvents(before);
    dropOversizedDrawings(before);
    return true;
}

bool TaroSubtitleASS::readEvent(TaroSubtitleLineReader &reader, qint64 startMs, qint64 durationMs)
{
    if (!m_library || !m_renderer || !m_script || reader.atEnd())
        return false;
    QByteArray bytes = htmlTagsToAssTags(reader.readAll());
    if (bytes.size() > kAssEventLimit) {
        tellOnce(m_longEventTold,
            QStringLiteral("%1: events longer than %2 bytes are left out")
                .arg(sourceName())
                .arg(kAssEventLimit));
        return true;
    }
    if (m_scriptBytes + bytes.size() > kAssScriptLimit) {
        tellOnce(m_scriptCutTold,
            QStringLiteral("%1: the script has passed %2 bytes, the rest is not read")
                .arg(sourceName())
                .arg(kAssScriptLimit));
        return true;
    }
    // libass keeps the first event of each read order and drops repeats (a seek's replay):
    // only what it kept counts.
    const int before = m_script->n_events;
    ass_process_chunk(m_script, bytes.data(), bytes.size(), startMs, durationMs);
    if (m_script->n_events > before) {
        m_scriptBytes += bytes.size();
        m_steadyUntil = m_steadyFrom;
    }
    clampEvents(before);
    dropOversizedDrawings(before);
    return true;
}

QList<TaroSubtitleItem> TaroSubtitleASS::render(double time)
{
    QList<TaroSubtitleItem> items;
    if (!m_renderer || !m_script)
        return items;
    const long long ms = static_cast<long long>(std::floor(time * 1000.0 + 0.5));
    boundMoment(ms);
    int changed = 0;
    ASS_Image *frame = ass_render_frame(m_renderer, m_script, ms, &changed);
    if (!frame) {
        m_frameImages.clear();
        return items;
    }
    if (changed != 0 || m_frameImages.isEmpty()) {
        const TaroSubtitleTrack *owner = track();
        const qint64 canvas
            = qint64(std::max(owner->canvasWidth(), 1)) * std::max(owner->canvasHeight(), 1);
        int left = 0;
        m_frameImages = imagesFromFrame(frame, qint64(kAssMomentCanvases * canvas), &left);
        if (left > 0)
            tellOnce(m_pixelsTold,
                QStringLiteral("%1: images past %2 times the canvas at one moment were left out, "
                               "%3 at %4 ms")
                    .arg(sourceName())
                    .arg(kAssMomentCanvases)
                    .arg(left)
                    .arg(ms));
    }
    for (const QImage &image : qAsConst(m_frameImages))
        items << TaroSubtitleItem::fromImage(
            time, kImageDuration, m_nextImageIndex++, image, QVariantMap());
    return items;
}

void TaroSubtitleASS::flush()
{
    if (!m_script)
        return;
    ass_flush_events(m_script);
    m_scriptBytes = m_headerBytes;
    m_steadyUntil = m_steadyFrom;
}

void TaroSubtitleASS::tellOnce(bool &told, const QString &message)
{
    if (told)
        return;
    told = true;
    taroLog(kTag, TaroLogWarning, message);
}

QByteArray TaroSubtitleASS::boundScript(const QByteArray &bytes)
{
    TaroAssScriptCuts cuts;
    const QByteArray bounded = boundedAssScript(bytes, kAssScriptLimit - m_scriptBytes, cuts);
    m_scriptBytes += bounded.size();
    if (cuts.longLines > 0)
        tellOnce(m_longEventTold,
            QStringLiteral("%1: %2 lines (events) longer than %3 bytes were left out")
                .arg(sourceName())
                .arg(cuts.longLines)
                .arg(kAssEventLimit));
    if (cuts.cutBytes > 0)
        tellOnce(m_scriptCutTold,
            QStringLiteral("%1: the script passes %2 bytes, the last %3 bytes were not read")
                .arg(sourceName())
                .arg(kAssScriptLimit)
                .arg(cuts.cutBytes));
    return bounded;
}

void TaroSubtitleASS::dropOversizedDrawings(int first)
{
    const int columns = playColumns(m_script);
    const int rows = playRows(m_script);
    const double styleScale = largestStyleScale(m_script);
    QVector<int> dropped;
    QString firstFault;
    for (int i = std::max(first, 0); i < m_script->n_events; ++i) {
        const char *text = m_script->events[i].Text;
        if (!text)
            continue;
        const QString fault = assDrawingFault(
            QByteArray::fromRawData(text, int(std::strlen(text))), columns, rows, styleScale);
        if (fault.isEmpty())
            continue;
        dropped << i;
        if (firstFault.isEmpty())
            firstFault = fault;
    }
    if (dropped.isEmpty())
        return;
    removeEvents(dropped);
    tellOnce(m_drawingTold,
        QStringLiteral("%1: %2 events with drawings past the bounds were dropped (coordinates "
                       "within %3 and boxes, scaled and sheared, within %4 times the play "
                       "resolution; at most %5 points; scales up to \\p%6); the first: %7")
            .arg(sourceName())
            .arg(dropped.size())
            .arg(kAssDrawingReach)
            .arg(kAssDrawingExtent)
            .arg(kAssDrawingPointLimit)
            .arg(kAssDrawingScaleLimit)
            .arg(firstFault));
}

void TaroSubtitleASS::boundMoment(long long ms)
{
    // The same events stay shown till one starts or ends: only then is it looked again.
    if (m_steadyUntil > m_steadyFrom && ms >= m_steadyFrom && ms < m_steadyUntil)
        return;
    struct Shown
    {
        long long start;
        int order;
        int index;
        qint64 bytes;
        qint64 glyphs;
    };
    QVector<Shown> shown;
    qint64 total = 0;
    // Fonts of the script or its container may hold what the system's don't: their glyphs are
    // not told apart.
    const FcCharSet *characters
        = m_attachedFonts.isEmpty() && !m_ownFonts ? systemCharacters() : nullptr;
    std::function<bool(uint)> hasGlyph;
    if (characters)
        hasGlyph = [characters](uint point) { return FcCharSetHasChar(characters, point); };
    long long from = LLONG_MIN;
    long long until = LLONG_MAX;
    // Every event's times, as libass looks at them itself for every picture.
    for (int i = 0; i < m_script->n_events; ++i) {
        const ASS_Event &event = m_script->events[i];
        const long long end = eventEnd(event);
        if (shownAt(event, ms)) {
            const qint64 length = event.Text ? qint64(std::strlen(event.Text)) : 0;
            const qint64 bytes = std::max<qint64>(length, kAssMomentEventBytes);
            const qint64 glyphs = assGlyphCost(
                QByteArray::fromRawData(event.Text ? event.Text : "", int(length)), hasGlyph);
            shown.append({ event.Start, event.ReadOrder, i, bytes, glyphs });
            total += bytes;
            from = std::max(from, event.Start);
            until = std::min(until, end);
        } else if (event.Start > ms) {
            until = std::min(until, event.Start);
        } else {
            from = std::max(from, std::min(end, ms));
        }
    }
    // The events that started first stay, as they were shown before the others came; the
    // drawings of those within the text budget are read.
    std::sort(shown.begin(), shown.end(), [](const Shown &a, const Shown &b) {
        return std::tie(a.start, a.order, a.index) < std::tie(b.start, b.order, b.index);
    });
    const int columns = playColumns(m_script);
    const int rows = playRows(m_script);
    const double styleScale = largestStyleScale(m_script);
    const bool styleRotated = anyStyleRotated(m_script);
    QVector<int> dropped;
    qint64 keptBytes = 0;
    qint64 keptGlyphs = 0;
    double keptScreens = 0.0;
    for (const Shown &event : qAsConst(shown)) {
        double screens = 0.0;
        if (keptBytes + event.bytes <= kAssMomentLimit
            && keptGlyphs + event.glyphs <= kAssMomentGlyphs) {
            const char *text = m_script->events[event.index].Text;
            if (text)
                assDrawingFault(QByteArray::fromRawData(text, int(std::strlen(text))), columns,
                    rows, styleScale, &screens, styleRotated);
            if (keptScreens + screens <= kAssMomentScreens) {
                keptBytes += event.bytes;
                keptGlyphs += event.glyphs;
                keptScreens += screens;
                continue;
            }
        }
        dropped << event.index;
    }
    if (!dropped.isEmpty()) {
        std::sort(dropped.begin(), dropped.end());
        removeEvents(dropped);
        tellOnce(m_momentTold,
            QStringLiteral("%1: events shown at once past %2 bytes of text (each counting at "
                           "least %3), %4 glyphs (each event counting at least %5, an animated "
                           "glyph %6) or drawings of %7 times the play resolution were dropped, "
                           "%8 at %9 ms")
                .arg(sourceName())
                .arg(kAssMomentLimit)
                .arg(kAssMomentEventBytes)
                .arg(kAssMomentGlyphs)
                .arg(kAssMomentEventGlyphs)
                .arg(kAssAnimatedGlyphCost)
                .arg(kAssMomentScreens)
                .arg(dropped.size())
                .arg(ms));
    }
    m_steadyFrom = from;
    m_steadyUntil = until;
}

void TaroSubtitleASS::removeEvents(const QVector<int> &indices)
{
    if (indices.isEmpty())
        return;
    int kept = indices.first();
    int next = 0;
    for (int i = indices.first(); i < m_script->n_events; ++i) {
        if (next < indices.size() && indices.at(next) == i) {
            ass_free_event(m_script, i);
            ++next;
        } else {
            m_script->events[kept++] = m_script->events[i];
        }
    }
    m_script->n_events = kept;
    m_steadyUntil = m_steadyFrom;
}

QList<QImage> TaroSubtitleASS::imagesFromFrame(const ass_image *frame, qint64 pixelLimit, int *left)
{
    QList<QImage> images;
    qint64 pixels = 0;
    for (const ASS_Image *image = frame; image; image = image->next) {
        if (image->w <= 0 || image->h <= 0)
            continue;
        const qint64 area = qint64(image->w) * image->h;
        if (pixelLimit >= 0 && pixels + area > pixelLimit) {
            if (left)
                ++*left;
            continue;
        }
        pixels += area;
        QImage result(image->w, image->h, QImage::Format_ARGB32);
        if (result.isNull())
            continue;
        result.setOffset(QPoint(image->dst_x, image->dst_y));
        const quint32 rgb = image->color >> 8;
        const quint32 opacity = 255 - (image->color & 0xFF);
        for (int y = 0; y < image->h; ++y) {
            const unsigned char *coverage = image->bitmap + qptrdiff(y) * image->stride;
            auto *line = reinterpret_cast<quint32 *>(result.scanLine(y));
            for (int x = 0; x < image->w; ++x) {
                const quint32 v = coverage[x];
                line[x] = v == 0 ? 0 : ((v * opacity / 255) << 24) | rgb;
            }
        }
        images << result;
    }
    return images;
}
