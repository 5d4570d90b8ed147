#ifndef TAROPLAYLISTITEM_H
#define TAROPLAYLISTITEM_H

#include <QString>

// One answer of a play-list query: the position found (-1 when the path was not in the list),
// the number of items of the list used, and the item's virtual path.
struct TaroPlayListItem
{
    int index = -1;
    int count = 0;
    QString path;
};

#endif // TAROPLAYLISTITEM_H
