/*
 * Adapts the record dialog that TaroRegistryForm runs to a shared folder with a type, a path and
 * the accounts that may open it. The constructor builds the fields and hands over folderCalls(),
 * whose callbacks send the requests, put the replies into the fields and check the input. A loaded
 * folder's access is kept in m_access and m_allowed, so its record has to be shown before the
 * account list, which is ticked by them. On a save, access() turns the ticks back into a flag and
 * a list.
 */
#include "manager/tarofolderform.h"

#include "manager/taroapp.h"
#include "manager/taroformparts.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>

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
    // "/media/Films" gives "Films". Without a separator lastIndexOf is -1, so the cut starts at 0
    // and the whole text is kept; a trailing separator gives an empty result.
    const QString plain = QDir::fromNativeSeparators(path);
    return plain.mid(plain.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

void setDirectoryDialog(TaroDirectoryDialog dialog)
{
    // An empty function brings the system dialog back, so selectPath can call the stored one
    // without a check.
    directoryDialog() = dialog ? std::move(dialog) : TaroDirectoryDialog(systemDirectoryDialog);
}

// The base gets the address of folderName before that member is constructed, so the base
// constructor may keep the pointer but must not read through it.
TaroFolderForm::TaroFolderForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
    QSharedPointer<TaroUserRegistryInterface> userRegistry, const QString &folderName,
    QWidget *parent, Qt::WindowFlags f)
    : TaroRegistryForm(fileRegistry, userRegistry, &this->folderName, parent, f)
    , folderName(folderName)
{
    setModal(true);
    allow_all = new QCheckBox(tr("Allow All Users to Access"), this);
    allow_all->setObjectName(QStringLiteral("allow_all"));
    allow_all->setFocusPolicy(Qt::NoFocus);
    // Several callbacks made here use fields that are created further down, so those must not run
    // before the constructor has got past these lines.
    QGridLayout *grid = buildFrame(
        { "TaroFolderForm", tr("Folder"), QSize(495, 382), "_4", "_2", "_3", "users",
            { tr("User"), tr("Comment") }, 80, tr("Remove"), tr("Cancel"), tr("OK"),
            { tr("Server Not Reachable"),
                tr("Can not reach the server! Check that it is running, then try again.") },
            { tr("Duplicated Name"), tr("'%1' is already used by another folder!") },
            { tr("Rename Failed"), tr("New name '%1' may have been used by another folder!") },
            { tr("Update Failed"), tr("Can not update data for folder '%1'!") },
            { tr("Remove Failed"), tr("Can not remove folder '%1'!") } },
        folderCalls(), allow_all);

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
    setTabOrder(combo_type, edit_name);
    setTabOrder(edit_name, edit_path);

    // Filled before the signals are connected: the first entry moves the current index from -1 to
    // 0, which would otherwise run checkFields at once.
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
    connect(btn_path, &QPushButton::clicked, this, &TaroFolderForm::selectPath);
    // setChecked does not emit clicked, so checkUsersState and the loading can set the box without
    // allowAllUsers overwriting the ticks.
    connect(allow_all, &QCheckBox::clicked, this, &TaroFolderForm::allowAllUsers);
    connect(ticks, &QTableWidget::cellClicked, this, &TaroFolderForm::checkUsersState);
}

QString TaroFolderForm::currentType() const
{
    const int index = combo_type->currentIndex() < 0 ? 0 : combo_type->currentIndex();
    return combo_type->itemData(index).toString();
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
    checkButtons(typeSet && nameSet && pathSet);
}

void TaroFolderForm::allowAllUsers(bool allow)
{
    for (int i = 0; i < ticks->rowCount(); ++i) {
        // A row without an item in its first column is passed over. Setting the state from code
        // emits no cellClicked, so checkUsersState does not run for it.
        if (ticks->item(i, 0))
            ticks->item(i, 0)->setCheckState(allow ? Qt::Checked : Qt::Unchecked);
    }
}

void TaroFolderForm::checkUsersState()
{
    allow_all->setChecked(tickedNames().size() == ticks->rowCount());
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
    // After "/media/Films" the names "Films" and "Films 2" count as proposed, while "Films old"
    // and "Films2" do not and stay. With no previous path an empty name counts too, so the first
    // directory picked can fill it.
    const bool proposed = name == previousName
        || (name.startsWith(previousName)
            && number.match(name.mid(previousName.size())).hasMatch());
    if (!proposed)
        return;

    proposeName(lastComponent(chosen), 1);
}

void TaroFolderForm::proposeName(const QString &base, int number)
{
    // Ends the chain: when "Films" and "Films 2" to "Films 8" are all taken, "Films 9" is set, and
    // a clash may show only when the folder is saved.
    if (number > kProposalsAsked) {
        edit_name->setText(base + QLatin1Char(' ') + QString::number(number));
        return;
    }
    const QString candidate
        = number == 1 ? base : base + QLatin1Char(' ') + QString::number(number);
    // If "Films" is taken, the callback asks for "Films 2", and so on; the first free one goes
    // into the field. The values are captured by copy, as the callback may run after this call has
    // returned.
    ask(fileRegistry->hasBinding(candidate),
        [this, base, number, candidate](const QDBusPendingCall &reply) {
            // Without an answer the name stays as it was.
            const QDBusPendingReply<bool> taken = reply;
            if (taken.isError())
                return;
            if (taken.value())
                proposeName(base, number + 1);
            else
                edit_name->setText(candidate);
        });
}

bool TaroFolderForm::access(QStringList *allowed) const
{
    const QStringList ticked = tickedNames();
    // Every account ticked: open to every account, later ones included.
    *allowed = ticked.size() == ticks->rowCount() ? QStringList() : ticked;
    // An empty list has two meanings, told apart by this flag: of 3 rows, all ticked give an empty
    // list and true, none ticked an empty list and false; 2 ticked give those two names and true.
    // With no rows there is nothing to tick, and access counts as open.
    return ticks->rowCount() == 0 || !ticked.isEmpty();
}

TaroRegistryForm::Calls TaroFolderForm::folderCalls()
{
    Calls calls;
    calls.send = [this](Request request, const QString &name, const QString &newName) {
        QStringList allowed;
        const bool open = access(&allowed);
        switch (request) {
        case LoadRecord:
            return QDBusPendingCall(fileRegistry->loadBindingAccess(name));
        case ListTicks:
            return QDBusPendingCall(userRegistry->listUsersInfo());
        case CreateRecord:
            return QDBusPendingCall(
                fileRegistry->createBinding(name, currentType(), edit_path->text(), open, allowed));
        case RenameRecord:
            return QDBusPendingCall(fileRegistry->renameBinding(name, newName));
        case UpdateRecord:
            return QDBusPendingCall(
                fileRegistry->updateBinding(name, currentType(), edit_path->text(), open, allowed));
        case RemoveRecord:
            break;
        }
        return QDBusPendingCall(fileRegistry->removeBinding(name));
    };
    calls.show = [this](Request request, const QDBusPendingCall &reply) {
        if (request == LoadRecord) {
            const QDBusPendingReply<bool, QString, QString, bool, QStringList> folder = reply;
            // Kept for the account list, whose reply is shown by the code below; if no folder was
            // loaded, the defaults (true and an empty list) tick every account.
            m_access = folder.argumentAt<3>();
            m_allowed = folder.argumentAt<4>();
            // A type the box does not know selects the placeholder, so checkInput holds back a
            // save until the user picks one.
            const int index = combo_type->findData(
                folder.argumentAt<1>(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
            combo_type->setCurrentIndex(index < 0 ? 0 : index);
            edit_name->setText(folderName);
            edit_path->setText(QDir::toNativeSeparators(folder.argumentAt<2>()));
            return;
        }
        const QDBusPendingReply<bool, QStringList, QStringList> accounts = reply;
        const QStringList names = accounts.argumentAt<1>();
        const QStringList comments = accounts.argumentAt<2>();
        QList<TaroTickRow> rows;
        bool all = true;
        for (int i = 0; i < names.size(); ++i) {
            // Access with an empty list means every account, with a filled list only those named;
            // without access no row is ticked, whatever the list holds.
            const bool allowedHere
                = m_access && (m_allowed.isEmpty() || m_allowed.contains(names.at(i)));
            all = all && allowedHere;
            rows << TaroTickRow { QLatin1String(kUserIcon), names.at(i), comments.value(i),
                allowedHere };
        }
        showTicks(rows);
        // With no accounts the loop leaves all at true, which says nothing, so the box shows the
        // folder's own flag.
        allow_all->setChecked(names.isEmpty() ? m_access : all);
    };
    calls.checkInput = [this] {
        if (edit_name->text().isEmpty() || edit_path->text().isEmpty()) {
            warn(tr("Empty Fields"), tr("Please input folder name and path!"));
            return false;
        }
        if (currentType() == kNoType) {
            warn(tr("No Folder Type"), tr("Please select proper folder type!"));
            return false;
        }
        return true;
    };
    calls.checkFields = [this] { checkFields(); };
    // The daemon also refuses a folder it can't list: a free name (on a create) or a folder
    // that is there (on an update) tells the two apart.
    calls.explainRefusal = [this](bool creating, const QString &name,
                               const std::function<void()> &otherwise) {
        ask(fileRegistry->hasBinding(name),
            [this, creating, otherwise](const QDBusPendingCall &reply) {
                const QDBusPendingReply<bool> taken = reply;
                // On a create a taken name, and on an update a missing folder, are left to
                // otherwise; so is a question that failed. A free name on a create, or a present
                // folder on an update, leaves the path as the reason to tell the user.
                if (taken.isError() || taken.value() == creating) {
                    otherwise();
                    return;
                }
                warn(tr("Folder Not Shared"),
                    tr("The server can not read the folder '%1'. Check that it exists and that the "
                       "account the server runs under may open it.")
                        .arg(edit_path->text()));
            });
    };
    return calls;
}
