#ifndef TAROCHARSETDETECTION_H
#define TAROCHARSETDETECTION_H

#include <QByteArray>
#include <QString>

// The character set that uchardet names for the bytes, else fallback. Re-entrant: every call
// makes its own detector.
QString detectCharset(const QByteArray &bytes, const QString &fallback);

#endif // TAROCHARSETDETECTION_H
