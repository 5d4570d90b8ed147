/*
 * Builds the dialog that chooses between a normal application and a systemd service, and hands the
 * choice to its caller. The private Form creates the widgets and their texts; the class around it
 * connects them and offers getters and setters over them, so the widgets themselves hold the
 * state. A caller fills in values before showing the dialog and reads them back once it was
 * accepted. Cancel rejects at once, while OK goes through apply(), which keeps the dialog open if
 * a service is chosen with an unknown account.
 */
#include "manager/taroserviceform.h"

#include "platform/taroservicemanager.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
// An account name that setUserName() turns into an empty field, which stands for root here.
const char kSystemAccount[] = "LocalSystem";
const int kWidth = 600;
const int kHeight = 490;
const int kFieldHeight = 24;
const int kSpacing = 12;

QFrame *makeLine(QWidget *parent, const char *name)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QLatin1String(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Notes hold whole sentences. Without word wrap the longest line would set the dialog's minimum
// width.
QLabel *makeNote(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    return label;
}
} // namespace

// Only points to the widgets: their Qt parents own them, so deleting a Form deletes no widget. The
// pointers are null until setupUi() has run.
struct TaroServiceForm::Form
{
    QWidget *group_mode = nullptr;
    QRadioButton *select_as_app = nullptr;
    QLabel *label_as_app = nullptr;
    QFrame *line_2 = nullptr;
    QRadioButton *select_as_service = nullptr;
    QLabel *label_as_service = nullptr;
    QGroupBox *group_account = nullptr;
    QLabel *label_user = nullptr;
    QLineEdit *edit_user = nullptr;
    QLabel *label_note = nullptr;
    QFrame *line_3 = nullptr;
    QCheckBox *check_auto_start = nullptr;
    QLabel *label_auto_start = nullptr;
    QFrame *line = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_ok = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

// Called once, from the constructor. Each widget gets its parent on creation and its text only at
// the end.
void TaroServiceForm::Form::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("TaroServiceForm"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setModal(true);
    dialog->resize(kWidth, kHeight);
    dialog->setMinimumWidth(kWidth);

    auto *outer = new QVBoxLayout(dialog);
    group_mode = new QWidget(dialog);
    group_mode->setObjectName(QStringLiteral("group_mode"));
    auto *modeLayout = new QVBoxLayout(group_mode);
    modeLayout->setSpacing(kSpacing);

    select_as_app = new QRadioButton(group_mode);
    select_as_app->setObjectName(QStringLiteral("select_as_app"));
    // The default choice. A fresh dialog therefore reports isService() as false, and
    // setService(false) has nothing to do.
    select_as_app->setChecked(true);
    modeLayout->addWidget(select_as_app);
    label_as_app = makeNote(group_mode, "label_as_app");
    modeLayout->addWidget(label_as_app);
    line_2 = makeLine(group_mode, "line_2");
    modeLayout->addWidget(line_2);
    select_as_service = new QRadioButton(group_mode);
    select_as_service->setObjectName(QStringLiteral("select_as_service"));
    modeLayout->addWidget(select_as_service);
    label_as_service = makeNote(group_mode, "label_as_service");
    modeLayout->addWidget(label_as_service);

    // The account box is not tied to the radio buttons: a typed name is kept when the mode
    // changes, and apply() looks at it only in service mode.
    group_account = new QGroupBox(group_mode);
    group_account->setObjectName(QStringLiteral("group_account"));
    auto *accountLayout = new QFormLayout(group_account);
    accountLayout->setContentsMargins(kSpacing, kSpacing, kSpacing, kSpacing);
    accountLayout->setHorizontalSpacing(kSpacing);
    accountLayout->setVerticalSpacing(kSpacing);
    // Lets the name field take the full width, whatever policy the desktop style has by default.
    accountLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    label_user = new QLabel(group_account);
    label_user->setObjectName(QStringLiteral("label_user"));
    edit_user = new QLineEdit(group_account);
    edit_user->setObjectName(QStringLiteral("edit_user"));
    edit_user->setMinimumHeight(kFieldHeight);
    // Should a translation put a '&' shortcut into the label's text, the buddy makes it move the
    // focus to the field.
    label_user->setBuddy(edit_user);
    // systemd starts the service under the account without its password: none is asked for.
    accountLayout->addRow(label_user, edit_user);
    modeLayout->addWidget(group_account);

    label_note = makeNote(group_mode, "label_note");
    QPalette palette = label_note->palette();
    const QColor warning(170, 0, 0);
    // Each colour group is set by itself: the note stays red when the window loses the focus
    // (Inactive) and turns grey only when the label is disabled.
    palette.setColor(QPalette::Active, QPalette::WindowText, warning);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, warning);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    label_note->setPalette(palette);
    modeLayout->addWidget(label_note);
    line_3 = makeLine(group_mode, "line_3");
    modeLayout->addWidget(line_3);
    outer->addWidget(group_mode);

    check_auto_start = new QCheckBox(dialog);
    check_auto_start->setObjectName(QStringLiteral("check_auto_start"));
    outer->addWidget(check_auto_start);
    label_auto_start = makeNote(dialog, "label_auto_start");
    outer->addWidget(label_auto_start);
    // Takes up all spare height, so that the line and the buttons stay at the bottom when the
    // dialog grows.
    outer->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    line = makeLine(dialog, "line");
    outer->addWidget(line);

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(kSpacing);
    buttons->addStretch();
    btn_cancel = new QPushButton(dialog);
    btn_cancel->setObjectName(QStringLiteral("btn_cancel"));
    btn_cancel->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(btn_cancel);
    btn_ok = new QPushButton(dialog);
    btn_ok->setObjectName(QStringLiteral("btn_ok"));
    btn_ok->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(btn_ok);
    outer->addLayout(buttons);

    // Must come last, since it writes to widgets created throughout this method.
    retranslateUi(dialog);
}

// Sets texts and nothing else, so calling it again keeps the user's input. Form is no QObject and
// has no tr() of its own; going through TaroServiceForm::tr() files the strings under that class
// in the translations.
void TaroServiceForm::Form::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(TaroServiceForm::tr("Select Server Mode"));
    select_as_app->setText(TaroServiceForm::tr("Run as normal application"));
    label_as_app->setText(TaroServiceForm::tr(
        "You have to start the application by yourself, and it will be terminated after you log "
        "out. This is best if you want to run the server occasionally."));
    select_as_service->setText(TaroServiceForm::tr("Run as system service"));
    label_as_service->setText(TaroServiceForm::tr(
        "The system starts the server as a systemd service when the computer boots. It runs in "
        "the background even after you log out.\n\nPlease input the account the service runs "
        "under, or leave the field empty to run it as root."));
    label_user->setText(TaroServiceForm::tr("Username"));
    label_note->setText(TaroServiceForm::tr(
        "Note:\nThe service can share only the folders its account may read. Installing or "
        "removing the service asks for an administrator's password (pkexec)."));
    check_auto_start->setText(TaroServiceForm::tr("Auto load UI agent"));
    label_auto_start->setText(TaroServiceForm::tr(
        "Auto start server UI agent after user login, this will place small icon in the "
        "notification area."));
    btn_cancel->setText(TaroServiceForm::tr("Cancel"));
    btn_ok->setText(TaroServiceForm::tr("OK"));
}

TaroServiceForm::TaroServiceForm(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_form(new Form)
    , m_modes(new QButtonGroup(this))
{
    // Creates the widgets that the button group, the connections and sizeHint() below rely on.
    m_form->setupUi(this);
    m_modes->setExclusive(true);
    // With both in one exclusive group, checking either unchecks the other, so isService() needs
    // to read only one of them.
    m_modes->addButton(m_form->select_as_app);
    m_modes->addButton(m_form->select_as_service);
    // OK leads to apply() and not to accept(), so that the account is checked before the dialog
    // closes.
    connect(m_form->btn_ok, &QPushButton::clicked, this, &TaroServiceForm::apply);
    connect(m_form->btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Replaces the size given in setupUi() by what the texts need; the minimum width of 600 still
    // holds.
    resize(sizeHint());
}

TaroServiceForm::~TaroServiceForm()
{
    // Form has no Qt parent, so it is deleted by hand. The widgets and m_modes go later, with the
    // base class.
    delete m_form;
}

bool TaroServiceForm::isService() const
{
    return m_form->select_as_service->isChecked();
}

void TaroServiceForm::setService(bool on)
{
    // False changes nothing: it does not take back a service mode that is already checked.
    if (on)
        m_form->select_as_service->setChecked(true);
}

QString TaroServiceForm::userName() const
{
    // The text as typed, whichever mode is chosen; empty stands for root.
    return m_form->edit_user->text();
}

void TaroServiceForm::setUserName(const QString &name)
{
    // "LocalSystem" empties the field, any other name is shown unchanged. The comparison is
    // case-sensitive, so "localsystem" counts as an ordinary name.
    m_form->edit_user->setText(name == QLatin1String(kSystemAccount) ? QString() : name);
}

QString TaroServiceForm::password() const
{
    return QString();
}

bool TaroServiceForm::autoStart() const
{
    return m_form->check_auto_start->isChecked();
}

void TaroServiceForm::setAutoStart(bool on)
{
    m_form->check_auto_start->setChecked(on);
}

void TaroServiceForm::apply()
{
    // The one thing the install needs: an account that exists here (empty: root).
    const QString user = m_form->edit_user->text();
    // In application mode the account is not looked up, so a leftover name cannot block OK. The
    // test is for null and not for empty, because null is what marks an unknown account.
    if (isService() && TaroServiceManager::unitAccount(user).isNull()) {
        QMessageBox::warning(this, tr("Unknown Account"),
            tr("There is no account '%1' on this computer.").arg(user), QMessageBox::Ok);
        // accept() is not reached, so the dialog stays open with the typed name for the user to
        // correct.
        return;
    }
    accept();
}
