#include "manager/tarouserspage.h"

#include "manager/tarofolderspage.h"
#include "manager/tarouserform.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const char kUserIcon[] = ":/res/ic_user";

} // namespace

TaroUsersPage::TaroUsersPage(QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
{
    if (f != Qt::WindowFlags())
        setWindowFlags(f);
    setObjectName(QStringLiteral("TaroUsersPage"));
    setWindowTitle(tr("Frame"));
    resize(600, 400);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setLineWidth(0);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_3"));
    outer->setSpacing(0);
    outer->setContentsMargins(15, 15, 15, 0);

    table_users = new QTableWidget(0, 2, this);
    table_users->setObjectName(QStringLiteral("table_users"));
    table_users->setHorizontalHeaderLabels({ tr("Name"), tr("Comment") });
    styleTable(table_users, QAbstractItemView::SingleSelection, 100);
    table_users->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    outer->addWidget(table_users);

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("_2"));
    buttons->setSpacing(12);
    buttons->setContentsMargins(-1, 15, -1, 15);
    btn_del_user = formButton(tr("Remove"), "btn_del_user", this);
    buttons->addWidget(btn_del_user);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btn_add_user = formButton(tr("Add"), "btn_add_user", this);
    buttons->addWidget(btn_add_user);
    outer->addLayout(buttons);

    setEnabled(false);
    btn_del_user->setEnabled(false);
    connect(btn_add_user, &QPushButton::clicked, this, &TaroUsersPage::applyAddUser);
    connect(btn_del_user, &QPushButton::clicked, this, &TaroUsersPage::applyRemoveUser);
    connect(table_users, &QTableWidget::cellDoubleClicked, this,
        [this](int row, int) { applyEditUser(row); });
    connect(table_users->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this](const QItemSelection &selected, const QItemSelection &) {
            checkUserSelection(selected);
        });
}

TaroUsersPage::~TaroUsersPage() = default;

void TaroUsersPage::init(const QDBusConnection &conn)
{
    fileRegistry.reset(
        new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn, this));
    userRegistry.reset(
        new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn, this));
    if (isVisible())
        refresh();
}

void TaroUsersPage::refresh()
{
    table_users->clearContents();
    if (!reaches(userRegistry.data())) {
        setEnabled(false);
        return;
    }
    QStringList names;
    QStringList comments;
    const QDBusReply<bool> reply = userRegistry->listUsersInfo(names, comments);
    setEnabled(reply.isValid());
    if (!reply.isValid())
        return;
    table_users->setRowCount(names.size());
    for (int i = 0; i < names.size(); ++i)
        setRow(i, names.at(i), comments.value(i), false);
    table_users->sortItems(0, Qt::AscendingOrder);
}

void TaroUsersPage::showEvent(QShowEvent *event)
{
    TaroPage::showEvent(event);
    refresh();
}

void TaroUsersPage::setRow(int row, const QString &name, const QString &comment, bool select)
{
    if (name.isEmpty()) {
        table_users->removeRow(row);
        if (select)
            table_users->clearSelection();
        return;
    }
    setCell(table_users, row, 0, QLatin1String(kUserIcon), name);
    setCell(table_users, row, 1, QString(), comment);
    if (select)
        table_users->setCurrentCell(row, 0);
}

void TaroUsersPage::applyAddUser()
{
    TaroUserForm form(userRegistry, fileRegistry, QString(), window());
    centreOn(&form, window());
    if (form.exec() != QDialog::Accepted)
        return;
    const QDBusReply<QString> comment = userRegistry->loadUserComment(form.userName);
    if (!comment.isValid())
        return;
    const int row = table_users->rowCount();
    table_users->insertRow(row);
    setRow(row, form.userName, comment.value(), true);
}

void TaroUsersPage::applyEditUser(int row)
{
    if (row < 0 || row >= table_users->rowCount() || !table_users->item(row, 0))
        return;
    const QString name = table_users->item(row, 0)->text();
    TaroUserForm form(userRegistry, fileRegistry, name, window());
    const int result = form.exec();
    if (result == TaroUserForm::Removed) {
        setRow(row, QString(), QString(), true);
        return;
    }
    // A rename stays done even when the update after it failed and the dialog was cancelled:
    // the daemon knows the account only by its new name from then on.
    const bool renamed = form.userName != name;
    if (result != QDialog::Accepted && !renamed)
        return;
    const QDBusReply<QString> comment = userRegistry->loadUserComment(form.userName);
    // Unread, the row still takes the new name; the comment stays as it was.
    if (comment.isValid())
        setRow(row, form.userName, comment.value(), true);
    else if (renamed)
        setCell(table_users, row, 0, QString(), form.userName);
}

void TaroUsersPage::applyRemoveUser()
{
    const int row = table_users->currentRow();
    if (row < 0 || row >= table_users->rowCount() || !table_users->item(row, 0))
        return;
    // The row goes only when the daemon removed the account.
    const QDBusReply<bool> reply = userRegistry->removeUser(table_users->item(row, 0)->text());
    if (reply.isValid() && reply.value())
        setRow(row, QString(), QString(), true);
}

void TaroUsersPage::checkUserSelection(const QItemSelection &index)
{
    btn_del_user->setEnabled(!index.isEmpty());
}
