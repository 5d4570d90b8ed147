#include "manager/tarouserform.h"

#include "manager/taroapp.h"
#include "manager/tarofolderspage.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const char kFolderIconPrefix[] = ":/res/ic_folder_";

QFrame *sunkenLine(QWidget *parent, const char *name)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QLatin1String(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel *fieldLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setMinimumWidth(80);
    return label;
}

QLineEdit *fieldEdit(const char *name, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumHeight(24);
    return edit;
}

} // namespace

TaroUserForm::TaroUserForm(QSharedPointer<TaroUserRegistryInterface> userRegistry,
    QSharedPointer<TaroFileRegistryInterface> fileRegistry, const QString &userName,
    QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
    , userName(userName)
    , userRegistry(userRegistry)
    , fileRegistry(fileRegistry)
{
    setObjectName(QStringLiteral("TaroUserForm"));
    setWindowTitle(tr("User"));
    resize(498, 353);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_5"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *inner = new QVBoxLayout();
    inner->setObjectName(QStringLiteral("_2"));
    inner->setSpacing(12);
    inner->setContentsMargins(12, 12, 12, 12);
    auto *grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("_3"));
    grid->setSpacing(12);

    label_name = fieldLabel(tr("Name"), "label_name", this);
    grid->addWidget(label_name, 0, 0);
    edit_name = fieldEdit("edit_name", this);
    grid->addWidget(edit_name, 0, 1);
    grid->addWidget(fieldLabel(tr("Password"), "label_pass", this), 1, 0);
    edit_pass = fieldEdit("edit_pass", this);
    edit_pass->setEchoMode(QLineEdit::Password);
    grid->addWidget(edit_pass, 1, 1);
    grid->addWidget(fieldLabel(tr("Comment"), "label_comment", this), 2, 0);
    edit_comment = fieldEdit("edit_comment", this);
    edit_comment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    grid->addWidget(edit_comment, 2, 1);
    inner->addLayout(grid);
    inner->addWidget(sunkenLine(this, "line_2"));

    folders = new QTableWidget(0, 2, this);
    folders->setObjectName(QStringLiteral("folders"));
    folders->setHorizontalHeaderLabels({ tr("Name"), tr("Path") });
    styleTable(folders, QAbstractItemView::NoSelection, 100);
    inner->addWidget(folders);
    outer->addLayout(inner);
    outer->addWidget(sunkenLine(this, "line"));

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("_4"));
    buttons->setSpacing(12);
    buttons->setContentsMargins(12, 12, 12, 12);
    btn_remove = formButton(tr("Remove"), "btn_remove", this);
    buttons->addWidget(btn_remove);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btn_cancel = formButton(tr("Cancel"), "btn_cancel", this);
    buttons->addWidget(btn_cancel);
    btn_ok = formButton(tr("OK"), "btn_ok", this);
    buttons->addWidget(btn_ok);
    outer->addLayout(buttons);
    setTabOrder(edit_name, edit_pass);
    setTabOrder(edit_pass, edit_comment);

    connect(edit_name, &QLineEdit::textChanged, this, &TaroUserForm::check);
    connect(btn_ok, &QPushButton::clicked, this, &TaroUserForm::save);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_remove, &QPushButton::clicked, this, &TaroUserForm::remove);
}

TaroUserForm::~TaroUserForm() = default;

void TaroUserForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    load();
}

void TaroUserForm::warn(const QString &title, const QString &text)
{
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

void TaroUserForm::notFound()
{
    warn(tr("Not Found"), tr("User '%1' is not found!").arg(userName));
    // Queued: a dialog ended while exec is still showing it would never leave exec.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void TaroUserForm::load()
{
    QStringList allowed;
    if (!userName.isEmpty()) {
        QString password;
        QString comment;
        const QDBusReply<bool> reply
            = userRegistry->loadUserAccess(userName, password, comment, allowed);
        if (!reply.isValid()) {
            notFound();
            return;
        }
        edit_name->setText(userName);
        edit_pass->setText(password);
        edit_comment->setText(comment);
    }

    QStringList names;
    QStringList types;
    QStringList paths;
    const QDBusReply<bool> reply = fileRegistry->listBindingsInfo(names, types, paths);
    if (!reply.isValid()) {
        notFound();
        return;
    }
    folders->clearContents();
    folders->setRowCount(names.size());
    for (int i = 0; i < names.size(); ++i) {
        auto *item = new QTableWidgetItem(
            loadIcon(QLatin1String(kFolderIconPrefix) + types.value(i)), names.at(i));
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        const bool ticked = userName.isEmpty() || allowed.contains(names.at(i));
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        folders->setItem(i, 0, item);
        folders->setItem(i, 1, new QTableWidgetItem(QDir::toNativeSeparators(paths.value(i))));
    }
    check();
}

void TaroUserForm::check()
{
    QPalette palette;
    if (edit_name->text().isEmpty())
        palette.setColor(QPalette::WindowText, Qt::red);
    label_name->setPalette(palette);
    btn_ok->setEnabled(!edit_name->text().isEmpty());
    btn_remove->setVisible(!userName.isEmpty() && userName == edit_name->text());
}

void TaroUserForm::save()
{
    const QString name = edit_name->text();
    const QString password = edit_pass->text();
    const QString comment = edit_comment->text();
    if (name.isEmpty()) {
        warn(tr("Empty Name"), tr("User name is required!"));
        return;
    }
    QStringList list;
    for (int i = 0; i < folders->rowCount(); ++i) {
        if (folders->item(i, 0) && folders->item(i, 0)->checkState() == Qt::Checked)
            list << folders->item(i, 0)->text();
    }

    if (userName.isEmpty()) {
        const QDBusReply<bool> reply
            = userRegistry->createUserAccess(name, password, comment, list);
        if (!reply.isValid() || !reply.value()) {
            warn(tr("Duplicated Name"), tr("'%1' is already used by another user!").arg(name));
            return;
        }
    } else {
        if (name != userName) {
            const QDBusReply<bool> renamed = userRegistry->renameUser(userName, name);
            if (!renamed.isValid() || !renamed.value()) {
                warn(tr("Rename Failed"),
                    tr("New name '%1' may have been used by another user!").arg(name));
                return;
            }
            // The old name is gone: a retry after a failed update sends only the update.
            userName = name;
            check();
        }
        const QDBusReply<bool> reply
            = userRegistry->updateUserAccess(name, password, comment, list);
        if (!reply.isValid() || !reply.value()) {
            warn(tr("Update Failed"), tr("Can not update data for user '%1'!").arg(name));
            return;
        }
    }
    userName = name;
    accept();
}

void TaroUserForm::remove()
{
    if (userName.isEmpty()) {
        reject();
        return;
    }
    // The page drops the row on result 2, so it comes only when the daemon removed the account.
    const QDBusReply<bool> reply = userRegistry->removeUser(userName);
    if (!reply.isValid() || !reply.value()) {
        warn(tr("Remove Failed"), tr("Can not remove user '%1'!").arg(userName));
        return;
    }
    done(Removed);
}
