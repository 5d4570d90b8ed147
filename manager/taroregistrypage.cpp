#include "manager/taroregistrypage.h"

#include "manager/taroregistryform.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDBusPendingReply>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

QDBusPendingCall waited(QDBusPendingCall call)
{
    call.waitForFinished();
    return call;
}

} // namespace

TaroRegistryPage::TaroRegistryPage(
    const TaroRegistryPageLook &look, const Calls &calls, QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
    , m_calls(calls)
{
    if (f != Qt::WindowFlags())
        setWindowFlags(f);
    setObjectName(QLatin1String(look.objectName));
    setWindowTitle(look.title);
    resize(look.size);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_3"));
    outer->setSpacing(0);
    outer->setContentsMargins(15, 15, 15, 0);

    table = new QTableWidget(0, 2, this);
    table->setObjectName(QLatin1String(look.tableName));
    table->setHorizontalHeaderLabels(look.headers);
    styleTable(table, QAbstractItemView::SingleSelection, 100);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    outer->addWidget(table);

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("_2"));
    buttons->setSpacing(12);
    buttons->setContentsMargins(-1, 15, -1, 15);
    btn_del = formButton(look.removeText, look.removeName, this);
    buttons->addWidget(btn_del);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btn_add = formButton(look.addText, look.addName, this);
    buttons->addWidget(btn_add);
    outer->addLayout(buttons);

    setEnabled(false);
    btn_del->setEnabled(false);
    connect(btn_add, &QPushButton::clicked, this, &TaroRegistryPage::applyAdd);
    connect(btn_del, &QPushButton::clicked, this, &TaroRegistryPage::applyRemove);
    connect(
        table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { applyEdit(row); });
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this](
            const QItemSelection &selected, const QItemSelection &) { checkSelection(selected); });
}

TaroRegistryPage::~TaroRegistryPage() = default;

void TaroRegistryPage::init(const QDBusConnection &conn)
{
    fileRegistry.reset(
        new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn, this));
    userRegistry.reset(
        new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn, this));
    if (isVisible())
        refresh();
}

void TaroRegistryPage::refresh()
{
    table->clearContents();
    // Both proxies are on the one connection.
    if (!reaches(fileRegistry.data())) {
        setEnabled(false);
        return;
    }
    const QDBusPendingCall reply = waited(m_calls.send(ListRecords, QString()));
    setEnabled(!reply.isError());
    if (reply.isError())
        return;
    const QList<TaroRecordRow> rows = m_calls.rows(ListRecords, QString(), reply);
    table->setRowCount(rows.size());
    // A record the daemon did not describe leaves no empty row behind.
    for (int i = rows.size() - 1; i >= 0; --i) {
        if (!m_calls.readsListed)
            showRow(i, rows.at(i), false);
        else if (!readRow(i, rows.at(i).name, false))
            table->removeRow(i);
    }
    table->sortItems(0, Qt::AscendingOrder);
}

void TaroRegistryPage::showEvent(QShowEvent *event)
{
    TaroPage::showEvent(event);
    refresh();
}

int TaroRegistryPage::runForm(const QString &name, QString *saved)
{
    const std::unique_ptr<TaroRegistryForm> form(m_calls.form(name));
    const int result = form->exec();
    *saved = form->recordName();
    return result;
}

bool TaroRegistryPage::readRow(int row, const QString &name, bool select)
{
    const QDBusPendingCall reply = waited(m_calls.send(ReadRecord, name));
    if (reply.isError())
        return false;
    showRow(row, m_calls.rows(ReadRecord, name, reply).value(0), select);
    return true;
}

void TaroRegistryPage::showRow(int row, const TaroRecordRow &record, bool select)
{
    setCell(table, row, 0, record.iconPath, record.name);
    setCell(table, row, 1, QString(), record.detail);
    if (select)
        table->setCurrentCell(row, 0);
}

void TaroRegistryPage::dropRow(int row, bool select)
{
    table->removeRow(row);
    if (select)
        table->clearSelection();
}

void TaroRegistryPage::applyAdd()
{
    QString saved;
    if (runForm(QString(), &saved) != QDialog::Accepted)
        return;
    const int row = table->rowCount();
    table->insertRow(row);
    // A row that can't be read would stay empty, naming nothing to edit or remove.
    if (!readRow(row, saved, true))
        table->removeRow(row);
}

void TaroRegistryPage::applyEdit(int row)
{
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    const QString name = table->item(row, 0)->text();
    QString saved;
    const int result = runForm(name, &saved);
    if (result == TaroRegistryForm::Removed) {
        dropRow(row, true);
        return;
    }
    // A rename stays done even when the update after it failed and the dialog was cancelled:
    // the daemon knows the record only by its new name from then on.
    const bool renamed = saved != name;
    if (result != QDialog::Accepted && !renamed)
        return;
    // Unread, the row still takes the new name; the rest stays as it was.
    if (!readRow(row, saved, true) && renamed)
        setCell(table, row, 0, QString(), saved);
}

void TaroRegistryPage::applyRemove()
{
    const int row = table->currentRow();
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    // The row goes only when the daemon removed the record.
    const QDBusPendingReply<bool> reply
        = waited(m_calls.send(RemoveRecord, table->item(row, 0)->text()));
    if (!reply.isError() && reply.value())
        dropRow(row, true);
}

void TaroRegistryPage::checkSelection(const QItemSelection &index)
{
    btn_del->setEnabled(!index.isEmpty());
}
