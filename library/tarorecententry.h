#ifndef TARORECENTENTRY_H
#define TARORECENTENTRY_H

#include <QString>

// How far one user got in one media file.
struct TaroRecentEntry
{
    QString path;
    qint64 updated = 0; // ms since the epoch
    double progress = 0; // percent
};

#endif // TARORECENTENTRY_H
