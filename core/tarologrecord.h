#ifndef TAROLOGRECORD_H
#define TAROLOGRECORD_H

#include "core/tarologger.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// The form of one log record, shared by the daemon's log and the manager's view of it:
// "L\thh:mm:ss\ttag\tmessage[\tcount]", L the level's letter; a message that repeats the last
// record is counted on it instead of added again.
namespace TaroLogRecord {

QByteArray levelLetter(int level);
// Fields of a record; a TAB at the very end opens no further empty field.
QList<QByteArray> fields(const QByteArray &record);
// Adds the record of `message` to `records`, or counts it on the last one when that one has
// the same level, tag and text (the time then becomes now's). True when a record was added.
bool append(QList<QByteArray> &records, TaroLogLevel level, const QByteArray &tag,
    const QByteArray &message);
// The level a Qt message of `type` is logged at; false for the types that are not logged.
bool levelOfQtMessage(QtMsgType type, TaroLogLevel *level);

} // namespace TaroLogRecord

#endif // TAROLOGRECORD_H
