#include "manager/taroregistrypage.h"

#include "manager/taroformparts.h"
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

bool TaroRegistryPage::waitsForDaemon() const
{
    return m_listCalls.isWaiting() || m_recordCalls.isWaiting();
}

void TaroRegistryPage::init(const QDBusConnection &conn)
{
    fileRegistry = makeProxy<TaroFileRegistryInterface>("/files", conn);
    userRegistry = makeProxy<TaroUserRegistryInterface>("/users", conn);
    // A dialog open across a restart of the daemon writes to the daemon there is now.
    if (m_form)
        m_form->setRegistries(fileRegistry, userRegistry);
    if (isVisible())
        refresh();
}

void TaroRegistryPage::refresh()
{
    // The rows stay as they are until the daemon's list replaces them.
    m_listCalls.drop();
    // Both proxies are on the one connection.
    if (!reaches(fileRegistry.data())) {
        table->clearContents();
        setEnabled(false);
        return;
    }
    m_listCalls.await(m_calls.send(ListRecords, QString()), [this](const QDBusPendingCall &reply) {
        setEnabled(!reply.isError());
        if (reply.isError()) {
            table->clearContents();
            return;
        }
        const QList<TaroRecordRow> rows = m_calls.rows(ListRecords, QString(), reply);
        if (!m_calls.readsListed) {
            showListed(rows);
            return;
        }
        // Each record is read for its row; one the daemon does not describe gets no row.
        auto read = QSharedPointer<QList<TaroRecordRow>>::create();
        auto pending = QSharedPointer<int>::create(rows.size());
        if (rows.isEmpty())
            showListed(*read);
        for (int i = rows.size() - 1; i >= 0; --i) {
            const QString name = rows.at(i).name;
            m_listCalls.await(m_calls.send(ReadRecord, name),
                [this, name, read, pending](const QDBusPendingCall &answer) {
                    if (!answer.isError())
                        *read << m_calls.rows(ReadRecord, name, answer).value(0);
                    if (--*pending == 0)
                        showListed(*read);
                });
        }
    });
}

void TaroRegistryPage::showListed(const QList<TaroRecordRow> &rows)
{
    table->clearContents();
    table->setRowCount(rows.size());
    for (int i = 0; i < rows.size(); ++i)
        showRow(i, rows.at(i), false);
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
    m_form = form.get();
    const int result = form->exec();
    *saved = form->recordName();
    return result;
}

void TaroRegistryPage::readRow(const QString &rowName, const QString &name, bool renamed)
{
    m_recordCalls.await(m_calls.send(ReadRecord, name),
        [this, rowName, name, renamed](const QDBusPendingCall &reply) {
            int row = rowName.isEmpty() ? -1 : rowOf(rowName);
            if (reply.isError()) {
                // Unread, the row still takes the new name; the rest stays as it was. A row
                // that can't be read is not added: it would name nothing to edit or remove.
                if (renamed && row >= 0)
                    setCell(table, row, 0, QString(), name);
                return;
            }
            if (row < 0) {
                if (!rowName.isEmpty())
                    return;
                row = table->rowCount();
                table->insertRow(row);
            }
            showRow(row, m_calls.rows(ReadRecord, name, reply).value(0), true);
        });
}

void TaroRegistryPage::showRow(int row, const TaroRecordRow &record, bool select)
{
    setCell(table, row, 0, record.iconPath, record.name);
    setCell(table, row, 1, QString(), record.detail);
    if (select)
        table->setCurrentCell(row, 0);
}

int TaroRegistryPage::rowOf(const QString &name) const
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == name)
            return row;
    }
    return -1;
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
    // The new row comes last, selected, once the daemon has described the record.
    readRow(QString(), saved, false);
}

void TaroRegistryPage::applyEdit(int row)
{
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    const QString name = table->item(row, 0)->text();
    QString saved;
    const int result = runForm(name, &saved);
    if (result == TaroRegistryForm::Removed) {
        const int shown = rowOf(name);
        if (shown >= 0)
            dropRow(shown, true);
        return;
    }
    // A rename stays done even when the update after it failed and the dialog was cancelled:
    // the daemon knows the record only by its new name from then on.
    const bool renamed = saved != name;
    if (result != QDialog::Accepted && !renamed)
        return;
    readRow(name, saved, renamed);
}

void TaroRegistryPage::applyRemove()
{
    const int row = table->currentRow();
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    const QString name = table->item(row, 0)->text();
    m_recordCalls.await(
        m_calls.send(RemoveRecord, name), [this, name](const QDBusPendingCall &reply) {
            // A refusal is a record already gone (removed by another client), or one whose
            // removal could not be stored: that one is there still, and so is its row. Without
            // an answer the row stays.
            if (reply.isError())
                return;
            if (!QDBusPendingReply<bool>(reply).value() && warnIfNotStored(this))
                return;
            const int shown = rowOf(name);
            if (shown >= 0)
                dropRow(shown, true);
        });
}

void TaroRegistryPage::checkSelection(const QItemSelection &index)
{
    btn_del->setEnabled(!index.isEmpty());
}
