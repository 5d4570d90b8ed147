#ifndef TAROMEDIAINFO_H
#define TAROMEDIAINFO_H

#include <QByteArray>
#include <QString>

// One cached information row of a media file, keyed by its virtual path. `updated` and
// `progress` come from the user's progress row and are 0 elsewhere.
struct TaroMediaInfo
{
    QString path;
    QString title;
    QString artist;
    QString album;
    QByteArray image;
    double duration = 0;
    int width = 0;
    int height = 0;
    qint64 size = 0; // bytes, when the row was written
    qint64 modified = 0; // ms since the epoch, when the row was written
    qint64 updated = 0; // ms since the epoch
    double progress = 0; // percent
};

#endif // TAROMEDIAINFO_H
