/*
 * Holds the state of one shared folder behind handles that share a record, so a change made
 * through one copy is seen by the others. Which accounts may enter is coded in two fields
 * together: enabled with an empty allowed set admits every known account, enabled with ids admits
 * those, and disabled admits no account. Code that takes single accounts out of the set therefore
 * has to close the binding when the set runs empty. A null handle answers with empty values or
 * false.
 */
#include "library/tarofolderbinding.h"

#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"

#include <QPointer>
#include <QReadWriteLock>

struct TaroFolderBindingRecord
{
    TaroFolderBindingRecord(TaroFileRegistry *owner, const QString &bindingName)
        : name(bindingName)
        , registry(owner)
        , users(owner ? owner->userRegistry() : nullptr)
    {
    }

    mutable QReadWriteLock lock;
    QString name; // guarded by lock
    QString realPath; // guarded by lock
    QString type; // guarded by lock
    QSet<int> allowed; // guarded by lock
    // Both pointers turn null when their registry is destroyed, so a handle can outlive the
    // registries and has to test for that.
    const QPointer<TaroFileRegistry> registry;
    const QPointer<TaroUserRegistry> users;
    bool enabled = true; // guarded by lock
};

TaroFolderBinding::TaroFolderBinding() = default;

TaroFolderBinding::TaroFolderBinding(TaroFileRegistry *registry, const QString &name)
    : d(QSharedPointer<TaroFolderBindingRecord>::create(registry, name))
{
}

QString TaroFolderBinding::name() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->name;
}

QString TaroFolderBinding::realPath() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->realPath;
}

QString TaroFolderBinding::type() const
{
    if (!d)
        return QString();
    QReadLocker lock(&d->lock);
    return d->type;
}

bool TaroFolderBinding::isEnabled() const
{
    if (!d)
        return false;
    QReadLocker lock(&d->lock);
    return d->enabled;
}

bool TaroFolderBinding::setRealPath(const QString &path)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    d->realPath = path;
    return true;
}

bool TaroFolderBinding::setType(const QString &type)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    d->type = type;
    return true;
}

bool TaroFolderBinding::setEnabled(bool enabled)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    d->enabled = enabled;
    return true;
}

QString TaroFolderBinding::virtualPath() const
{
    if (!d)
        return QString();
    return QLatin1Char('/') + name();
}

TaroFolderPath TaroFolderBinding::rootPath() const
{
    if (!d)
        return TaroFolderPath();
    // Name and real path are read under one lock, so the pair shows a single state of the record.
    // The real path is passed a second time as the bound for links.
    QReadLocker lock(&d->lock);
    return TaroFolderPath(QLatin1Char('/') + d->name, d->realPath, d->realPath);
}

QFileInfo TaroFolderBinding::fileInfo() const
{
    const QString path = realPath();
    return path.isEmpty() ? QFileInfo() : QFileInfo(path);
}

QStringList TaroFolderBinding::allowedUsers() const
{
    if (!d || !d->users)
        return QStringList();
    QReadLocker lock(&d->lock);
    return d->users->userNames(d->allowed);
}

bool TaroFolderBinding::setAllowedUsers(const QStringList &names)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    // An empty list lifts the restriction and leaves enabled as it was. If a list with names
    // yields no ids, the set ends up empty too, but then the binding is closed instead of opened
    // to everyone.
    if (names.isEmpty()) {
        d->allowed.clear();
        return true;
    }
    d->allowed = d->users ? d->users->userIdSet(names) : QSet<int>();
    d->enabled = !d->allowed.isEmpty();
    return true;
}

bool TaroFolderBinding::setUserAllowed(const QString &name, bool allow)
{
    if (!d)
        return false;
    const int id = d->users ? d->users->userId(name) : -1;
    if (id < 0)
        return true;
    QWriteLocker lock(&d->lock);
    if (allow) {
        // Already open to everyone; inserting the id would narrow the access to this one account.
        if (d->enabled && d->allowed.isEmpty())
            return true;
        d->allowed.insert(id);
        d->enabled = true;
        return true;
    }
    // To shut one account out of a binding open to everyone, the set is first filled with all ids.
    // With accounts 1, 2 and 3, refusing 2 leaves {1, 3}; with account 2 alone the set runs empty
    // and the binding closes.
    if (d->enabled && d->allowed.isEmpty()) {
        const QList<int> everyone = d->users->userIds();
        d->allowed = QSet<int>(everyone.cbegin(), everyone.cend());
    }
    d->allowed.remove(id);
    d->enabled = !d->allowed.isEmpty();
    return true;
}

bool TaroFolderBinding::isAccessibleBy(const QString &userName) const
{
    if (!d)
        return false;
    if (userName.isEmpty())
        return true;
    // The id comes first: the user registry's lock ranks below the record's.
    const int id = d->users ? d->users->userId(userName) : -1;
    if (id < 0)
        return false;
    QReadLocker lock(&d->lock);
    if (!d->enabled)
        return false;
    return d->allowed.isEmpty() || d->allowed.contains(id);
}

bool TaroFolderBinding::rename(const QString &newName)
{
    if (!d || !d->registry)
        return false;
    return d->registry->renameBinding(*this, newName);
}

QSet<int> TaroFolderBinding::allowedIds() const
{
    if (!d)
        return QSet<int>();
    QReadLocker lock(&d->lock);
    return d->allowed;
}

void TaroFolderBinding::setAccess(bool enabled, const QSet<int> &ids)
{
    if (!d)
        return;
    QWriteLocker lock(&d->lock);
    d->enabled = enabled;
    d->allowed = ids;
}

bool TaroFolderBinding::forgetUser(int id)
{
    if (!d)
        return false;
    QWriteLocker lock(&d->lock);
    if (!d->allowed.remove(id))
        return false;
    // An empty set on an enabled binding would admit everyone.
    if (d->allowed.isEmpty())
        d->enabled = false;
    return true;
}

void TaroFolderBinding::setName(const QString &name)
{
    if (!d)
        return;
    QWriteLocker lock(&d->lock);
    d->name = name;
}
