#ifndef TAROMETACURSOR_H
#define TAROMETACURSOR_H

#include "library/taromediainfo.h"
#include "library/tarorecententry.h"

#include <QSharedPointer>

class QSqlQuery;

// Shared handle of one executed list query of the metadata registry; null when it failed.
// It runs on its thread's own database connection: step through it and drop it on the
// thread that obtained it.
class TaroMetaCursor
{
public:
    TaroMetaCursor();

    bool isNull() const { return !m_query; }
    // The next row with a duration that is not negative; false at the end.
    bool nextInfo(TaroMediaInfo &row);
    bool nextRecent(TaroRecentEntry &row);

private:
    friend class TaroMetaRegistry;
    explicit TaroMetaCursor(const QSharedPointer<QSqlQuery> &query);

    QSharedPointer<QSqlQuery> m_query;
};

#endif // TAROMETACURSOR_H
