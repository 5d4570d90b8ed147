#ifndef TAROINITEXT_H
#define TAROINITEXT_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSettings>

// The INI text of the settings file, read and written in memory, in the form Qt's INI format
// with the UTF-8 codec gives it: its escapes of keys and values, its typed values ("@Rect(...)",
// "@Variant(...)", ...) and its lists. A file either of them wrote reads the same in the other.
// Needs no file of its own, so a full or missing temporary folder changes nothing.
class TaroIniText
{
public:
    // What a read finds besides the keys. Line numbers count from 1.
    struct Reading
    {
        QSettings::SettingsMap keys;
        // The line each key was read from last.
        QHash<QString, int> keyLines;
        // Lines read as nothing, with why: a "#" comment of a hand edit, a section name cut
        // short, a line without "=".
        QList<QPair<int, QString>> leftOut;
        // Lines whose value is not UTF-8 (a hand edit in a Latin-1 editor), read as Latin-1.
        QList<int> latin1Lines;
        // Key lines read, a key read twice counting twice.
        int keyCount = 0;
    };

    // Reads `text`: a byte-order mark and CRLF or CR line ends are taken as Qt takes them.
    static Reading read(const QByteArray &text);
    // The text of `map`: a section for each first part of a key, in key order, as Qt writes it.
    static QByteArray write(const QSettings::SettingsMap &map);
};

#endif // TAROINITEXT_H
