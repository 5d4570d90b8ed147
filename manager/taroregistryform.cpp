/*
 * Runs a dialog over one daemon record without blocking on the daemon. Showing it starts the
 * reads, the record first and then the rows to tick; OK leads to a create, an update, or a rename
 * followed by an update. Every request goes through ask(), which keeps the controls off until the
 * answer arrives, and failures end in one of the message boxes. The shared state is the name
 * behind m_name: empty means a new record, and it moves on only once the daemon has agreed.
 * buildFrame() has to run before the dialog is shown.
 */
#include "manager/taroregistryform.h"

#include "manager/taroapp.h"
#include "manager/taroformparts.h"

#include <QDBusPendingReply>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

// Only stores the pointer: `name` points at a member of the derived dialog, which is not
// constructed yet while this runs, so it must not be read here.
TaroRegistryForm::TaroRegistryForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
    QSharedPointer<TaroUserRegistryInterface> userRegistry, QString *name, QWidget *parent,
    Qt::WindowFlags f)
    : QDialog(parent, f)
    , fileRegistry(fileRegistry)
    , userRegistry(userRegistry)
    , m_name(name)
{
}

TaroRegistryForm::~TaroRegistryForm() = default;

// The returned grid is already in the layout, still empty. The dialog has to put edit_name in it
// before the first show, as saving and checkButtons() read that field unchecked.
QGridLayout *TaroRegistryForm::buildFrame(
    const TaroRegistryFormLook &look, const Calls &calls, QWidget *beforeTable)
{
    // Kept as copies: the texts and calls are needed by answers that come long after this returns.
    m_look = look;
    m_calls = calls;
    setObjectName(QLatin1String(look.objectName));
    setWindowTitle(look.title);
    resize(look.size);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_5"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *inner = new QVBoxLayout();
    inner->setObjectName(QLatin1String(look.innerName));
    inner->setSpacing(12);
    inner->setContentsMargins(12, 12, 12, 12);
    auto *grid = new QGridLayout();
    grid->setObjectName(QLatin1String(look.gridName));
    grid->setSpacing(12);
    inner->addLayout(grid);
    inner->addWidget(sunkenLine(this, "line_2"));
    if (beforeTable)
        inner->addWidget(beforeTable);

    ticks = new QTableWidget(0, 2, this);
    ticks->setObjectName(QLatin1String(look.tableName));
    ticks->setHorizontalHeaderLabels(look.headers);
    styleTable(ticks, QAbstractItemView::NoSelection, look.minimumColumn);
    inner->addWidget(ticks);
    outer->addLayout(inner);
    outer->addWidget(sunkenLine(this, "line"));

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QLatin1String(look.buttonsName));
    buttons->setSpacing(12);
    buttons->setContentsMargins(12, 12, 12, 12);
    btn_remove = formButton(look.removeText, "btn_remove", this);
    buttons->addWidget(btn_remove);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btn_cancel = formButton(look.cancelText, "btn_cancel", this);
    buttons->addWidget(btn_cancel);
    btn_ok = formButton(look.okText, "btn_ok", this);
    buttons->addWidget(btn_ok);
    outer->addLayout(buttons);

    connect(btn_ok, &QPushButton::clicked, this, &TaroRegistryForm::save);
    // The slot is virtual, so Cancel reaches the override below and is ignored while an answer is
    // awaited.
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_remove, &QPushButton::clicked, this, &TaroRegistryForm::remove);
    return grid;
}

void TaroRegistryForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    load();
}

namespace {

// False both for a refusal and for no usable answer; a caller that has to tell them apart tests
// isError() itself.
bool isTrue(const QDBusPendingCall &reply)
{
    const QDBusPendingReply<bool> answer = reply;
    return !answer.isError() && answer.value();
}

} // namespace

void TaroRegistryForm::warn(const QString &title, const QString &text)
{
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

void TaroRegistryForm::warn(const TaroFormMessage &message, const QString &name)
{
    warn(message.first, message.second.arg(name));
}

void TaroRegistryForm::warnUnreachable()
{
    // The two-string overload, since this text has no %1 for arg() to fill.
    warn(m_look.unreachable.first, m_look.unreachable.second);
}

void TaroRegistryForm::warnRefused(
    bool creating, const QDBusPendingCall &reply, const QString &name)
{
    // No reply is no refusal: the daemon is not there to refuse.
    if (reply.isError()) {
        warnUnreachable();
        return;
    }
    if (warnIfNotStored(this))
        return;
    // Captured by value below, so the fallback still has its text and name if explainRefusal runs
    // it after this has returned.
    const TaroFormMessage message = creating ? m_look.duplicated : m_look.updateFailed;
    if (!m_calls.explainRefusal) {
        warn(message, name);
        return;
    }
    m_calls.explainRefusal(creating, name, [this, message, name] { warn(message, name); });
}

void TaroRegistryForm::unreadable()
{
    warnUnreachable();
    // Queued: a dialog ended while exec is still showing it would never leave exec.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void TaroRegistryForm::setRegistries(QSharedPointer<TaroFileRegistryInterface> files,
    QSharedPointer<TaroUserRegistryInterface> users)
{
    fileRegistry = files;
    userRegistry = users;
}

// Escape and the window's close button come through here too. Accepting and done(Removed) do not,
// so a finished save or removal is never held back.
void TaroRegistryForm::reject()
{
    if (!isWaiting())
        QDialog::reject();
}

void TaroRegistryForm::setWaiting(bool waiting)
{
    // Already in the wanted state. Without this, a second request sent while the controls are off
    // would overwrite m_focus with whatever is focused then.
    if (waiting == !isEnabled())
        return;
    // Taken before disabling, because a disabled widget loses the keyboard focus.
    if (waiting)
        m_focus = focusWidget();
    setEnabled(!waiting);
    if (!waiting && m_focus)
        m_focus->setFocus();
}

void TaroRegistryForm::ask(const QDBusPendingCall &call, TaroAwaitedCalls::Done done)
{
    setWaiting(true);
    m_awaited.await(call, [this, done = std::move(done)](const QDBusPendingCall &reply) {
        // Before done(), which may show a box, end the dialog or ask again; a new request simply
        // turns the controls off once more. They stay off if another answer is still due.
        setWaiting(m_awaited.isWaiting());
        done(reply);
    });
}

void TaroRegistryForm::load()
{
    // Shown again: what was typed goes, the record is read anew.
    m_awaited.drop();
    // A dropped call no longer turns the controls back on, so it is done here.
    setWaiting(false);
    // A new record has nothing to load.
    if (m_name->isEmpty()) {
        loadTicks();
        return;
    }
    // One after the other, not together: this answer brings the record's access, which has to be
    // known before the rows are listed. An error in either read ends the dialog.
    ask(m_calls.send(LoadRecord, *m_name, QString()), [this](const QDBusPendingCall &reply) {
        if (reply.isError()) {
            unreadable();
            return;
        }
        m_calls.show(LoadRecord, reply);
        loadTicks();
    });
}

void TaroRegistryForm::loadTicks()
{
    ask(m_calls.send(ListTicks, *m_name, QString()), [this](const QDBusPendingCall &reply) {
        if (reply.isError()) {
            unreadable();
            return;
        }
        m_calls.show(ListTicks, reply);
        m_calls.checkFields();
    });
}

void TaroRegistryForm::showTicks(const QList<TaroTickRow> &rows)
{
    ticks->clearContents();
    ticks->setRowCount(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const TaroTickRow &row = rows.at(i);
        auto *item = new QTableWidgetItem(loadIcon(row.iconPath), row.name);
        // Not editable or selectable: tickedNames() reads the cell's text back as the record's
        // name.
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(row.ticked ? Qt::Checked : Qt::Unchecked);
        ticks->setItem(i, 0, item);
        ticks->setItem(i, 1, new QTableWidgetItem(row.detail));
    }
}

QStringList TaroRegistryForm::tickedNames() const
{
    QStringList names;
    for (int i = 0; i < ticks->rowCount(); ++i) {
        if (ticks->item(i, 0) && ticks->item(i, 0)->checkState() == Qt::Checked)
            names << ticks->item(i, 0)->text();
    }
    return names;
}

void TaroRegistryForm::checkButtons(bool complete)
{
    btn_ok->setEnabled(complete);
    // With record "Music" open, typing "Music2" hides Remove and typing "Music" again brings it
    // back. A new record never shows it.
    btn_remove->setVisible(!m_name->isEmpty() && *m_name == edit_name->text());
}

void TaroRegistryForm::save()
{
    if (isWaiting() || !m_calls.checkInput())
        return;
    const QString name = edit_name->text();
    if (!m_name->isEmpty()) {
        if (name == *m_name) {
            update(name);
            return;
        }
        // From "a" to "b": the rename goes out first, and only its success sends the update,
        // addressed to "b". A refused rename leaves *m_name at "a" and the dialog open with what
        // was typed.
        ask(m_calls.send(RenameRecord, *m_name, name), [this, name](const QDBusPendingCall &reply) {
            if (reply.isError()) {
                warnUnreachable();
                return;
            }
            if (!isTrue(reply)) {
                if (!warnIfNotStored(this))
                    warn(m_look.renameFailed, name);
                return;
            }
            // The old name is gone: a retry after a failed update sends only the update.
            *m_name = name;
            // Remove depends on *m_name matching the field, and that has just changed.
            m_calls.checkFields();
            update(name);
        });
        return;
    }
    // isTrue() alone is enough here: warnRefused() sorts a missing answer from a refusal.
    ask(m_calls.send(CreateRecord, name, QString()), [this, name](const QDBusPendingCall &reply) {
        if (!isTrue(reply)) {
            warnRefused(true, reply, name);
            return;
        }
        *m_name = name;
        accept();
    });
}

void TaroRegistryForm::update(const QString &name)
{
    ask(m_calls.send(UpdateRecord, name, QString()), [this, name](const QDBusPendingCall &reply) {
        if (!isTrue(reply)) {
            warnRefused(false, reply, name);
            return;
        }
        *m_name = name;
        // Closes only on success; after a failure the fields stay for another try.
        accept();
    });
}

void TaroRegistryForm::remove()
{
    if (isWaiting())
        return;
    if (m_name->isEmpty()) {
        reject();
        return;
    }
    // Waited for: without an answer the record may be there still, and the row stays.
    ask(m_calls.send(RemoveRecord, *m_name, QString()), [this](const QDBusPendingCall &reply) {
        if (reply.isError()) {
            warnUnreachable();
            return;
        }
        // A refusal means the daemon has no such record (another client removed it): said,
        // and the page drops the row all the same. Unless it could not be stored: the record
        // is there still.
        if (!isTrue(reply)) {
            if (warnIfNotStored(this))
                return;
            warn(m_look.removeFailed, *m_name);
        }
        // QDialog's done(), with result 2, by which the page knows to drop the row instead of
        // reading it again.
        done(Removed);
    });
}
