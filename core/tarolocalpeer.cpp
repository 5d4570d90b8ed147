#include "core/tarolocalpeer.h"

#include "core/tarologger.h"
#include "core/tarosettings.h"
#include "platform/taroaccounts.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

const char TaroLocalPeer::kActivateMessage[] = "!ACTIVATE";

namespace {

const QByteArray kTag("sys");
const char kAck[] = "ACK";
const int kAckSize = 3;
const int kLengthSize = 4;
// Messages are short commands; anything longer is not from a peer of ours.
const quint32 kMaxMessageSize = 65536;
// A connection that sends nothing useful is dropped after this time.
const int kReadTimeoutMsec = 5000;
// Pause between two attempts to reach an instance that does not listen yet.
const int kConnectRetryMsec = 50;

// Characters other than letters, digits, '-', '_' and '.' become '_', so the id makes safe names.
QString safeName(const QString &id)
{
    QString name = id;
    for (QChar &c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-')
            && c != QLatin1Char('_') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    }
    return name;
}

// The socket lies beside the lock when the path fits a local socket address; otherwise in the
// user's runtime folder under a name derived from the folder.
QString makeSocketName(const QString &folder, const QString &name)
{
    const QString beside = folder + QLatin1Char('/') + name + QStringLiteral(".sock");
    if (QFile::encodeName(beside).size() < localSocketPathLimit())
        return beside;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    const QByteArray digest
        = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256).toHex();
    return runtime + QLatin1Char('/') + name.left(32) + QLatin1Char('-')
        + QString::fromLatin1(digest.left(24)) + QStringLiteral(".sock");
}

} // namespace

TaroLocalPeer::TaroLocalPeer(QObject *parent, const QString &applicationId, const QString &folder)
    : QObject(parent)
    , m_id(applicationId.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                                   : applicationId)
{
    const QString base = folder.isEmpty() ? dataFolder() : QDir::cleanPath(folder);
    const QString name = safeName(m_id);
    m_lockPath = base + QLatin1Char('/') + name + QStringLiteral(".lock");
    m_socketName = makeSocketName(base, name);
}

TaroLocalPeer::~TaroLocalPeer()
{
    if (m_server)
        m_server->close();
}

bool TaroLocalPeer::isClient()
{
    if (m_role != Role::Unknown)
        return m_role == Role::Client;

    m_lock.reset(new QLockFile(m_lockPath));
    // Only a live process keeps the lock: a lock left by a crash is taken over at once.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError) {
            m_role = Role::Client;
            return true;
        }
        // Without a lock there is no way to tell; run rather than refuse to.
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't create the instance lock %1").arg(m_lockPath));
        m_role = Role::Server;
        return false;
    }

    m_role = Role::Server;
    m_server = new QLocalServer(this);
    // Holding the lock means no live instance listens there: a socket file left is stale.
    QLocalServer::removeServer(m_socketName);
    // It may lie in a data folder a group shares: only this account's own later starts reach it.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketName)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't listen on %1 : %2").arg(m_socketName, m_server->errorString()));
    }
    connect(m_server, &QLocalServer::newConnection, this, &TaroLocalPeer::acceptConnections);
    return false;
}

bool TaroLocalPeer::sendMessage(const QString &message, int timeout)
{
    if (!isClient())
        return false;

    const QByteArray payload = message.toUtf8();
    if (quint32(payload.size()) > kMaxMessageSize)
        return false;
    QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    // The instance takes its lock before it listens: one that is still starting is asked again
    // until the deadline instead of being taken for none.
    while (!socket.waitForConnected(int(deadline.remainingTime()))) {
        if (deadline.hasExpired())
            return false;
        socket.abort();
        QThread::msleep(quint64(qMin<qint64>(kConnectRetryMsec, deadline.remainingTime())));
        socket.connectToServer(m_socketName);
    }

    QByteArray frame(kLengthSize, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    frame += payload;
    socket.write(frame);
    // Waiting for the answer also sends what is still buffered. The instance closes the
    // connection right after its answer, so a wait may fail with the answer already read.
    while (socket.bytesAvailable() < kAckSize) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    return socket.read(kAckSize) == kAck;
}

QString TaroLocalPeer::applicationId() const
{
    return m_id;
}

QString TaroLocalPeer::lockFilePath() const
{
    return m_lockPath;
}

QString TaroLocalPeer::socketName() const
{
    return m_socketName;
}

void TaroLocalPeer::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        QTimer::singleShot(kReadTimeoutMsec, socket, &QLocalSocket::abort);
        readMessage(socket);
    }
}

void TaroLocalPeer::readMessage(QLocalSocket *socket)
{
    if (socket->property("answered").toBool() || socket->bytesAvailable() < kLengthSize)
        return;
    QByteArray header = socket->peek(kLengthSize);
    const quint32 size = qFromBigEndian<quint32>(header.constData());
    if (size > kMaxMessageSize) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(kLengthSize + size))
        return;
    socket->read(kLengthSize);
    const QString message = QString::fromUtf8(socket->read(size));
    socket->setProperty("answered", true);
    socket->write(kAck, kAckSize);
    // Sent now: the sender waits for it, and this thread may be busy before its loop runs again.
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT messageReceived(message);
}
