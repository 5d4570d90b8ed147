#ifndef TAROFAKESYSTEMCTL_H
#define TAROFAKESYSTEMCTL_H

#include <QString>
#include <QStringList>

// A stand-in for systemctl, written into `folder`: it records every call as one line of
// bracketed arguments ("[show][--property=ActiveState]...") and keeps the unit's state in
// files beside it ("active", "mainpid"). Files named "fail-start", "fail-stop", "fail-enable"
// and "fail-disable" make that verb fail; "slow-stop" leaves the unit deactivating.
class TaroFakeSystemctl
{
public:
    explicit TaroFakeSystemctl(const QString &folder);

    // False when the script could not be written.
    bool isValid() const { return m_valid; }
    QString program() const;
    QStringList calls() const;
    void clearCalls() const;
    // Writes one of the state or failure files.
    void setState(const QString &name, const QByteArray &content = QByteArray()) const;

    // One recorded call, as the fake writes it.
    static QString call(const QStringList &arguments);

private:
    QString m_folder;
    bool m_valid = false;
};

#endif // TAROFAKESYSTEMCTL_H
