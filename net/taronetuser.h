#ifndef TARONETUSER_H
#define TARONETUSER_H

#include <QSharedPointer>
#include <QString>

// The account a session is logged in with, as the server sees it: a shared handle that only
// knows the account's current name. The accounts themselves live elsewhere; any account handle
// with isNull() and name() converts, and a renamed account shows its new name here too.
class TaroNetUser
{
public:
    TaroNetUser() = default;
    template <typename Account>
    TaroNetUser(const Account &account) // NOLINT: converts implicitly, like the handle it holds
    {
        if (!account.isNull())
            d = QSharedPointer<Holder<Account>>::create(account);
    }

    bool isNull() const { return !d; }
    QString name() const { return d ? d->name() : QString(); }

private:
    struct Handle
    {
        virtual ~Handle() = default;
        virtual QString name() const = 0;
    };
    template <typename Account>
    struct Holder : Handle
    {
        explicit Holder(const Account &held)
            : account(held)
        {
        }
        QString name() const override { return account.name(); }
        const Account account;
    };

    QSharedPointer<const Handle> d;
};

#endif // TARONETUSER_H
