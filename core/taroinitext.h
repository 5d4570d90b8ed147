#ifndef TAROINITEXT_H
#define TAROINITEXT_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSettings>

// The INI text of the settings file, read and written in memory, in the form Qt's INI format
// with the UTF-8 codec gives it: its escapes of keys and values, its typed values ("@Rect(...)",
// "@Variant(...)", ...) and its lists. What either of them writes reads the same in the other.
// Needs no file of its own, so a full or missing temporary folder changes nothing.
//
// Every line is read on its own, so that a hand edit's mistake costs that line alone. Where a
// text reads otherwise than in Qt's reader, it is text neither writes (they escape line ends,
// '"' and '\' in values, and write no comments):
// - a line starting with '#' is a comment; Qt reads one holding '=' as a key;
// - a quote still open at the end of a line ends the value there; Qt goes on through the line
//   end (LF, CR or CRLF, kept as it is in the value) and the lines after, to the next quote;
// - a '\' ending a line ends the value there; Qt goes on with the next line;
// - a value that is not UTF-8 is read as Windows-1252 (Latin-1 but for 0x80 to 0x9F, where
//   Windows editors put quotes, dashes and the euro sign); Qt reads its bytes as replacement
//   characters.
// Escaped line ends ("\r", "\n") read as in Qt, CR and LF kept as they are.
class TaroIniText
{
public:
    // What a read finds besides the keys. Line numbers count from 1, as an editor shows them.
    struct Reading
    {
        QSettings::SettingsMap keys;
        // The line each key was read from last.
        QHash<QString, int> keyLines;
        // Lines read as nothing, with why, in line order: a "#" comment, a line without "=", a
        // key set again further on.
        QList<QPair<int, QString>> leftOut;
        // Lines whose key is kept but that no program writes, with why: a quote left open, a
        // "\" at the end, a section name without "]" (read as the name it holds, as Qt does).
        QList<QPair<int, QString>> readInPart;
        // Lines whose value is not UTF-8 (a hand edit in a Windows editor), read as
        // Windows-1252.
        QList<int> latin1Lines;
        // Key lines read, a key read twice counting twice.
        int keyCount = 0;
        // The last line when the text ends without a line end (as a file cut short does); 0
        // when it ends with one.
        int unendedLine = 0;
    };

    // Reads `text`: a byte-order mark and LF, CRLF or CR line ends are taken as Qt takes them.
    static Reading read(const QByteArray &text);
    // The text of `map`: a section for each first part of a key, in key order, as Qt writes it.
    static QByteArray write(const QSettings::SettingsMap &map);
};

#endif // TAROINITEXT_H
