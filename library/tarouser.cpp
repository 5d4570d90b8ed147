/*
 * Keeps one account's data in a record shared by the copies of a handle, so a change through one
 * copy shows in the others. The record's lock covers its changeable fields. A null handle reads as
 * id -1 and empty strings, and its public setters return false. Renaming goes through the
 * registry, which has to keep its index by name in step.
 */
#include "library/tarouser.h"

#include "library/tarouserregistry.h"

#include <QPointer>
#include <QReadWriteLock>

struct TaroUserRecord
{
    TaroUserRecord(TaroUserRegistry *owner, int userId, const QString &userName)
        : id(userId)
        , name(userName)
        , registry(owner)
    {
    }

    mutable QReadWriteLock lock;
    const int id;
    QString name; // guarded by lock
    QString password; // guarded by lock
    QString comment; // guarded by lock
    QString unopened; // guarded by lock; the stored form of a password that did not open
    // Turns null when the registry is destroyed, which a handle may outlive.
    const QPointer<TaroUserRegistry> registry;
};

TaroUser::TaroUser() = default;

TaroUser::TaroUser(TaroUserRegistry *registry, int id, const QString &name)
    : d(QSharedPointer<TaroUserRecord>::create(registry, id, name))
{
}

int TaroUser::id() const
{
    return d ? d->id : -1;
}

QString TaroUser::name() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->name;
}

QString TaroUser::password() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->password;
}

QString TaroUser::comment() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->comment;
}

bool TaroUser::setPassword(const QString &password)
{
    if (!d)
        return false;
    // Tested before anything changes, so a refused password leaves the old one in force.
    if (d->registry && !d->registry->canSeal(password))
        return false;
    QWriteLocker lock(&d->lock);
    d->password = password;
    // Without this, save() would prefer the old unopened form and drop the new password.
    d->unopened.clear();
    return true;
}

bool TaroUser::setComment(const QString &comment)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    d->comment = comment;
    return true;
}

bool TaroUser::rename(const QString &newName)
{
    if (!d || !d->registry)
        return false;
    return d->registry->renameUser(*this, newName);
}

void TaroUser::setStoredPassword(const QString &password, const QString &unopened)
{
    QWriteLocker lock(&d->lock);
    d->password = password;
    d->unopened = unopened;
}

void TaroUser::passwordForSaving(QString *password, QString *unopened) const
{
    // One lock for both, so a concurrent setPassword() can't give a mix of old and new values.
    QReadLocker lock(&d->lock);
    *password = d->password;
    *unopened = d->unopened;
}

void TaroUser::setName(const QString &name)
{
    QWriteLocker lock(&d->lock);
    d->name = name;
}
