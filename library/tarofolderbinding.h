#ifndef TAROFOLDERBINDING_H
#define TAROFOLDERBINDING_H

#include "library/tarofolderpath.h"

#include <QFileInfo>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class TaroFileRegistry;
struct TaroFolderBindingRecord;

// Shared handle of one shared folder ("binding"): its name, real folder, media type and who
// may use it. Handles are used on any thread; each access takes the record's own lock once.
class TaroFolderBinding
{
public:
    TaroFolderBinding();

    bool isNull() const { return !d; }
    bool operator==(const TaroFolderBinding &other) const { return d == other.d; }
    bool operator!=(const TaroFolderBinding &other) const { return d != other.d; }

    QString name() const;
    QString realPath() const;
    QString type() const;
    bool isEnabled() const;
    bool setRealPath(const QString &path);
    bool setType(const QString &type);
    bool setEnabled(bool enabled);

    // "/" followed by the name.
    QString virtualPath() const;
    // ("/" + name, real path), the start of every resolution below the binding.
    TaroFolderPath rootPath() const;
    // The real folder; empty while no real path is set.
    QFileInfo fileInfo() const;

    // Names of the allowed accounts that still exist.
    QStringList allowedUsers() const;
    bool setAllowedUsers(const QStringList &names);
    bool setUserAllowed(const QString &name, bool allow);
    // The empty name (a client without an account) is always admitted, an unknown one never.
    bool isAccessibleBy(const QString &userName) const;

    // Stores the new name without a leading "/"; false when another binding has it.
    bool rename(const QString &newName);

private:
    friend class TaroFileRegistry;
    TaroFolderBinding(TaroFileRegistry *registry, const QString &name);

    QSet<int> allowedIds() const;
    void setAccess(bool enabled, const QSet<int> &ids);
    // Drops a removed account; a binding left without allowed accounts closes.
    bool forgetUser(int id);
    void setName(const QString &name);

    QSharedPointer<TaroFolderBindingRecord> d;
};

#endif // TAROFOLDERBINDING_H
