#ifndef TAROFORMPARTS_H
#define TAROFORMPARTS_H

#include <QAbstractItemView>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

// The parts the pages and dialogs build their forms of.

// Sets a cell's text, making its item when there is none, and its icon when the path is given.
void setCell(
    QTableWidget *table, int row, int column, const QString &iconPath, const QString &text);

// The look the pages' and dialogs' tables share: rows chosen whole (when chosen at all), no
// editing, no focus, 24 px icons, 150 px columns of at least `minimumColumn`, the last one
// stretched, no row header.
void styleTable(QTableWidget *table, QAbstractItemView::SelectionMode selection, int minimumColumn);

// A form button that takes no focus, with the object name tests and styles look it up by.
QPushButton *formButton(const QString &text, const char *name, QWidget *parent);

// A sunken horizontal line between the parts of a form.
QFrame *sunkenLine(QWidget *parent, const char *name);

// Marks a field's label red while its value is missing.
void markLabel(QLabel *label, bool set);

// Says over `parent` that a change could not be stored, for `problem`, and so was not made.
void warnNotStored(QWidget *parent, const QString &problem);
// When a change the daemon refused could not be stored (the settings file can't be written now:
// a full disk, a read-only file), says so over `parent` and gives true; the change was not made.
bool warnIfNotStored(QWidget *parent);

// Moves the dialog so that its frame's centre is the centre of the window's frame.
void centreOn(QWidget *dialog, const QWidget *window);

#endif // TAROFORMPARTS_H
