#ifndef TAROUSERSPAGE_H
#define TAROUSERSPAGE_H

#include "manager/taroregistrypage.h"

// The daemon's accounts, name (with the user icon) and comment; every edit goes to the daemon
// through the user dialog. Keeps no account data of its own.
class TaroUsersPage : public TaroRegistryPage
{
    Q_OBJECT
public:
    explicit TaroUsersPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

private:
    Calls accountCalls();
};

#endif // TAROUSERSPAGE_H
