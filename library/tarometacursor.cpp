/*
 * Steps through the rows of an already executed query and turns them into info or progress
 * records; a cursor only moves forward, and a null one ends at once.
 */
#include "library/tarometacursor.h"

#include "library/tarometaregistry.h"

#include <QSqlQuery>
#include <QVariant>

TaroMetaCursor::TaroMetaCursor() = default;

TaroMetaCursor::TaroMetaCursor(const QSharedPointer<QSqlQuery> &query)
    : m_query(query)
{
}

bool TaroMetaCursor::nextInfo(TaroMediaInfo &row)
{
    if (!m_query)
        return false;
    // Rows that readInfoRow() refuses are skipped; the empty QFileInfo turns off its comparison
    // with the file.
    while (m_query->next()) {
        if (TaroMetaRegistry::readInfoRow(*m_query, QFileInfo(), row))
            return true;
    }
    return false;
}

bool TaroMetaCursor::nextRecent(TaroRecentEntry &row)
{
    if (!m_query || !m_query->next())
        return false;
    row.path = m_query->value(0).toString() + m_query->value(1).toString();
    row.updated = m_query->value(2).toLongLong();
    row.progress = m_query->value(3).toDouble();
    return true;
}
