/*
 * Parses a SAMI document in one pass and then serves its items from memory. readHeader loads all
 * remaining text into m_reader, sends style sheet text to parseStyle and, at the BODY tag, lets
 * readBody carry on from the same position. parseStyle fills the map from language code to class
 * name; readBody collects text per class and stores it through addClassItem. The style sheet has
 * to come before the body, because readBody finally drops the languages whose class got no items.
 * After that selectLanguage merely switches the class that readItem reads from.
 */
#include "subtitle/tarosubtitleformatsami.h"

#include "av/taroavlanguages.h"
#include "subtitle/tarossaoverride.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

namespace {

const QString kCaptionType = QStringLiteral("CC");
const QString kUnknownName = QStringLiteral("Unknown");
const QString kStyleSheetType = QStringLiteral("text/css");
// Text of the last SYNC block lasts this long.
const double kLastSyncDuration = 4.0;
const double kMillisecondsPerSecond = 1000.0;

const QStringList kKeptTags = { QStringLiteral("b"), QStringLiteral("u"), QStringLiteral("i"),
    QStringLiteral("s"), QStringLiteral("q"), QStringLiteral("font"), QStringLiteral("br"),
    QStringLiteral("sub"), QStringLiteral("sup"), QStringLiteral("tt") };

// No match gives an empty string, which parseStyle treats as a missing property and replaces with
// a default.
QString firstGroup(const QRegularExpression &pattern, const QString &text)
{
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

// A SYNC start in whole milliseconds; anything else counts as 0.
qint64 syncMilliseconds(const QString &value)
{
    // The whole value must be a number: "1200" gives 1200, while "1200ms" gives 0. A negative
    // number is passed on as it is.
    bool ok = false;
    const qint64 milliseconds = value.toLongLong(&ok, 10);
    return ok ? milliseconds : 0;
}

// The rest of the line reader as text; a NUL byte ends it.
QString utf8UpToNul(const QByteArray &bytes)
{
    // The search for the NUL is bounded by the array's size, so bytes without one are decoded in
    // full. Invalid UTF-8 becomes replacement characters and does not stop the parse.
    return QString::fromUtf8(
        bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

} // namespace

const char TaroSubtitleFormatSami::kName[] = "sami";

QString TaroSubtitleFormatSami::formatName()
{
    return QString::fromLatin1(kName);
}

TaroSubtitleFormatSami::TaroSubtitleFormatSami(TaroSubtitleTrack *track)
    : TaroSubtitleFormat(track)
{
    for (const QString &tag : kKeptTags)
        m_reader.addHtmlTag(tag);
}

QString TaroSubtitleFormatSami::name() const
{
    return formatName();
}

QStringList TaroSubtitleFormatSami::languages() const
{
    return m_languageClasses.keys();
}

void TaroSubtitleFormatSami::selectLanguage(const QString &language)
{
    // Keys are never empty, since parseStyle falls back to "#" and a name, so an empty language
    // selects the default class. Nothing is parsed again, because the items of the other classes
    // are kept as well.
    m_selectedClass = m_languageClasses.value(language, m_defaultClass);
}

bool TaroSubtitleFormatSami::readHeader(TaroSubtitleLineReader &reader)
{
    // This takes everything left in the line reader, which is why readItem ignores the reader it
    // is given.
    m_reader.setText(utf8UpToNul(reader.readAll()));
    m_languageClasses.clear();
    m_classItems.clear();
    bool inStyle = false;
    for (;;) {
        switch (m_reader.nextToken()) {
        case TaroSubtitleMarkupReader::End:
            return false;
        case TaroSubtitleMarkupReader::StartTag:
            // readBody continues with the token after this tag and its result becomes the result
            // of the header. A document that ends without a BODY tag is refused.
            if (m_reader.tagName() == QLatin1String("body"))
                return readBody();
            // Every start tag sets the flag anew, so a STYLE element of another type, or with no
            // type, is not parsed as a style sheet.
            inStyle = m_reader.tagName() == QLatin1String("style")
                && m_reader.attribute(QStringLiteral("type")).toLower() == kStyleSheetType;
            break;
        case TaroSubtitleMarkupReader::EndTag:
            if (m_reader.tagName() == QLatin1String("style"))
                inStyle = false;
            break;
        case TaroSubtitleMarkupReader::Text:
        // Style sheets in SAMI files are commonly wrapped in a markup comment, so both kinds of
        // token are accepted while inside STYLE.
        case TaroSubtitleMarkupReader::Comment:
            if (inStyle) {
                TaroSubtitleLineReader lines;
                lines.setText(m_reader.tokenText());
                QStringList css;
                // The test is for null, not empty: a blank line inside the style sheet must not
                // end the loop.
                for (QString line = lines.readLine(); !line.isNull(); line = lines.readLine())
                    css << line;
                parseStyle(css);
            }
            break;
        }
    }
}

// Turns each caption class rule into an entry of m_languageClasses. For ".ENUSCC { Name: English;
// lang: en-US; }" the class is "ENUSCC", the name "English" and the language "en-US"; there is no
// SAMIType, so it counts as "CC". Each property needs its closing semicolon to be recognised.
void TaroSubtitleFormatSami::parseStyle(const QStringList &lines)
{
    const auto caseless = QRegularExpression::CaseInsensitiveOption;
    static const QRegularExpression classRule(
        QStringLiteral("\\.(\\w+)\\s*(\\{\\s*.+|\\s*)$"), caseless);
    static const QRegularExpression namePattern(
        QStringLiteral("\\s*Name\\s*:\\s*([^;]+);"), caseless);
    static const QRegularExpression langPattern(
        QStringLiteral("\\s*Lang\\s*:\\s*([^;]+);"), caseless);
    static const QRegularExpression typePattern(
        QStringLiteral("\\s*SAMIType\\s*:\\s*([^;]+);"), caseless);

    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch rule = classRule.match(lines.at(i));
        if (!rule.hasMatch())
            continue;
        const QString className = rule.captured(1).trimmed();
        QString body = rule.captured(2).trimmed();
        if (body.startsWith(QLatin1Char('{'))) {
            // Advancing the outer index here keeps the lines of the rule from being scanned as
            // rules of their own. A rule that is never closed takes in the rest of the sheet.
            while (!body.contains(QLatin1Char('}')) && i + 1 < lines.size()) {
                const QString next = lines.at(++i);
                if (!next.isEmpty())
                    body += QLatin1Char(' ') + next;
            }
            const int close = body.indexOf(QLatin1Char('}'));
            // Cutting at the first brace keeps properties of a following rule on the same line out
            // of this one.
            if (close >= 0)
                body = body.left(close).trimmed();
        }
        QString name = unquote(firstGroup(namePattern, body));
        const QString language = unquote(firstGroup(langPattern, body));
        QString type = unquote(firstGroup(typePattern, body)).toUpper();
        // A class without a type is taken as captions, while a class that declares another type is
        // left out. The value was put in upper case, so "cc" passes too.
        if (type.isEmpty())
            type = kCaptionType;
        if (type != kCaptionType)
            continue;
        if (name.isEmpty())
            name = kUnknownName;
        // The key is tried in three steps: the Lang value, then the Name value read as a language,
        // then "#" plus the name. A class with neither property ends as "#Unknown" if no code is
        // found for that name.
        QString code = languageCode(language, QString());
        if (code.isEmpty())
            code = languageCode(name, QString());
        if (code.isEmpty())
            code = QStringLiteral("#") + name;
        if (m_defaultClass.isEmpty())
            m_defaultClass = className;
        // If two classes map to the same code, the later one replaces the earlier in the map,
        // while m_defaultClass stays with the first.
        m_languageClasses.insert(code, className);
    }
}

bool TaroSubtitleFormatSami::readBody()
{
    QString currentClass = m_selectedClass;
    bool inParagraph = false;
    bool syncSeen = false;
    double syncStart = 0.0;
    QMap<QString, QString> gathered; // class name to its text of the current SYNC block

    // Every class with text in the block gets an item with the same start and duration. Clearing
    // afterwards keeps this text out of the next block.
    const auto emitGathered = [&](double duration) {
        for (auto it = gathered.cbegin(); it != gathered.cend(); ++it)
            addClassItem(it.key(), syncStart, duration, it.value());
        gathered.clear();
    };

    for (;;) {
        const TaroSubtitleMarkupReader::TokenKind kind = m_reader.nextToken();
        if (kind == TaroSubtitleMarkupReader::End)
            break;
        const QString tag = m_reader.tagName();
        if (kind == TaroSubtitleMarkupReader::StartTag && tag == QLatin1String("sync")) {
            inParagraph = false;
            const QString start = m_reader.attribute(QStringLiteral("start"));
            // A SYNC without a start closes the open paragraph but does not end the running block.
            if (start.isEmpty())
                continue;
            const double seconds = syncMilliseconds(start) / kMillisecondsPerSecond;
            // With starts 1000 and 3500, the second tag is put back, the first block is stored as
            // 1.0 s lasting 2.5 s, and the flag is cleared. The next pass reads the same tag
            // again, finds the flag cleared and sets the start to 3.5 s.
            if (syncSeen) {
                // This SYNC ends the block before it, then starts its own on the next read.
                m_reader.unreadToken();
                emitGathered(seconds - syncStart);
                syncSeen = false;
            } else {
                syncStart = seconds;
                syncSeen = true;
            }
        } else if (kind == TaroSubtitleMarkupReader::StartTag && tag == QLatin1String("p")) {
            // A paragraph without a class stays in the class of the paragraph before it; the first
            // one falls back to the selected class.
            currentClass = m_reader.attribute(QStringLiteral("class"), currentClass);
            inParagraph = true;
        } else if (kind == TaroSubtitleMarkupReader::EndTag && tag == QLatin1String("p")) {
            inParagraph = false;
        } else if (kind == TaroSubtitleMarkupReader::Text && inParagraph) {
            // Several paragraphs of one class within a block are joined without a separator.
            gathered[currentClass] += m_reader.tokenText();
        }
    }
    if (syncSeen)
        emitGathered(kLastSyncDuration);
    // Every class's items are read: the text would only take memory from now on.
    m_reader.setText(QString());

    // value() is used since operator[] would add empty lists to m_classItems. erase returns the
    // next iterator, so the loop advances only when nothing is removed.
    for (auto it = m_languageClasses.begin(); it != m_languageClasses.end();) {
        if (m_classItems.value(it.value()).isEmpty())
            it = m_languageClasses.erase(it);
        else
            ++it;
    }
    return !m_languageClasses.isEmpty();
}

void TaroSubtitleFormatSami::addClassItem(
    const QString &className, double start, double duration, QString text)
{
    // Repairs colours written without a hash: " color=ff0000>" becomes " color=\"#ff0000\">". A
    // value that already has the hash does not match and stays unchanged.
    static const QRegularExpression bareColour(
        QStringLiteral("(\\s+color\\s*=\\s*)[\"']?([0-9a-fA-F]{6})[\"']?([\\s>])"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(bareColour, QStringLiteral("\\1\"#\\2\"\\3"));
    QList<TaroSubtitleItem> &items = m_classItems[className];
    // The track reads no more than this of a class; the rest would only take memory.
    if (items.size() >= kSubtitleItemLimit)
        return;
    QVariantMap properties;
    const QString html = ssaTextToHtml(text.trimmed(), properties, true);
    // The index is the position in this class's list, the same number readItem looks the item up
    // by.
    items.append(TaroSubtitleItem::fromText(start, duration, items.size(), html, properties));
}

bool TaroSubtitleFormatSami::readItem(TaroSubtitleLineReader &, int index, TaroSubtitleItem &item)
{
    // This copy of the list shares its data, so no items are duplicated. An index past the end
    // returns false, as does a class without items.
    const QList<TaroSubtitleItem> items = m_classItems.value(m_selectedClass);
    if (index < 0 || index >= items.size())
        return false;
    item = items.at(index);
    return true;
}
