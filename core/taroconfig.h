#ifndef TAROCONFIG_H
#define TAROCONFIG_H

#include <QByteArray>
#include <QHash>
#include <QString>

class QIODevice;

// The compiled-in, read-only option table (":/config") and the version-number functions.
// Loaded by the first option() call on the main thread; only read afterwards.
class TaroConfig
{
public:
    // The value of `key` (compared byte for byte), or an empty text when absent.
    static QString option(const char *key);

    // Reads an option document: each "option" element's "key" text maps to its trimmed "value"
    // text, the last occurrence of a key winning. A malformed document keeps what came before
    // the fault.
    static QHash<QByteArray, QString> readTable(QIODevice *device);

    // Version text to a packed number (a.b.c.d one byte each, betas as (b-1).(100+n)); 0 without a
    // match.
    static int parseVersion(const QString &text);
    static QString versionText(int version, bool withBeta);
    static QString normalizeVersion(const QString &text, bool withBeta);

    // The program's own version, "3.6.1.0".
    static int appVersion();
    static QString appVersionText(bool withBeta);
};

#endif // TAROCONFIG_H
