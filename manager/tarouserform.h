#ifndef TAROUSERFORM_H
#define TAROUSERFORM_H

#include <QDialog>
#include <QSharedPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroUserRegistryInterface;

// Creates, edits or removes one account of the daemon. Result 1 after a save (userName holds the
// saved name), 2 after the daemon removed the account, 0 otherwise.
class TaroUserForm : public QDialog
{
    Q_OBJECT
public:
    enum { Removed = 2 };

    TaroUserForm(QSharedPointer<TaroUserRegistryInterface> userRegistry,
        QSharedPointer<TaroFileRegistryInterface> fileRegistry, const QString &userName,
        QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroUserForm() override;

    QString userName;

protected:
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void load();
    void save();
    void remove();
    void check();

private:
    void warn(const QString &title, const QString &text);
    void notFound();

    QSharedPointer<TaroUserRegistryInterface> userRegistry;
    QSharedPointer<TaroFileRegistryInterface> fileRegistry;

    QLabel *label_name = nullptr;
    QLineEdit *edit_name = nullptr;
    QLineEdit *edit_pass = nullptr;
    QLineEdit *edit_comment = nullptr;
    QTableWidget *folders = nullptr;
    QPushButton *btn_remove = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_ok = nullptr;
};

#endif // TAROUSERFORM_H
