/*
 * Builds and takes apart tab-separated log records and folds an immediate repeat into the record
 * before it. Appending cleans the message, splits the last record into fields and compares
 * everything but the time and count; a match rewrites that record in place, anything else adds a
 * new one. The caller owns the list, and nothing here locks it or limits its length.
 */
#include "core/tarologrecord.h"

#include <QTime>

namespace {

const char kFieldSeparator = '\t';
const char kTimeFormat[] = "hh:mm:ss";
// The fields of a record: level, time, tag, text and, once repeated, the count.
enum Field { Letter = 0, Time = 1, Tag = 2, Text = 3, Count = 4 };

QByteArray joinFields(const QList<QByteArray> &fields)
{
    QByteArray joined;
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined += kFieldSeparator;
        joined += fields.at(i);
    }
    return joined;
}

} // namespace

QByteArray TaroLogRecord::levelLetter(int level)
{
    switch (level) {
    case TaroLogDebug:
        return QByteArrayLiteral("D");
    case TaroLogVerbose:
        return QByteArrayLiteral("V");
    case TaroLogWarning:
        return QByteArrayLiteral("W");
    case TaroLogError:
        return QByteArrayLiteral("E");
    default:
        return QByteArrayLiteral("I");
    }
}

QList<QByteArray> TaroLogRecord::fields(const QByteArray &record)
{
    // The text "a", TAB, "b", TAB splits into a, b and an empty field, which is then dropped.
    QList<QByteArray> fields = record.split(kFieldSeparator);
    if (record.endsWith(kFieldSeparator))
        fields.removeLast();
    return fields;
}

bool TaroLogRecord::append(QList<QByteArray> &records, TaroLogLevel level, const QByteArray &tag,
    const QByteArray &message)
{
    QByteArray text = message;
    // A TAB in the message would shift the fields after it. Replacing it before the comparison
    // also lets the repeat match the stored text. The tag is stored as given, so it must hold no
    // TAB.
    text.replace(kFieldSeparator, ' ');
    const QByteArray letter = levelLetter(level);
    const QByteArray time = QTime::currentTime().toString(QLatin1String(kTimeFormat)).toLatin1();

    if (!records.isEmpty()) {
        QList<QByteArray> last = fields(records.constLast());
        // The size test comes first and keeps the indexing valid for a record with fewer than four
        // fields.
        if (last.size() > Text && last.at(Letter) == letter && last.at(Tag) == tag
            && last.at(Text) == text) {
            last[Time] = time;
            // A record without a count stands for one message, so its first repeat writes 2, the
            // next 3.
            if (last.size() > Count)
                last[Count] = QByteArray::number(last.at(Count).toLongLong() + 1);
            else
                last.append(QByteArrayLiteral("2"));
            records.last() = joinFields(last);
            return false;
        }
    }
    records.append(letter + kFieldSeparator + time + kFieldSeparator + tag + kFieldSeparator + text);
    return true;
}

bool TaroLogRecord::levelOfQtMessage(QtMsgType type, TaroLogLevel *level)
{
    switch (type) {
    case QtDebugMsg:
        *level = TaroLogDebug;
        return true;
    case QtWarningMsg:
        *level = TaroLogWarning;
        return true;
    case QtCriticalMsg:
    case QtFatalMsg:
        *level = TaroLogError;
        return true;
    // QtInfoMsg ends up here, and the level is left unset.
    default:
        return false;
    }
}
