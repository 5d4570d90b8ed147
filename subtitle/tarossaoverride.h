#ifndef TAROSSAOVERRIDE_H
#define TAROSSAOVERRIDE_H

#include <QString>
#include <QVariantMap>

// SSA override blocks ({\an8}, {\i1}, {\c&H00FFFF&}) inside SubRip, SAMI and stream text: the
// text becomes item HTML, and what HTML cannot say goes into the item's properties. Re-entrant.
// htmlInput is true for text that is HTML already (SAMI).
QString ssaTextToHtml(const QString &text, QVariantMap &properties, bool htmlInput);

// Qt alignment flags of an SSA alignment number: numpad for \an, the legacy numbering for \a.
int ssaAlignmentToQt(int value, bool numpad);

#endif // TAROSSAOVERRIDE_H
