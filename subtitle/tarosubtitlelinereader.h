#ifndef TAROSUBTITLELINEREADER_H
#define TAROSUBTITLELINEREADER_H

#include <QByteArray>
#include <QString>

// The UTF-8 text of one subtitle file, header or packet, which a format reads line by line.
class TaroSubtitleLineReader
{
public:
    // Stores the text without a leading byte order mark and starts over.
    void setText(const QString &text);
    // Stores the bytes as they are and starts over.
    void setData(const QByteArray &bytes);

    // The next line without its line feed and one carriage return, up to its first NUL and at
    // most kSubtitleLineLimit characters; a null string at the end, an empty one for an empty
    // line.
    QString readLine();
    // Back to the start of the line last read.
    void unreadLine();
    // The unread rest; the reader is at its end afterwards.
    QByteArray readAll();
    void rewind() { m_position = 0; }
    // Lets go of the text once nothing more is to be read of it; the count of cut lines stays.
    void dropData();
    bool atEnd() const { return m_position >= m_data.size(); }

    QByteArray data() const { return m_data; }
    int position() const { return m_position; }
    // Lines readLine cut to the cap since the text was set.
    int cutLines() const { return m_cutLines; }

private:
    QByteArray m_data;
    int m_position = 0; // byte offset of the next unread byte
    int m_cutLines = 0;
};

#endif // TAROSUBTITLELINEREADER_H
