#ifndef TAROFOLDERSPAGE_H
#define TAROFOLDERSPAGE_H

#include "manager/taroregistrypage.h"

// The daemon's shared folders, name (with the type's icon) and path; every edit goes to the
// daemon through the folder dialog. Keeps no folder data of its own.
class TaroFoldersPage : public TaroRegistryPage
{
    Q_OBJECT
public:
    explicit TaroFoldersPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

private:
    Calls folderCalls();
};

#endif // TAROFOLDERSPAGE_H
