#ifndef TAROFOLDERSPAGE_H
#define TAROFOLDERSPAGE_H

#include "manager/taropages.h"

#include <QAbstractItemView>
#include <QItemSelection>
#include <QSharedPointer>

class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroUserRegistryInterface;

// The daemon's shared folders, name (with the type's icon) and path; every edit goes to the
// daemon through the folder dialog. Keeps no folder data of its own.
class TaroFoldersPage : public TaroPage
{
    Q_OBJECT
public:
    explicit TaroFoldersPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroFoldersPage() override;

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;

protected:
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void applyAdd();
    void applyRemove();
    void applyEdit(int row);
    void checkSelection(const QItemSelection &index);

private:
    // False when the daemon gave no reply: the row is left as it was.
    bool setRow(int row, const QString &name, bool select);

    QSharedPointer<TaroFileRegistryInterface> fileRegistry;
    QSharedPointer<TaroUserRegistryInterface> userRegistry;
    QTableWidget *table = nullptr;
    QPushButton *btn_del = nullptr;
    QPushButton *btn_add = nullptr;
};

// Sets a cell's text, making its item when there is none, and its icon when the path is given.
void setCell(
    QTableWidget *table, int row, int column, const QString &iconPath, const QString &text);

// The look the pages' and dialogs' tables share: rows chosen whole (when chosen at all), no
// editing, no focus, 24 px icons, 150 px columns of at least `minimumColumn`, the last one
// stretched, no row header.
void styleTable(QTableWidget *table, QAbstractItemView::SelectionMode selection, int minimumColumn);

// A form button that takes no focus, with the object name tests and styles look it up by.
QPushButton *formButton(const QString &text, const char *name, QWidget *parent);

// Moves the dialog so that its frame's centre is the centre of the window's frame.
void centreOn(QWidget *dialog, const QWidget *window);

#endif // TAROFOLDERSPAGE_H
