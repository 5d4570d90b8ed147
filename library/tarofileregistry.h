#ifndef TAROFILEREGISTRY_H
#define TAROFILEREGISTRY_H

#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"

#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>

class TaroSettings;
class TaroUserRegistry;

// The shared folders by name, their resolution for a user and the settings array "folders".
// Edited on the main thread while pool threads resolve paths. Lock order: this registry,
// a binding record, the user registry, a user record.
class TaroFileRegistry : public QObject
{
    Q_OBJECT
public:
    explicit TaroFileRegistry(TaroUserRegistry *users, QObject *parent = nullptr);
    ~TaroFileRegistry() override;

    TaroUserRegistry *userRegistry() const { return m_users; }

    // Why this process can't serve `realPath` as a shared folder ("no such folder", "not a
    // folder", or the system's reason it can't be listed and entered under this process's
    // account); empty when it can.
    static QString folderProblem(const QString &realPath);

    TaroFolderBinding findBinding(const QString &name) const;
    QList<TaroFolderBinding> bindings() const;
    QList<TaroFolderBinding> accessibleBindings(const QString &userName) const;

    // A virtual folder path to the folder for the user; the null pair when refused.
    TaroFolderPath resolveFolder(const QString &userName, const QString &virtualPath) const;
    // A virtual path to the file or folder for the user; empty when refused.
    QFileInfo resolveFile(const QString &userName, const QString &virtualPath) const;
    // "video", "audio" or "image" for a file, with "-folder" for a folder; null when unknown.
    QString mediaTypeOf(const QString &virtualPath) const;

    // Settings may be null: the shared settings file is used then. False, with why in `reason`
    // when given, when the folders could not be stored.
    void load(TaroSettings *settings = nullptr);
    bool save(TaroSettings *settings = nullptr, QString *reason = nullptr);

    TaroFolderBinding createBinding(
        const QString &name, const QString &realPath, const QString &type);
    // As createBinding, but a taken name (after an empty one is replaced) gives the null binding
    // and leaves the existing one as it was.
    TaroFolderBinding addBinding(const QString &name, const QString &realPath, const QString &type);
    bool removeBinding(const QString &name);
    void rehash();
    // Allows the account on the named bindings and withdraws it from all others.
    void setUserFolders(const QString &userName, const QStringList &bindingNames);

signals:
    void bindingAdded(const QString &path);
    void bindingRemoved(const QString &path);
    void bindingsRehashed();

private:
    friend class TaroFolderBinding;
    TaroFolderBinding makeBinding(
        const QString &name, const QString &realPath, const QString &type, bool reuse);
    bool renameBinding(const TaroFolderBinding &binding, const QString &newName);
    void rebuildMapLocked();
    void forgetUser(int id);
    void userRenamed(int id);

    TaroUserRegistry *const m_users;
    mutable QReadWriteLock m_lock;
    QMap<QString, TaroFolderBinding> m_bindings; // guarded by m_lock
};

#endif // TAROFILEREGISTRY_H
