#ifndef TAROFOLDERFORM_H
#define TAROFOLDERFORM_H

#include <QDialog>
#include <QSharedPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroUserRegistryInterface;

// Asks the user for a directory; an empty result is a cancel. Tests put their own in place.
using TaroDirectoryDialog
    = std::function<QString(QWidget *parent, const QString &caption, const QString &start)>;
void setDirectoryDialog(TaroDirectoryDialog dialog);

// Creates, edits or removes one shared folder of the daemon. Result 1 after a save (folderName
// holds the saved name), 2 after the daemon removed the folder, 0 otherwise.
class TaroFolderForm : public QDialog
{
    Q_OBJECT
public:
    enum { Removed = 2 };

    TaroFolderForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
        QSharedPointer<TaroUserRegistryInterface> userRegistry, const QString &folderName,
        QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroFolderForm() override;

    QString folderName;

protected:
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void load();
    void save();
    void remove();
    void selectPath();
    void allowAllUsers(bool allow);
    void checkUsersState();
    void checkFields();

private:
    void warn(const QString &title, const QString &text);
    void notFound();
    // Whether the daemon answers that `name` is free, or taken; false without an answer.
    bool isFreeName(const QString &name);
    bool isTakenName(const QString &name);
    void warnNotServable(const QString &path);
    QString currentType() const;

    QSharedPointer<TaroFileRegistryInterface> fileRegistry;
    QSharedPointer<TaroUserRegistryInterface> userRegistry;

    QLabel *label_type = nullptr;
    QComboBox *combo_type = nullptr;
    QLabel *label_name = nullptr;
    QLineEdit *edit_name = nullptr;
    QLabel *label_path = nullptr;
    QLineEdit *edit_path = nullptr;
    QPushButton *btn_path = nullptr;
    QCheckBox *allow_all = nullptr;
    QTableWidget *users = nullptr;
    QPushButton *btn_remove = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_ok = nullptr;
};

#endif // TAROFOLDERFORM_H
