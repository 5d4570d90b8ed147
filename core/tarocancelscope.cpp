/*
 * Links the cancel scopes of each thread into a chain from the innermost outwards and asks their
 * checks until one says yes.
 */
#include "core/tarocancelscope.h"

namespace {

thread_local TaroCancelScope *t_innermost = nullptr;

} // namespace

TaroCancelScope::TaroCancelScope(Check check)
    : m_check(std::move(check))
    , m_outer(t_innermost)
{
    t_innermost = this;
}

TaroCancelScope::~TaroCancelScope()
{
    // Scopes must end in reverse order on the thread that made them, or the chain would keep a
    // dead scope.
    t_innermost = m_outer;
}

bool TaroCancelScope::isCancelled()
{
    for (const TaroCancelScope *scope = t_innermost; scope; scope = scope->m_outer) {
        if (scope->m_check && scope->m_check())
            return true;
    }
    return false;
}
