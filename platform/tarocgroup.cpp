#include "platform/tarocgroup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

struct CgroupMount
{
    bool unified = false; // cgroup v2
    QString root; // the group the mount shows at its mount point
    QString mountPoint;
};

// The mount table writes space, tab, line feed and backslash as octal escapes ("\\040").
QString unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field.at(i);
    }
    return QFile::decodeName(out);
}

QList<CgroupMount> cgroupMounts(const QByteArray &table, const QByteArray &controller)
{
    QList<CgroupMount> mounts;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-");
        // id, parent, device, root, mount point, options, optional fields, "-", type, source,
        // super options.
        if (separator < 6 || separator + 3 >= fields.size())
            continue;
        const QByteArray type = fields.at(separator + 1);
        CgroupMount mount;
        if (type == "cgroup2") {
            mount.unified = true;
        } else if (type == "cgroup") {
            // A v1 hierarchy counts when the controller is among its options.
            const QList<QByteArray> options = fields.value(separator + 3).split(',');
            if (!options.contains(controller))
                continue;
        } else {
            continue;
        }
        mount.root = unescapeMountField(fields.at(3));
        mount.mountPoint = unescapeMountField(fields.at(4));
        mounts << mount;
    }
    return mounts;
}

// The group of the process in the unified hierarchy ("0::/path") or in the v1 hierarchy of
// `controller` ("4:cpu,cpuacct:/path"); empty when it is not listed.
QString groupPath(const QByteArray &list, bool unified, const QByteArray &controller)
{
    for (const QByteArray &line : list.split('\n')) {
        const int first = line.indexOf(':');
        const int second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QByteArray path = line.mid(second + 1).trimmed();
        if (unified ? (line.left(first) == "0" && controllers.isEmpty())
                    : controllers.split(',').contains(controller))
            return QFile::decodeName(path);
    }
    return QString();
}

// The smallest limit of `folder` and of every folder above it up to `top`; 0 for none.
qint64 smallestIn(const QString &top, QString folder, bool unified,
    const std::function<qint64(const QString &, bool)> &limitIn)
{
    qint64 limit = 0;
    for (;;) {
        const qint64 value = limitIn(folder, unified);
        if (value > 0)
            limit = limit > 0 ? qMin(limit, value) : value;
        if (folder.size() <= top.size())
            return limit;
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < top.size())
            return limit;
        folder.truncate(slash);
    }
}

} // namespace

QByteArray readCgroupFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Group files and the tables of a process hold a few kilobytes.
    return file.read(1 << 20);
}

qint64 smallestCgroupLimit(const QString &cgroupList, const QString &mountInfo, const QString &root,
    const QByteArray &controller,
    const std::function<qint64(const QString &folder, bool unified)> &limitIn)
{
    const QByteArray list = readCgroupFile(cgroupList);
    if (list.isEmpty())
        return 0;
    qint64 limit = 0;
    for (const CgroupMount &mount : cgroupMounts(readCgroupFile(mountInfo), controller)) {
        const QString path = groupPath(list, mount.unified, controller);
        if (path.isEmpty())
            continue;
        // The mount shows its root group at the mount point; a group outside it (another
        // namespace's view) is taken as the mount point's own.
        QString relative;
        if (mount.root == QLatin1String("/"))
            relative = path;
        else if (path == mount.root || path.startsWith(mount.root + QLatin1Char('/')))
            relative = path.mid(mount.root.size());
        const QString top = QDir::cleanPath(root + mount.mountPoint);
        QString folder = QDir::cleanPath(top + QLatin1Char('/') + relative);
        if (!QFileInfo::exists(folder))
            folder = top;
        const qint64 value = smallestIn(top, folder, mount.unified, limitIn);
        if (value > 0)
            limit = limit > 0 ? qMin(limit, value) : value;
    }
    return limit;
}
