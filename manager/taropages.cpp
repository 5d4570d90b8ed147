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
