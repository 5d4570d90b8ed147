#ifndef TAROPROCNUMBERS_H
#define TAROPROCNUMBERS_H

#include <QLatin1String>
#include <QVariantMap>

// Numbers a client sends in a command, read so that no value, however large, small or odd,
// reaches the commands' arithmetic outside a range they can work with. A number (JSON integer
// or fraction; a fraction read as an int is rounded) or a text holding one (a whole number for
// requestInt, as QVariant::toInt reads texts) is clamped into [min, max]; an absent key and
// anything else, NaN included, gives the fallback.

int requestInt(const QVariantMap &map, QLatin1String key, int fallback, int min, int max);
double requestDouble(
    const QVariantMap &map, QLatin1String key, double fallback, double min, double max);

#endif // TAROPROCNUMBERS_H
