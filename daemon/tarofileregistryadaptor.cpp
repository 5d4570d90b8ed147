/*
 * Lets a D-Bus client list, read and change the shared folders held by a TaroFileRegistry. A
 * change takes one path: look up or check first, alter the registry in memory, call
 * storeRegistries, and emit the D-Bus signal only once that has answered true. When storing fails,
 * storeRegistries reloads the registries, so the change methods carry no undo code of their own.
 * The account adaptor uses the same function, which is why it can save accounts as well as
 * folders.
 */
#include "daemon/tarofileregistryadaptor.h"

#include "core/tarologger.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarouserregistry.h"

#include <QSignalBlocker>

namespace {

const QByteArray kTag("daemon");

// A folder this daemon can't list would be shown as shared while no client ever sees it.
bool isServable(const QString &realPath)
{
    // The answer is a text: empty means the folder can be shared, anything else is the reason and
    // goes into the log.
    const QString problem = TaroFileRegistry::folderProblem(realPath);
    if (problem.isEmpty())
        return true;
    taroLog(
        kTag, TaroLogWarning, QStringLiteral("can't share folder %1 : %2").arg(realPath, problem));
    return false;
}

} // namespace

bool storeRegistries(TaroFileRegistry *files, bool withAccounts, const QString &change)
{
    QString reason;
    TaroUserRegistry *users = files->userRegistry();
    // Short-circuiting sets the order: with accounts, a failed users->save skips files->save, so
    // `reason` comes from the save that failed. Without accounts only the folders are written, yet
    // a failure still reloads both registries.
    if ((!withAccounts || users->save(nullptr, &reason)) && files->save(nullptr, &reason))
        return true;
    taroLog(kTag, TaroLogError, QStringLiteral("can't store %1 : %2").arg(change, reason));
    // Back to what the file holds: a change that is not stored is not served either.
    users->load();
    files->load();
    files->rehash();
    return false;
}

TaroFileRegistryAdaptor::TaroFileRegistryAdaptor(TaroFileRegistry *files)
    : QDBusAbstractAdaptor(files)
    , m_files(files)
{
}

TaroFileRegistryAdaptor::~TaroFileRegistryAdaptor() = default;

bool TaroFileRegistryAdaptor::hasBinding(const QString &name)
{
    return !m_files->findBinding(name).isNull();
}

QStringList TaroFileRegistryAdaptor::listBindings()
{
    QStringList names;
    for (const TaroFolderBinding &binding : m_files->bindings())
        names << binding.name();
    return names;
}

bool TaroFileRegistryAdaptor::listBindingsInfo(
    QStringList &name_list, QStringList &type_list, QStringList &real_path_list)
{
    name_list.clear();
    type_list.clear();
    real_path_list.clear();
    // One pass fills all three lists, so the same index in each describes the same folder; keep
    // the appends together.
    for (const TaroFolderBinding &binding : m_files->bindings()) {
        name_list << binding.name();
        type_list << binding.type();
        real_path_list << binding.realPath();
    }
    return true;
}

bool TaroFileRegistryAdaptor::loadBinding(const QString &name, QString &type, QString &real_path)
{
    // For an unknown name the outputs are still assigned, from a null binding, so only the
    // returned bool tells whether they mean anything.
    const TaroFolderBinding binding = m_files->findBinding(name);
    type = binding.type();
    real_path = binding.realPath();
    return !binding.isNull();
}

bool TaroFileRegistryAdaptor::loadBindingAccess(
    const QString &name, QString &type, QString &real_path, bool &access, QStringList &users)
{
    const TaroFolderBinding binding = m_files->findBinding(name);
    type = binding.type();
    real_path = binding.realPath();
    access = binding.isEnabled();
    users = binding.allowedUsers();
    return !binding.isNull();
}

bool TaroFileRegistryAdaptor::createBinding(const QString &name, const QString &type,
    const QString &real_path, bool access, const QStringList &users)
{
    // An empty name is replaced; a taken one is refused so that adding never overwrites.
    if (!name.isEmpty() && !m_files->findBinding(name).isNull())
        return false;
    if (!isServable(real_path))
        return false;
    TaroFolderBinding binding = m_files->addBinding(name, real_path, type);
    if (binding.isNull())
        return false;
    // Access and users are set before the save, so the new folder reaches the file complete, in
    // one write.
    binding.setEnabled(access);
    binding.setAllowedUsers(users);
    if (!storeRegistries(m_files, false, QStringLiteral("the new shared folder %1").arg(real_path)))
        return false;
    Q_EMIT bindingCreated(name);
    return true;
}

bool TaroFileRegistryAdaptor::updateBinding(const QString &name, const QString &type,
    const QString &real_path, bool access, const QStringList &users)
{
    TaroFolderBinding binding = m_files->findBinding(name);
    // Both checks come before the first setter, so a refusal leaves the folder as it was. Nothing
    // puts `binding` back afterwards: the code relies on the setters reaching the registry's own
    // entry.
    if (binding.isNull() || !isServable(real_path))
        return false;
    binding.setType(type);
    binding.setRealPath(real_path);
    binding.setEnabled(access);
    binding.setAllowedUsers(users);
    if (!storeRegistries(m_files, false, QStringLiteral("the shared folder %1").arg(name)))
        return false;
    Q_EMIT bindingUpdated(name);
    return true;
}

bool TaroFileRegistryAdaptor::renameBinding(const QString &name, const QString &new_name)
{
    TaroFolderBinding binding = m_files->findBinding(name);
    if (binding.isNull() || !binding.rename(new_name))
        return false;
    if (!storeRegistries(
            m_files, false, QStringLiteral("the shared folder %1 renamed %2").arg(name, new_name)))
        return false;
    Q_EMIT bindingRenamed(name, new_name);
    return true;
}

bool TaroFileRegistryAdaptor::removeBinding(const QString &name)
{
    // Looked up before the removal because its name is still needed for the signal at the end.
    const TaroFolderBinding binding = m_files->findBinding(name);
    {
        // What goes with a folder (its cached information) goes only once it is gone for good.
        const QSignalBlocker blocker(m_files);
        if (binding.isNull() || !m_files->removeBinding(name))
            return false;
    }
    if (!storeRegistries(
            m_files, false, QStringLiteral("the removal of shared folder %1").arg(name)))
        return false;
    // The blocker's scope has ended, so the registry's signal is now sent by hand, and only after
    // the removal is stored. It carries a path, "/music" for a folder named "music", while the
    // D-Bus signal carries the bare name.
    Q_EMIT m_files->bindingRemoved(QLatin1Char('/') + binding.name());
    Q_EMIT bindingRemoved(name);
    return true;
}
