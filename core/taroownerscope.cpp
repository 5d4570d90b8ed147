#include "core/taroownerscope.h"

#include <QtGlobal>

namespace {

thread_local TaroOwnerScope *t_innermost = nullptr;

const QString kAccountKind = QStringLiteral("account:");
const QString kAddressKind = QStringLiteral("address:");

} // namespace

TaroOwnerScope::TaroOwnerScope(const QString &owner)
    : m_owner(owner)
    , m_outer(t_innermost)
{
    t_innermost = this;
}

TaroOwnerScope::~TaroOwnerScope()
{
    t_innermost = m_outer;
}

QString TaroOwnerScope::accountOwner(const QString &name)
{
    return kAccountKind + name;
}

QString TaroOwnerScope::addressOwner(const QString &address)
{
    return kAddressKind + address;
}

QString TaroOwnerScope::current()
{
    for (const TaroOwnerScope *scope = t_innermost; scope; scope = scope->m_outer) {
        if (!scope->m_owner.isEmpty())
            return scope->m_owner;
    }
    return QString();
}

void TaroOwnerScope::turnAway(int retryAfterSeconds)
{
    for (TaroOwnerScope *scope = t_innermost; scope; scope = scope->m_outer)
        scope->m_retryAfter = qMax(1, retryAfterSeconds);
}
