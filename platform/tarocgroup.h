#ifndef TAROCGROUP_H
#define TAROCGROUP_H

#include <QByteArray>
#include <QString>

#include <functional>

// The limits the control groups of the process set, read from the files of its group and of
// every group above it, in the unified (v2) hierarchy and in the v1 hierarchy of one controller.

// Reads a group's small file; empty when it can't be read.
QByteArray readCgroupFile(const QString &path);

// The smallest positive value `limitIn` gives for the process's group, or for any group above
// it, in each hierarchy that holds `controller` ("cpu", "memory"); 0 when none gives one.
// `limitIn` gets a group's folder and whether it is of the unified hierarchy. `cgroupList` and
// `mountInfo` are the process's group list and mount table; the group folders they name are
// read under `root` (tests give a fixture tree).
qint64 smallestCgroupLimit(const QString &cgroupList, const QString &mountInfo, const QString &root,
    const QByteArray &controller,
    const std::function<qint64(const QString &folder, bool unified)> &limitIn);

#endif // TAROCGROUP_H
