#ifndef TAROSUBTITLEFORMATSAMI_H
#define TAROSUBTITLEFORMATSAMI_H

#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitlemarkupreader.h"

#include <QMap>

// SAMI: a style sheet of caption classes, each with a name, a language and a type, and a body of
// SYNC blocks (start in milliseconds) with P paragraphs of some class. The whole file is read by
// readHeader; readItem hands out the items of the class the track's language selects.
class TaroSubtitleFormatSami : public TaroSubtitleFormat
{
public:
    static const char kName[];
    static QString formatName();

    explicit TaroSubtitleFormatSami(TaroSubtitleTrack *track);

    QString name() const override;
    // The codes of the classes that received text, ascending.
    QStringList languages() const override;
    // The class of the language, else the class the style sheet declared first.
    void selectLanguage(const QString &language) override;
    // True when at least one caption class received text.
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;

    // The caption classes of a style sheet's lines (".ENUSCC { Name: English; lang: en-US; }").
    void parseStyle(const QStringList &lines);
    QString selectedClass() const { return m_selectedClass; }
    QString defaultClass() const { return m_defaultClass; }

private:
    // The SYNC blocks after the BODY start tag; false when no class with a language got text.
    bool readBody();
    void addClassItem(const QString &className, double start, double duration, QString text);

    TaroSubtitleMarkupReader m_reader;
    QMap<QString, QString> m_languageClasses; // language code to class name
    QMap<QString, QList<TaroSubtitleItem>> m_classItems; // class name to its items, file order
    QString m_defaultClass; // the first caption class of the style sheet
    QString m_selectedClass; // whose items readItem returns
};

#endif // TAROSUBTITLEFORMATSAMI_H
