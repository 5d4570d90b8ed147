#ifndef TAROUSERSPAGE_H
#define TAROUSERSPAGE_H

#include "manager/taropages.h"

#include <QItemSelection>
#include <QSharedPointer>

class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroUserRegistryInterface;

// The daemon's accounts, name (with the user icon) and comment; every edit goes to the daemon
// through the user dialog. Keeps no account data of its own.
class TaroUsersPage : public TaroPage
{
    Q_OBJECT
public:
    explicit TaroUsersPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroUsersPage() override;

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;

protected:
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void applyAddUser();
    void applyRemoveUser();
    void applyEditUser(int row);
    void checkUserSelection(const QItemSelection &index);

private:
    void setRow(int row, const QString &name, const QString &comment, bool select);

    QSharedPointer<TaroUserRegistryInterface> userRegistry;
    QSharedPointer<TaroFileRegistryInterface> fileRegistry;
    QTableWidget *table_users = nullptr;
    QPushButton *btn_del_user = nullptr;
    QPushButton *btn_add_user = nullptr;
};

#endif // TAROUSERSPAGE_H
