/*
 * Runs a Python router as a child process on the test LAN's peer side and talks to it over pipes.
 * Commands go out as lines on its standard input; JSON objects come back one per line on standard
 * output and pile up in m_records, which the query methods filter by kind. start() must succeed
 * before the location and udns are filled in.
 */
#include "support/tarofakerouter.h"

#include "support/tarotestlan.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

TaroFakeRouter::TaroFakeRouter(QObject *parent)
    : QObject(parent)
{
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &TaroFakeRouter::readRecords);
}

// Asks the child to quit first and kills it only after five seconds; the second wait lets it end
// before the QProcess member is destroyed.
TaroFakeRouter::~TaroFakeRouter()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    command("quit");
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool TaroFakeRouter::start(const QJsonObject &scenario)
{
    const QString path = m_dir.filePath(QStringLiteral("scenario.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(scenario).toJson()) < 0)
        return false;
    // Closing flushes the scenario to disk before the child opens it.
    file.close();
    const TaroTestLan::Lan lan = TaroTestLan::current();
    const QStringList command = TaroTestLan::peerCommand({ QStringLiteral("env"),
        QStringLiteral("PLUME_TEST_LINKS=") + lan.peerLink, QStringLiteral("python3"),
        QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/fakerouter.py"),
        QStringLiteral("--address"), lan.peerAddress.toString(), QStringLiteral("--scenario"),
        path });
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    // The child's errors go straight to the test's own stderr, leaving standard output for records
    // alone.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(command.first(), command.mid(1));
    // Python and its namespace come up slowly on a loaded machine.
    if (!m_process.waitForStarted(30000) || !waitForRecords(QStringLiteral("ready"), 1, 30000)) {
        qWarning("fake router did not start: %s", qPrintable(m_process.errorString()));
        return false;
    }
    const QJsonObject ready = records(QStringLiteral("ready")).first();
    for (const QJsonValue &udn : ready.value(QStringLiteral("udns")).toArray())
        m_udns.append(udn.toString());
    m_location = ready.value(QStringLiteral("location")).toString();
    return true;
}

void TaroFakeRouter::command(const QByteArray &line)
{
    m_process.write(line + '\n');
    // QProcess buffers writes until the event loop runs, so this pushes the line out even when the
    // caller never returns to it.
    m_process.waitForBytesWritten(5000);
}

QList<QJsonObject> TaroFakeRouter::records(const QString &kind) const
{
    QList<QJsonObject> result;
    for (const QJsonObject &entry : m_records) {
        if (entry.value(QStringLiteral("kind")).toString() == kind)
            result.append(entry);
    }
    return result;
}

QStringList TaroFakeRouter::actions() const
{
    QStringList names;
    for (const QJsonObject &soap : records(QStringLiteral("soap")))
        names.append(soap.value(QStringLiteral("action")).toString());
    return names;
}

// The count covers everything since the child started, not since this call: with two "soap"
// records already in, waiting for a third needs 3. Gives up early if the child exits.
bool TaroFakeRouter::waitForRecords(const QString &kind, int count, int timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (records(kind).size() < count) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return records(kind).size() >= count;
        // Keeps the event loop turning, so the test's own sockets and timers still work during the
        // wait.
        QTest::qWait(20);
        readRecords();
    }
    return true;
}

void TaroFakeRouter::readRecords()
{
    // A read may end mid-line, so the unfinished tail stays buffered: after {"a":1}\n{"b" one
    // record is stored and {"b" waits for the next read.
    m_buffer += m_process.readAllStandardOutput();
    int end = 0;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            m_records.append(document.object());
        else
            qWarning("fake router said: %s", line.constData());
    }
}
