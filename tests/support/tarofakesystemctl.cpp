/*
 * Writes a shell script that answers in place of systemctl and reads back the calls it got. Object
 * and script share files in one folder: setState() writes the files the script consults, and the
 * script appends to the log that calls() reads and clearCalls() removes.
 */
#include "support/tarofakesystemctl.h"

#include <QFile>

namespace {

// The call is logged before the verb is looked at, so a call that then fails is recorded too.
// Verbs without a case succeed.
const char kScript[] = R"(#!/bin/sh
dir='%1'
line=''
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$dir/calls"
case "$1" in
show)
    case "$2" in
    --property=ActiveState) cat "$dir/active" 2>/dev/null || echo inactive ;;
    --property=MainPID) cat "$dir/mainpid" 2>/dev/null || echo 0 ;;
    esac ;;
start)
    if [ -f "$dir/fail-start" ]; then echo "Job failed" >&2; exit 1; fi
    echo active > "$dir/active" ;;
stop)
    if [ -f "$dir/fail-stop" ]; then echo "Failed to stop" >&2; exit 5; fi
    if [ -f "$dir/slow-stop" ]; then echo deactivating > "$dir/active"; exit 0; fi
    echo inactive > "$dir/active" ;;
enable)
    if [ -f "$dir/fail-enable" ]; then echo "Failed to enable" >&2; exit 1; fi ;;
disable)
    if [ -f "$dir/fail-disable" ]; then echo "Failed to disable" >&2; exit 1; fi ;;
esac
exit 0
)";

} // namespace

TaroFakeSystemctl::TaroFakeSystemctl(const QString &folder)
    : m_folder(folder)
{
    QFile script(program());
    // A script already there is kept, so a second object on the folder goes on with its log and
    // state.
    if (script.exists()) {
        m_valid = true;
        return;
    }
    m_valid = script.open(QIODevice::WriteOnly)
        && script.write(QString::fromLatin1(kScript).arg(folder).toUtf8()) > 0;
    // Linux refuses to run a file that is still open for writing.
    script.close();
    m_valid = m_valid
        && script.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString TaroFakeSystemctl::program() const
{
    return m_folder + QStringLiteral("/systemctl");
}

QStringList TaroFakeSystemctl::calls() const
{
    QFile file(m_folder + QStringLiteral("/calls"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TaroFakeSystemctl::clearCalls() const
{
    QFile::remove(m_folder + QStringLiteral("/calls"));
}

void TaroFakeSystemctl::setState(const QString &name, const QByteArray &content) const
{
    // Opening truncates, so the content replaces the old. Empty content still leaves a file, which
    // is enough for the failure files: the script tests only that they exist.
    QFile file(m_folder + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

QString TaroFakeSystemctl::call(const QStringList &arguments)
{
    QString line;
    for (const QString &argument : arguments)
        line += QLatin1Char('[') + argument + QLatin1Char(']');
    return line;
}
