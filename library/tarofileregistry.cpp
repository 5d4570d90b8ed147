/*
 * Resolves a virtual path such as "/Films/a.mkv" by finding the binding named by its first
 * component and following the rest below that binding's real folder. Lookups hold the map's lock
 * for reading and give a null or empty result for an unknown name. Changes to the map hold it for
 * writing, and signals are emitted after its release, so a directly connected slot can call back
 * in. load() replaces the map from the settings and save() writes it out, also when an account
 * that a binding allows is removed or renamed.
 */
#include "library/tarofileregistry.h"

#include "library/tarosettingsaccess.h"
#include "library/tarouserregistry.h"

#include <QDir>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kFoldersArray = QStringLiteral("folders");
const QString kNameKey = QStringLiteral("name");
const QString kPathKey = QStringLiteral("path");
const QString kTypeKey = QStringLiteral("type");
const QString kEnabledKey = QStringLiteral("enabled");
const QString kAllowKey = QStringLiteral("allow");
const QString kDefaultType = QStringLiteral("video");
const QString kFolderSuffix = QStringLiteral("-folder");
const QString kParentName = QStringLiteral("..");

// Takes off one slash only: "/Films" and "Films" give the same key, while "//Films" becomes
// "/Films".
QString withoutLeadingSlash(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name.mid(1) : name;
}

// An absolute path with "/" separators and without "." and ".." components.
QString absoluteFolderPath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // cleanPath() also drops a trailing slash, so "/srv/media/../films/" becomes "/srv/films".
    // nameForFolder() depends on this form for its comparison with the mount root and for a last
    // component that isn't empty. Symbolic links are kept as they are.
    return QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

// The name of a folder that is shared without one: a mount root is named after its volume
// label when it has one, any other folder after its last component.
QString nameForFolder(const QString &absolutePath)
{
    const QStorageInfo volume(absolutePath);
    // Only the mount root itself takes the label: with a volume labelled "Trips" at /mnt/usb, that
    // folder is named "Trips", but /mnt/usb/films is named "films".
    if (volume.isValid() && volume.isReady()
        && QDir::cleanPath(volume.rootPath()) == absolutePath) {
        const QString label = volume.name();
        if (!label.isEmpty())
            return label;
    }
    return QFileInfo(absolutePath).fileName();
}

} // namespace

TaroFileRegistry::TaroFileRegistry(TaroUserRegistry *users, QObject *parent)
    : QObject(parent)
    , m_users(users)
{
    if (m_users) {
        connect(m_users, &TaroUserRegistry::accountRemoved, this, &TaroFileRegistry::forgetUser);
        connect(m_users, &TaroUserRegistry::accountRenamed, this, &TaroFileRegistry::userRenamed);
    }
}

TaroFileRegistry::~TaroFileRegistry() = default;

QString TaroFileRegistry::folderProblem(const QString &realPath)
{
    const QString path = absoluteFolderPath(realPath);
    if (path.isEmpty())
        return QStringLiteral("no path");
    const QFileInfo info(path);
    // Tested before isDir(), which is false for a missing path too and would give the wrong
    // reason.
    if (!info.exists())
        return QStringLiteral("no such folder");
    if (!info.isDir())
        return QStringLiteral("not a folder");
    // Listing needs read, opening what is inside needs search; asked for the effective account,
    // the one the files are opened under.
    if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), R_OK | X_OK, AT_EACCESS) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

TaroFolderBinding TaroFileRegistry::findBinding(const QString &name) const
{
    QReadLocker lock(&m_lock);
    return m_bindings.value(withoutLeadingSlash(name));
}

QList<TaroFolderBinding> TaroFileRegistry::bindings() const
{
    QReadLocker lock(&m_lock);
    return m_bindings.values();
}

QList<TaroFolderBinding> TaroFileRegistry::accessibleBindings(const QString &userName) const
{
    QReadLocker lock(&m_lock);
    QList<TaroFolderBinding> found;
    for (const TaroFolderBinding &binding : m_bindings) {
        // The access check runs with the map's lock held, in keeping with the lock order: registry
        // first, then binding and user records.
        if (binding.isAccessibleBy(userName))
            found << binding;
    }
    return found;
}

TaroFolderPath TaroFileRegistry::resolveFolder(
    const QString &userName, const QString &virtualPath) const
{
    // Empty parts are skipped, so "/Films//2020/" gives "Films" and "2020"; the first is the
    // binding's name and the others are folders below it.
    const QStringList parts = virtualPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return TaroFolderPath();
    QReadLocker lock(&m_lock);
    const TaroFolderBinding binding = m_bindings.value(parts.first());
    if (binding.isNull() || !binding.isAccessibleBy(userName))
        return TaroFolderPath();
    TaroFolderPath folder = binding.rootPath();
    // Goes down one component at a time and stops at the first that childFolder() refuses, so the
    // null pair is what the caller gets.
    for (int i = 1; i < parts.size() && !folder.isNull(); ++i)
        folder = folder.childFolder(parts.at(i));
    return folder;
}

QFileInfo TaroFileRegistry::resolveFile(const QString &userName, const QString &virtualPath) const
{
    // Splits at the last slash: "/Films/a.mkv" has it at 6, giving the folder "/Films" and the
    // name "a.mkv". In "/Films" it is at 0, so the path means the binding itself. A path without a
    // slash is refused.
    const int slash = virtualPath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QFileInfo();
    if (slash == 0) {
        const TaroFolderBinding binding = findBinding(virtualPath);
        if (binding.isNull() || !binding.isAccessibleBy(userName))
            return QFileInfo();
        return binding.fileInfo();
    }
    const TaroFolderPath folder = resolveFolder(userName, virtualPath.left(slash));
    if (folder.isNull())
        return QFileInfo();
    return folder.childFileInfo(virtualPath.mid(slash + 1));
}

QString TaroFileRegistry::mediaTypeOf(const QString &virtualPath) const
{
    // The search starts at 1 to pass over the leading slash. A path that names just a binding,
    // such as "/Films", has no second slash and gets a null type. No user is involved here, so
    // access isn't checked.
    const int slash = virtualPath.indexOf(QLatin1Char('/'), 1);
    if (slash < 0)
        return QString();
    const TaroFolderBinding binding = findBinding(virtualPath.left(slash));
    if (binding.isNull())
        return QString();
    const QString rest = virtualPath.mid(slash);
    // Compares whole components, so a name like "a..b" passes and only a real ".." is refused.
    if (rest.split(QLatin1Char('/')).contains(kParentName))
        return QString();
    const QString root = binding.realPath();
    if (root.isEmpty())
        return QString();
    // `rest` still begins with its slash, so it can be appended to the root directly. Both sides
    // are then compared in canonical form, which turns down a link that leads out of the shared
    // folder.
    const QFileInfo target(root + rest);
    if (!target.isReadable()
        || !isInsideFolder(target.canonicalFilePath(), QFileInfo(root).canonicalFilePath()))
        return QString();
    const QString type = binding.type();
    return target.isDir() ? type + kFolderSuffix : type;
}

void TaroFileRegistry::load(TaroSettings *given)
{
    TaroSettingsAccess settings(given);
    QWriteLocker lock(&m_lock);
    m_bindings.clear();
    const int count = settings->beginReadArray(kFoldersArray);
    for (int i = 0; i < count; ++i) {
        settings->setArrayIndex(i);
        const QString name = settings->value(kNameKey).toString();
        TaroFolderBinding binding(this, name);
        binding.setRealPath(settings->value(kPathKey).toString());
        const QString type = settings->value(kTypeKey).toString();
        binding.setType(type.isEmpty() ? kDefaultType : type);
        bool enabled = settings->value(kEnabledKey, true).toBool();
        QStringList allowed = settings->value(kAllowKey).toStringList();
        // An empty entry names no account. Left in, it would make the list count as non-empty and
        // the check below would disable a folder that is open to everyone.
        allowed.removeAll(QString());
        const QSet<int> ids = m_users ? m_users->userIdSet(allowed) : QSet<int>();
        // A list whose accounts are all gone means nobody, not everybody.
        if (!allowed.isEmpty() && ids.isEmpty())
            enabled = false;
        binding.setAccess(enabled, ids);
        // A name stored twice keeps the later entry, since insert() replaces the value under an
        // equal key.
        m_bindings.insert(name, binding);
    }
    settings->endArray();
}

bool TaroFileRegistry::save(TaroSettings *given, QString *reason)
{
    TaroSettingsAccess settings(given);
    QReadLocker lock(&m_lock);
    settings.rewriteArray(kFoldersArray, m_bindings.size());
    int index = 0;
    for (const TaroFolderBinding &binding : qAsConst(m_bindings)) {
        settings->setArrayIndex(index++);
        const QSet<int> ids = binding.allowedIds();
        const QStringList names = m_users ? m_users->userNames(ids) : QStringList();
        // Allowed accounts that are all gone would read back as open to every account.
        const bool enabled = binding.isEnabled() && (ids.isEmpty() || !names.isEmpty());
        settings->setValue(kNameKey, binding.name());
        settings->setValue(kPathKey, binding.realPath());
        settings->setValue(kTypeKey, binding.type());
        settings->setValue(kEnabledKey, enabled);
        settings->setValue(kAllowKey, names);
    }
    settings->endArray();
    // The values have been handed to the settings by now, so threads that want to change the map
    // needn't wait for the store.
    lock.unlock();
    return settings.store(reason);
}

TaroFolderBinding TaroFileRegistry::createBinding(
    const QString &name, const QString &realPath, const QString &type)
{
    return makeBinding(name, realPath, type, true);
}

TaroFolderBinding TaroFileRegistry::addBinding(
    const QString &name, const QString &realPath, const QString &type)
{
    return makeBinding(name, realPath, type, false);
}

TaroFolderBinding TaroFileRegistry::makeBinding(
    const QString &name, const QString &realPath, const QString &type, bool reuse)
{
    const QString path = absoluteFolderPath(realPath);
    QString bindingName = withoutLeadingSlash(name);
    // The name is settled before the lookup, so a folder shared without a name can also meet an
    // existing binding. With `reuse` that binding takes the new path and type and no bindingAdded
    // is emitted; without it the call ends with the null binding.
    if (bindingName.isEmpty() && !path.isEmpty())
        bindingName = nameForFolder(path);

    TaroFolderBinding binding;
    bool made = false;
    {
        // Lookup and insertion share one write lock, so two threads can't both create a binding
        // under the same name.
        QWriteLocker lock(&m_lock);
        binding = m_bindings.value(bindingName);
        if (!binding.isNull() && !reuse)
            return TaroFolderBinding();
        if (binding.isNull()) {
            binding = TaroFolderBinding(this, bindingName);
            m_bindings.insert(bindingName, binding);
            made = true;
        }
    }
    binding.setRealPath(path);
    binding.setType(type);
    if (made)
        emit bindingAdded(QLatin1Char('/') + bindingName);
    return binding;
}

bool TaroFileRegistry::removeBinding(const QString &name)
{
    const QString bindingName = withoutLeadingSlash(name);
    {
        QWriteLocker lock(&m_lock);
        // remove() returns the number of entries taken out; 0 means the name was unknown, and no
        // signal is emitted.
        if (m_bindings.remove(bindingName) == 0)
            return false;
    }
    emit bindingRemoved(QLatin1Char('/') + bindingName);
    return true;
}

void TaroFileRegistry::rehash()
{
    {
        QWriteLocker lock(&m_lock);
        rebuildMapLocked();
    }
    emit bindingsRehashed();
}

void TaroFileRegistry::setUserFolders(const QString &userName, const QStringList &bindingNames)
{
    // The map keeps its entries, so the read lock is enough; what changes is each binding's
    // access. The names must be written as name() returns them: "/Films" would not match "Films",
    // and the user would be withdrawn from it.
    QReadLocker lock(&m_lock);
    for (TaroFolderBinding binding : qAsConst(m_bindings))
        binding.setUserAllowed(userName, bindingNames.contains(binding.name()));
}

bool TaroFileRegistry::renameBinding(const TaroFolderBinding &binding, const QString &newName)
{
    // A leading "/" would make the binding unreachable: its virtual path would begin "//".
    const QString name = withoutLeadingSlash(newName);
    if (name == binding.name())
        return true;
    {
        QWriteLocker lock(&m_lock);
        // Without this check, the rebuild would find two bindings with one name and drop one of
        // them.
        if (m_bindings.contains(name))
            return false;
        // The parameter is const, so the name is set through a copy. The map's key is still the
        // old name until the rebuild that follows, under the same lock.
        TaroFolderBinding(binding).setName(name);
        rebuildMapLocked();
    }
    emit bindingsRehashed();
    return true;
}

// The caller holds m_lock for writing. Keys are taken afresh from the bindings' present names.
void TaroFileRegistry::rebuildMapLocked()
{
    QMap<QString, TaroFolderBinding> rebuilt;
    for (const TaroFolderBinding &binding : qAsConst(m_bindings))
        rebuilt.insert(binding.name(), binding);
    m_bindings = rebuilt;
}

void TaroFileRegistry::forgetUser(int id)
{
    bool changed = false;
    {
        QReadLocker lock(&m_lock);
        for (TaroFolderBinding binding : qAsConst(m_bindings))
            changed = binding.forgetUser(id) || changed;
    }
    // Called after the read lock is released, because save() takes the same lock itself and it
    // isn't recursive.
    if (changed)
        save();
}

void TaroFileRegistry::userRenamed(int id)
{
    bool named = false;
    {
        QReadLocker lock(&m_lock);
        // Bindings hold ids, which a rename leaves alone, so nothing in memory needs changing.
        for (const TaroFolderBinding &binding : qAsConst(m_bindings))
            named = named || binding.allowedIds().contains(id);
    }
    // The stored lists name accounts; they must follow the new name.
    if (named)
        save();
}
