/*
 * Supplies do-nothing defaults for init and refresh, and a connection test that answers false for
 * a null proxy.
 */
#include "manager/taropages.h"

#include <QDBusAbstractInterface>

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

bool TaroPage::reaches(const QDBusAbstractInterface *proxy)
{
    return proxy && proxy->connection().isConnected();
}
