#include "manager/tarofolderspage.h"

#include "manager/taroapp.h"
#include "manager/tarofolderform.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const char kFolderIconPrefix[] = ":/res/ic_folder_";

} // namespace

void setCell(QTableWidget *table, int row, int column, const QString &iconPath, const QString &text)
{
    QTableWidgetItem *item = table->item(row, column);
    if (item) {
        item->setText(text);
    } else {
        item = new QTableWidgetItem(text);
        table->setItem(row, column, item);
    }
    if (!iconPath.isEmpty())
        item->setIcon(loadIcon(iconPath));
}

void styleTable(QTableWidget *table, QAbstractItemView::SelectionMode selection, int minimumColumn)
{
    table->setSelectionMode(selection);
    if (selection != QAbstractItemView::NoSelection)
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setTabKeyNavigation(false);
    table->setDropIndicatorShown(false);
    table->setIconSize(QSize(24, 24));
    table->setWordWrap(false);
    table->setCornerButtonEnabled(false);
    table->setSortingEnabled(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->horizontalHeader()->setDefaultSectionSize(150);
    table->horizontalHeader()->setMinimumSectionSize(minimumColumn);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setHighlightSections(false);
    table->horizontalHeader()->setSortIndicatorShown(false);
    table->verticalHeader()->setVisible(false);
}

QPushButton *formButton(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

void centreOn(QWidget *dialog, const QWidget *window)
{
    const QRect target = window->frameGeometry();
    const QRect own = dialog->frameGeometry();
    const int cx = (target.left() + target.right()) / 2;
    const int cy = (target.top() + target.bottom()) / 2;
    dialog->move(cx - (own.right() - own.left()) / 2, cy - (own.bottom() - own.top()) / 2);
}

TaroFoldersPage::TaroFoldersPage(QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
{
    if (f != Qt::WindowFlags())
        setWindowFlags(f);
    setObjectName(QStringLiteral("TaroFoldersPage"));
    setWindowTitle(tr("Frame"));
    resize(495, 412);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);

    auto *outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("_3"));
    outer->setSpacing(0);
    outer->setContentsMargins(15, 15, 15, 0);

    table = new QTableWidget(0, 2, this);
    table->setObjectName(QStringLiteral("table"));
    table->setHorizontalHeaderLabels({ tr("Name"), tr("Path") });
    styleTable(table, QAbstractItemView::SingleSelection, 100);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    outer->addWidget(table);

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("_2"));
    buttons->setSpacing(12);
    buttons->setContentsMargins(-1, 15, -1, 15);
    btn_del = formButton(tr("Remove"), "btn_del", this);
    buttons->addWidget(btn_del);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btn_add = formButton(tr("Add"), "btn_add", this);
    buttons->addWidget(btn_add);
    outer->addLayout(buttons);

    setEnabled(false);
    btn_del->setEnabled(false);
    connect(btn_add, &QPushButton::clicked, this, &TaroFoldersPage::applyAdd);
    connect(btn_del, &QPushButton::clicked, this, &TaroFoldersPage::applyRemove);
    connect(
        table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { applyEdit(row); });
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this](
            const QItemSelection &selected, const QItemSelection &) { checkSelection(selected); });
}

TaroFoldersPage::~TaroFoldersPage() = default;

void TaroFoldersPage::init(const QDBusConnection &conn)
{
    fileRegistry.reset(
        new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn, this));
    userRegistry.reset(
        new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn, this));
    if (isVisible())
        refresh();
}

void TaroFoldersPage::refresh()
{
    table->clearContents();
    if (!reaches(fileRegistry.data())) {
        setEnabled(false);
        return;
    }
    const QDBusReply<QStringList> reply = fileRegistry->listBindings();
    setEnabled(reply.isValid());
    if (!reply.isValid())
        return;
    const QStringList names = reply.value();
    table->setRowCount(names.size());
    // A folder the daemon did not describe leaves no empty row behind.
    for (int i = names.size() - 1; i >= 0; --i) {
        if (!setRow(i, names.at(i), false))
            table->removeRow(i);
    }
    table->sortItems(0, Qt::AscendingOrder);
}

void TaroFoldersPage::showEvent(QShowEvent *event)
{
    TaroPage::showEvent(event);
    refresh();
}

bool TaroFoldersPage::setRow(int row, const QString &name, bool select)
{
    if (name.isEmpty()) {
        table->removeRow(row);
        if (select)
            table->clearSelection();
        return true;
    }
    QString type;
    QString path;
    const QDBusReply<bool> reply = fileRegistry->loadBinding(name, type, path);
    if (!reply.isValid())
        return false;
    setCell(table, row, 0, QLatin1String(kFolderIconPrefix) + type, name);
    setCell(table, row, 1, QString(), QDir::toNativeSeparators(path));
    if (select)
        table->setCurrentCell(row, 0);
    return true;
}

void TaroFoldersPage::applyAdd()
{
    TaroFolderForm form(fileRegistry, userRegistry, QString(), window());
    centreOn(&form, window());
    if (form.exec() != QDialog::Accepted)
        return;
    const int row = table->rowCount();
    table->insertRow(row);
    // A row that can't be read would stay empty, naming nothing to edit or remove.
    if (!setRow(row, form.folderName, true))
        table->removeRow(row);
}

void TaroFoldersPage::applyEdit(int row)
{
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    const QString name = table->item(row, 0)->text();
    TaroFolderForm form(fileRegistry, userRegistry, name, window());
    centreOn(&form, window());
    const int result = form.exec();
    if (result == TaroFolderForm::Removed) {
        setRow(row, QString(), true);
        return;
    }
    // A rename stays done even when the update after it failed and the dialog was cancelled:
    // the daemon knows the folder only by its new name from then on.
    const bool renamed = form.folderName != name;
    if (result != QDialog::Accepted && !renamed)
        return;
    // Unread, the row still takes the new name; type and path stay as they were.
    if (!setRow(row, form.folderName, true) && renamed)
        setCell(table, row, 0, QString(), form.folderName);
}

void TaroFoldersPage::applyRemove()
{
    const int row = table->currentRow();
    if (row < 0 || row >= table->rowCount() || !table->item(row, 0))
        return;
    const QDBusReply<bool> reply = fileRegistry->removeBinding(table->item(row, 0)->text());
    if (reply.isValid() && reply.value())
        setRow(row, QString(), true);
}

void TaroFoldersPage::checkSelection(const QItemSelection &index)
{
    btn_del->setEnabled(!index.isEmpty());
}
