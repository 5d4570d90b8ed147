/*
 * Keeps the process's one vetter behind a mutex and hands out shared pointers, so a replaced
 * vetter lives until its last user drops it.
 */
#include "av/taroavvetter.h"

#include <QMutex>

namespace {

QMutex g_installedMutex;
std::shared_ptr<TaroAvVetter> g_installed; // guarded by g_installedMutex

} // namespace

TaroAvVetter::~TaroAvVetter() = default;

std::shared_ptr<TaroAvVetter> TaroAvVetter::installed()
{
    QMutexLocker lock(&g_installedMutex);
    return g_installed;
}

void TaroAvVetter::install(const std::shared_ptr<TaroAvVetter> &vetter)
{
    QMutexLocker lock(&g_installedMutex);
    g_installed = vetter;
}
