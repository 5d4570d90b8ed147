#include "manager/tarofolderform.h"

#include "manager/taroapp.h"
#include "manager/tarofolderspage.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const QString kNoType = QStringLiteral("*");
const char kUserIcon[] = ":/res/ic_user";
// The base name and " 2" to " 8" are asked; beyond that " 9" is taken unasked.
const int kProposalsAsked = 8;

QString systemDirectoryDialog(QWidget *parent, const QString &caption, const QString &start)
{
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

TaroDirectoryDialog &directoryDialog()
{
    static TaroDirectoryDialog dialog = systemDirectoryDialog;
    return dialog;
}

// The part after the last separator: empty for an empty path and for a root.
QString lastComponent(const QString &path)
{
    const QString plain = QDir::fromNativeSeparators(path);
    return plain.mid(plain.lastIndexOf(QLatin1Char('/')) + 1);
}

QFrame *sunkenLine(QWidget *parent, const char *name)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QLatin1String(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void markLabel(QLabel *label, bool set)
{
    QPalette palette;
    if (!set)
        palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
}

} // namespace

void setDirectoryDialog(TaroDirectoryDialog dialog)
{
    directoryDialog() = dialog ? std::move(dialog) : TaroDirectoryDialog(systemDirectoryDialog);
}

TaroFolderForm::TaroFolderForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
    QSharedPointer<TaroUserRegistryInterface> userRegistry, const QString &folderName,
    QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
    , folderName(folderName)
    , fileRegistry(fileRegistry)
    , userRegistry(userRegistry)
{
    setObjectName(QStringLiteral("TaroFolderForm"));
    setWindowTitle(tr("Folder"));
    resize(495, 382);
    setModal(true);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_5"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *inner = new QVBoxLayout();
    inner->setObjectName(QStringLiteral("_4"));
    inner->setSpacing(12);
    inner->setContentsMargins(12, 12, 12, 12);
    auto *grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("_2"));
    grid->setSpacing(12);

    label_type = new QLabel(tr("Type"), this);
    label_type->setObjectName(QStringLiteral("label_type"));
    label_type->setMinimumWidth(80);
    grid->addWidget(label_type, 0, 0);
    combo_type = new QComboBox(this);
    combo_type->setObjectName(QStringLiteral("combo_type"));
    combo_type->setIconSize(QSize(24, 24));
    combo_type->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    grid->addWidget(combo_type, 0, 1, 1, 2);
    label_name = new QLabel(tr("Name"), this);
    label_name->setObjectName(QStringLiteral("label_name"));
    grid->addWidget(label_name, 1, 0);
    edit_name = new QLineEdit(this);
    edit_name->setObjectName(QStringLiteral("edit_name"));
    edit_name->setMinimumHeight(24);
    grid->addWidget(edit_name, 1, 1, 1, 2);
    label_path = new QLabel(tr("Path"), this);
    label_path->setObjectName(QStringLiteral("label_path"));
    grid->addWidget(label_path, 2, 0);
    edit_path = new QLineEdit(this);
    edit_path->setObjectName(QStringLiteral("edit_path"));
    edit_path->setMinimumHeight(24);
    grid->addWidget(edit_path, 2, 1);
    btn_path = new QPushButton(tr("..."), this);
    btn_path->setObjectName(QStringLiteral("btn_path"));
    btn_path->setMaximumWidth(50);
    btn_path->setFocusPolicy(Qt::NoFocus);
    grid->addWidget(btn_path, 2, 2);
    inner->addLayout(grid);
    inner->addWidget(sunkenLine(this, "line_2"));

    allow_all = new QCheckBox(tr("Allow All Users to Access"), this);
    allow_all->setObjectName(QStringLiteral("allow_all"));
    allow_all->setFocusPolicy(Qt::NoFocus);
    inner->addWidget(allow_all);

    users = new QTableWidget(0, 2, this);
    users->setObjectName(QStringLiteral("users"));
    users->setHorizontalHeaderLabels({ tr("User"), tr("Comment") });
    styleTable(users, QAbstractItemView::NoSelection, 80);
    inner->addWidget(users);
    outer->addLayout(inner);
    outer->addWidget(sunkenLine(this, "line"));

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("_3"));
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
    setTabOrder(combo_type, edit_name);
    setTabOrder(edit_name, edit_path);

    combo_type->addItem(tr("Please select folder type..."), kNoType);
    combo_type->setItemData(0, QColor(Qt::red), Qt::ForegroundRole);
    combo_type->addItem(
        loadIcon(QStringLiteral(":/res/ic_folder_video")), tr("Video"), QStringLiteral("video"));
    combo_type->addItem(
        loadIcon(QStringLiteral(":/res/ic_folder_audio")), tr("Music"), QStringLiteral("audio"));
    combo_type->addItem(
        loadIcon(QStringLiteral(":/res/ic_folder_image")), tr("Picture"), QStringLiteral("image"));

    connect(combo_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &TaroFolderForm::checkFields);
    connect(edit_name, &QLineEdit::textChanged, this, &TaroFolderForm::checkFields);
    connect(edit_path, &QLineEdit::textChanged, this, &TaroFolderForm::checkFields);
    connect(btn_ok, &QPushButton::clicked, this, &TaroFolderForm::save);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_remove, &QPushButton::clicked, this, &TaroFolderForm::remove);
    connect(btn_path, &QPushButton::clicked, this, &TaroFolderForm::selectPath);
    connect(allow_all, &QCheckBox::clicked, this, &TaroFolderForm::allowAllUsers);
    connect(users, &QTableWidget::cellClicked, this, &TaroFolderForm::checkUsersState);
}

TaroFolderForm::~TaroFolderForm() = default;

void TaroFolderForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    load();
}

void TaroFolderForm::warn(const QString &title, const QString &text)
{
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

bool TaroFolderForm::isFreeName(const QString &name)
{
    const QDBusReply<bool> taken = fileRegistry->hasBinding(name);
    return taken.isValid() && !taken.value();
}

bool TaroFolderForm::isTakenName(const QString &name)
{
    const QDBusReply<bool> taken = fileRegistry->hasBinding(name);
    return taken.isValid() && taken.value();
}

void TaroFolderForm::warnNotServable(const QString &path)
{
    warn(tr("Folder Not Shared"),
        tr("The server can not read the folder '%1'. Check that it exists and that the account "
           "the server runs under may open it.")
            .arg(path));
}

void TaroFolderForm::notFound()
{
    warn(tr("Not Found"), tr("Folder '%1' is not found!").arg(folderName));
    // Queued: a dialog ended while exec is still showing it would never leave exec.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

QString TaroFolderForm::currentType() const
{
    const int index = combo_type->currentIndex() < 0 ? 0 : combo_type->currentIndex();
    return combo_type->itemData(index).toString();
}

void TaroFolderForm::load()
{
    bool access = true;
    QStringList allowed;
    if (!folderName.isEmpty()) {
        QString type;
        QString path;
        const QDBusReply<bool> reply
            = fileRegistry->loadBindingAccess(folderName, type, path, access, allowed);
        if (!reply.isValid()) {
            notFound();
            return;
        }
        const int index
            = combo_type->findData(type, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        combo_type->setCurrentIndex(index < 0 ? 0 : index);
        edit_name->setText(folderName);
        edit_path->setText(QDir::toNativeSeparators(path));
    }

    QStringList names;
    QStringList comments;
    const QDBusReply<bool> reply = userRegistry->listUsersInfo(names, comments);
    if (!reply.isValid()) {
        notFound();
        return;
    }
    users->clearContents();
    users->setRowCount(names.size());
    bool all = true;
    for (int i = 0; i < names.size(); ++i) {
        auto *item = new QTableWidgetItem(loadIcon(QLatin1String(kUserIcon)), names.at(i));
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        const bool allowedHere = access && (allowed.isEmpty() || allowed.contains(names.at(i)));
        item->setCheckState(allowedHere ? Qt::Checked : Qt::Unchecked);
        all = all && allowedHere;
        users->setItem(i, 0, item);
        users->setItem(i, 1, new QTableWidgetItem(comments.value(i)));
    }
    allow_all->setChecked(names.isEmpty() ? access : all);
    checkFields();
}

void TaroFolderForm::checkFields()
{
    const QString type = currentType();
    const bool typeSet = !type.isEmpty() && type != kNoType;
    const bool nameSet = !edit_name->text().isEmpty();
    const bool pathSet = !edit_path->text().isEmpty();
    markLabel(label_type, typeSet);
    markLabel(label_name, nameSet);
    markLabel(label_path, pathSet);
    btn_ok->setEnabled(typeSet && nameSet && pathSet);
    btn_remove->setVisible(!folderName.isEmpty() && folderName == edit_name->text());
}

void TaroFolderForm::allowAllUsers(bool allow)
{
    for (int i = 0; i < users->rowCount(); ++i) {
        if (users->item(i, 0))
            users->item(i, 0)->setCheckState(allow ? Qt::Checked : Qt::Unchecked);
    }
}

void TaroFolderForm::checkUsersState()
{
    bool all = true;
    for (int i = 0; i < users->rowCount(); ++i)
        all = all && users->item(i, 0) && users->item(i, 0)->checkState() == Qt::Checked;
    allow_all->setChecked(all);
}

void TaroFolderForm::selectPath()
{
    const QString previousPath = edit_path->text();
    const QString previousName = lastComponent(previousPath);
    const QString chosen = directoryDialog()(this, tr("Please Select Directory"), previousPath);
    if (chosen.isEmpty())
        return;
    edit_path->setText(QDir::toNativeSeparators(chosen));

    // Only a name that still holds a proposal for the previous path is replaced.
    const QString name = edit_name->text();
    static const QRegularExpression number(QStringLiteral("^ \\d+$"));
    const bool proposed = name == previousName
        || (name.startsWith(previousName)
            && number.match(name.mid(previousName.size())).hasMatch());
    if (!proposed)
        return;

    const QString base = lastComponent(chosen);
    for (int i = 1; i <= kProposalsAsked; ++i) {
        const QString candidate = i == 1 ? base : base + QLatin1Char(' ') + QString::number(i);
        const QDBusReply<bool> taken = fileRegistry->hasBinding(candidate);
        if (!taken.isValid())
            return;
        if (!taken.value()) {
            edit_name->setText(candidate);
            return;
        }
    }
    edit_name->setText(base + QLatin1Char(' ') + QString::number(kProposalsAsked + 1));
}

void TaroFolderForm::save()
{
    const QString name = edit_name->text();
    const QString path = edit_path->text();
    if (name.isEmpty() || path.isEmpty()) {
        warn(tr("Empty Fields"), tr("Please input folder name and path!"));
        return;
    }
    const QString type = currentType();
    if (type == kNoType) {
        warn(tr("No Folder Type"), tr("Please select proper folder type!"));
        return;
    }

    QStringList allowed;
    for (int i = 0; i < users->rowCount(); ++i) {
        if (users->item(i, 0) && users->item(i, 0)->checkState() == Qt::Checked)
            allowed << users->item(i, 0)->text();
    }
    const bool access = users->rowCount() == 0 || !allowed.isEmpty();
    // Every account ticked: open to every account, later ones included.
    if (allowed.size() == users->rowCount())
        allowed.clear();

    if (folderName.isEmpty()) {
        const QDBusReply<bool> reply
            = fileRegistry->createBinding(name, type, path, access, allowed);
        if (!reply.isValid() || !reply.value()) {
            // The daemon also refuses a folder it can't list; a free name tells the two apart.
            if (reply.isValid() && isFreeName(name))
                warnNotServable(path);
            else
                warn(
                    tr("Duplicated Name"), tr("'%1' is already used by another folder!").arg(name));
            return;
        }
    } else {
        if (name != folderName) {
            const QDBusReply<bool> renamed = fileRegistry->renameBinding(folderName, name);
            if (!renamed.isValid() || !renamed.value()) {
                warn(tr("Rename Failed"),
                    tr("New name '%1' may have been used by another folder!").arg(name));
                return;
            }
            // The old name is gone: a retry after a failed update sends only the update.
            folderName = name;
            checkFields();
        }
        const QDBusReply<bool> reply
            = fileRegistry->updateBinding(name, type, path, access, allowed);
        if (!reply.isValid() || !reply.value()) {
            // The folder is there but its new path is one the daemon can't list.
            if (reply.isValid() && isTakenName(name))
                warnNotServable(path);
            else
                warn(tr("Update Failed"), tr("Can not update data for folder '%1'!").arg(name));
            return;
        }
    }
    folderName = name;
    accept();
}

void TaroFolderForm::remove()
{
    if (folderName.isEmpty()) {
        reject();
        return;
    }
    // Waited for: the page drops the row only when the daemon removed the folder.
    const QDBusReply<bool> reply = fileRegistry->removeBinding(folderName);
    if (!reply.isValid() || !reply.value()) {
        warn(tr("Remove Failed"), tr("Can not remove folder '%1'!").arg(folderName));
        return;
    }
    done(Removed);
}
