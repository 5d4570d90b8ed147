#include "core/taroownerscope.h"

#include <QtGlobal>

namespace {

thread_local TaroOwnerScope *t_innermost = nullptr;

// Literals, not objects of this file: owners are named from static initialisers of other
// files too, which may run first.
constexpr char kAccountKind[] = "account:";
constexpr char kAddressKind[] = "address:";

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
    return QLatin1String(kAccountKind) + name;
}

QString TaroOwnerScope::addressOwner(const QString &address)
{
    return QLatin1String(kAddressKind) + address;
}

QString TaroOwnerScope::current()
{
    for (const TaroOwnerScope *scope = t_innermost; scope; scope = scope->m_outer) {
        if (!scope->m_owner.isEmpty())
            return scope->m_owner;
    }
    return QString();
}
