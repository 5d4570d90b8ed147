/*
 * Keeps a host and a nesting count per thread; a wait that finds the count at 0 lends to the host,
 * if any, and its destructor reclaims from it.
 */
#include "core/tarolongwait.h"

namespace {

thread_local TaroLongWait::Host *t_host = nullptr;
// Long waits open on this thread for the current host.
thread_local int t_depth = 0;

} // namespace

TaroLongWait::Host::~Host() = default;

TaroLongWait::HostScope::HostScope(Host *host)
    : m_outerHost(t_host)
    , m_outerDepth(t_depth)
{
    t_host = host;
    // Lets a wait inside this work lend even within an outer wait.
    t_depth = 0;
}

TaroLongWait::HostScope::~HostScope()
{
    t_host = m_outerHost;
    t_depth = m_outerDepth;
}

TaroLongWait::TaroLongWait()
{
    if (t_depth++ == 0 && t_host) {
        m_lentTo = t_host;
        m_lentTo->lendThread();
    }
}

TaroLongWait::~TaroLongWait()
{
    --t_depth;
    if (m_lentTo)
        m_lentTo->reclaimThread();
}
