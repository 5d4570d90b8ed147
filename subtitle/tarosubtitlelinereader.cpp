/*
 * Walks a byte offset over one UTF-8 buffer: readLine moves it past the next line feed, unreadLine
 * searches back for the feed before, readAll takes what is left. A line past the cap is decoded
 * only in its first 4000 bytes, so a huge line costs a scan but no huge string.
 */
#include "subtitle/tarosubtitlelinereader.h"

#include "subtitle/tarosubtitlelimits.h"

namespace {

const QChar kByteOrderMark(0xFEFF);
// No character takes more UTF-8 bytes: decoding this many holds every character of a line at
// its cap.
const int kMostUtf8Bytes = 4;

} // namespace

void TaroSubtitleLineReader::setText(const QString &text)
{
    m_data = text.startsWith(kByteOrderMark) ? text.mid(1).toUtf8() : text.toUtf8();
    m_position = 0;
    m_cutLines = 0;
}

void TaroSubtitleLineReader::setData(const QByteArray &bytes)
{
    m_data = bytes;
    m_position = 0;
    m_cutLines = 0;
}

void TaroSubtitleLineReader::dropData()
{
    m_data = QByteArray();
    m_position = 0;
}

QString TaroSubtitleLineReader::readLine()
{
    if (atEnd())
        return QString();
    const int feed = m_data.indexOf('\n', m_position);
    const int end = feed < 0 ? m_data.size() : feed;
    const char *begin = m_data.constData() + m_position;
    // The offset moves past the whole line even when a NUL cuts it, so the bytes behind the NUL
    // are dropped. Only without a NUL is the last byte the one before the feed, where a carriage
    // return may stand.
    int length = int(qstrnlen(begin, uint(end - m_position)));
    const bool nulInLine = length < end - m_position;
    if (!nulInLine && length > 0 && begin[length - 1] == '\r')
        --length;
    m_position = feed < 0 ? m_data.size() : feed + 1;
    if (length == 0)
        return QLatin1String(""); // empty, not null: only the end gives a null line
    if (length <= kSubtitleLineLimit)
        return QString::fromUtf8(begin, length);
    const int decoded = qMin(length, kMostUtf8Bytes * kSubtitleLineLimit);
    QString line = QString::fromUtf8(begin, decoded);
    if (line.size() > kSubtitleLineLimit) {
        int keep = kSubtitleLineLimit;
        if (line.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        line.truncate(keep);
        ++m_cutLines;
    } else if (decoded < length) {
        ++m_cutLines;
    }
    return line;
}

void TaroSubtitleLineReader::unreadLine()
{
    // The search skips the feed that ended the line: after "ab\ncd\n" the offset 6 searches back
    // from byte 4, finds the feed at 2 and becomes 3.
    m_position = m_position >= 2 ? m_data.lastIndexOf('\n', m_position - 2) + 1 : 0;
}

QByteArray TaroSubtitleLineReader::readAll()
{
    const QByteArray rest = m_position == 0 ? m_data : m_data.mid(m_position);
    m_position = m_data.size();
    return rest;
}
