#include "manager/taropages.h"

TaroPage::TaroPage(QWidget *parent)
    : QFrame(parent)
{
}

void TaroPage::init(const QDBusConnection &conn)
{
    Q_UNUSED(conn)
}

void TaroPage::refresh()
{
}

void TaroServerPage::updateState(bool ok, bool busy, bool started)
{
    Q_UNUSED(ok)
    Q_UNUSED(busy)
    Q_UNUSED(started)
}
