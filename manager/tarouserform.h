#ifndef TAROUSERFORM_H
#define TAROUSERFORM_H

#include "manager/taroregistryform.h"

// Creates, edits or removes one account of the daemon, with its password, comment and the
// folders it may open. Result 1 after a save (userName holds the saved name), 2 after the
// daemon removed the account, 0 otherwise.
class TaroUserForm : public TaroRegistryForm
{
    Q_OBJECT
public:
    TaroUserForm(QSharedPointer<TaroUserRegistryInterface> userRegistry,
        QSharedPointer<TaroFileRegistryInterface> fileRegistry, const QString &userName,
        QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

    QString userName;

private:
    Calls userCalls();
    void checkName();

    // The folders the account may open, as the daemon has them.
    QStringList m_allowed;

    QLineEdit *edit_pass = nullptr;
    QLineEdit *edit_comment = nullptr;
};

#endif // TAROUSERFORM_H
