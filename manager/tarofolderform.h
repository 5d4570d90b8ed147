#ifndef TAROFOLDERFORM_H
#define TAROFOLDERFORM_H

#include "manager/taroregistryform.h"

class QCheckBox;
class QComboBox;

// Asks the user for a directory; an empty result is a cancel. Tests put their own in place.
using TaroDirectoryDialog
    = std::function<QString(QWidget *parent, const QString &caption, const QString &start)>;
void setDirectoryDialog(TaroDirectoryDialog dialog);

// Creates, edits or removes one shared folder of the daemon, with its type, path and the
// accounts that may open it. Result 1 after a save (folderName holds the saved name), 2 after
// the daemon removed the folder, 0 otherwise.
class TaroFolderForm : public TaroRegistryForm
{
    Q_OBJECT
public:
    // The folder's name: empty for a new one; the saved one after a save.
    QString folderName;

    TaroFolderForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
        QSharedPointer<TaroUserRegistryInterface> userRegistry, const QString &folderName,
        QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

private Q_SLOTS:
    void selectPath();
    void allowAllUsers(bool allow);
    void checkUsersState();
    void checkFields();

private:
    Calls folderCalls();
    // Proposes `base` numbered `number` (1: unnumbered) when the daemon has no such folder,
    // else the next number; past the last one asked, that number unasked.
    void proposeName(const QString &base, int number);
    QString currentType() const;
    // The access flag and account list the ticked rows stand for.
    bool access(QStringList *allowed) const;

    // The access the accounts' rows are ticked by: a new folder's, or the folder's as read.
    bool m_access = true;
    QStringList m_allowed;

    QLabel *label_type = nullptr;
    QComboBox *combo_type = nullptr;
    QLabel *label_path = nullptr;
    QLineEdit *edit_path = nullptr;
    QPushButton *btn_path = nullptr;
    QCheckBox *allow_all = nullptr;
};

#endif // TAROFOLDERFORM_H
