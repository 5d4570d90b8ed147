/*
 * Builds and styles the small pieces that pages and dialogs assemble into forms, and words the
 * warning for a change that could not be stored. The functions are free-standing and keep nothing
 * between calls; they work on the widgets handed to them. The two warning functions form a chain:
 * warnIfNotStored asks the settings for a problem and passes it to warnNotStored, which chooses
 * its advice by whether reading the settings has a problem too.
 */
#include "manager/taroformparts.h"

#include "core/tarosettings.h"
#include "manager/taroapp.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

void setCell(QTableWidget *table, int row, int column, const QString &iconPath, const QString &text)
{
    QTableWidgetItem *item = table->item(row, column);
    if (item) {
        item->setText(text);
    } else {
        item = new QTableWidgetItem(text);
        table->setItem(row, column, item);
    }
    // An empty path leaves the icon of an existing item in place; it does not remove it.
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
    // A fresh palette sets no colour of its own, so applying it takes the red away again and the
    // label goes back to its inherited colours.
    QPalette palette;
    if (!set)
        palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
}

void centreOn(QWidget *dialog, const QWidget *window)
{
    const QRect target = window->frameGeometry();
    const QRect own = dialog->frameGeometry();
    // Worked on edges: a window from 100 to 900 has its centre at 500, and a dialog with 300
    // between its edges then moves to 500 - 150 = 350.
    const int cx = (target.left() + target.right()) / 2;
    const int cy = (target.top() + target.bottom()) / 2;
    dialog->move(cx - (own.right() - own.left()) / 2, cy - (own.bottom() - own.top()) / 2);
}

void warnNotStored(QWidget *parent, const QString &problem)
{
    // A read problem comes first: freeing space would not help while the file can't be read.
    const QString advice = settingsReadProblem().isEmpty()
        ? QCoreApplication::translate(
            "TaroFormParts", "Free some space or make the data folder writable, then try again.")
        : QCoreApplication::translate(
            "TaroFormParts", "Make the settings file readable, then try again.");
    // Both texts go in with one arg call, so a "%2" inside the problem text is not taken for a
    // placeholder.
    QMessageBox::warning(parent, QCoreApplication::translate("TaroFormParts", "Not Stored"),
        QCoreApplication::translate(
            "TaroFormParts", "The change could not be stored, so it was not made: %1. %2")
            .arg(problem, advice),
        QMessageBox::Ok);
}

bool warnIfNotStored(QWidget *parent)
{
    const QString problem = settingsStoreProblem();
    if (problem.isEmpty())
        return false;
    warnNotStored(parent, problem);
    return true;
}
