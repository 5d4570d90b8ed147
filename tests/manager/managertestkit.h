#ifndef MANAGERTESTKIT_H
#define MANAGERTESTKIT_H

// Shared by the manager's editor-page tests: the daemon as its own process and a watcher that
// answers the modal boxes and dialogs the clicks open.

#include "core/tarosettings.h"
#include "support/tarotestenv.h"
#include "tarostreamserverinterface.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <functional>

// PlumeDaemon -exec on the test's data root, with a peer connection of the test's own.
class OwnDaemon
{
public:
    explicit OwnDaemon(const char *connectionName)
        : m_name(QLatin1String(connectionName))
    {
    }
    ~OwnDaemon() { stop(); }

    bool start()
    {
        TaroSettings settings;
        settings.remove(QStringLiteral("server/dbus"));
        settings.setValue(QStringLiteral("server/as.service"), false);
        settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.sync();
        m_process.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
        m_process.setArguments({ QStringLiteral("-exec") });
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start();
        if (!m_process.waitForStarted())
            return false;
        QElapsedTimer clock;
        clock.start();
        // What the last look found, for a start that never comes.
        QString seen = QStringLiteral("no control address in the settings");
        while (clock.elapsed() < 60000) {
            const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
            if (!address.isEmpty()) {
                QDBusConnection::disconnectFromPeer(m_name);
                QDBusConnection conn = QDBusConnection::connectToPeer(address, m_name);
                TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
                QDBusPendingReply<bool> reply = proxy.isStarted();
                reply.waitForFinished();
                if (!reply.isError() && reply.value())
                    return true;
                seen = address + QStringLiteral(": ")
                    + (reply.isError() ? reply.error().message()
                                       : QStringLiteral("answers not started"));
            }
            QTest::qWait(100);
        }
        qWarning("daemon not started after %lld ms: %s", clock.elapsed(), qPrintable(seen));
        return false;
    }

    void stop()
    {
        QDBusConnection::disconnectFromPeer(m_name);
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000))
            m_process.kill();
        m_process.waitForFinished();
    }

    QDBusConnection connection() const { return QDBusConnection(m_name); }

private:
    QString m_name;
    QProcess m_process;
};

// Polls the active modal widget: a message box is recorded as "title | text" and closed with
// its OK button; a new dialog gets the next script, run from the dialog's own loop.
class ModalWatcher : public QObject
{
public:
    ModalWatcher()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QStringList boxes;
    QList<std::function<void(QDialog *)>> scripts;
    int dialogsSeen = 0;

    static QString box(const QString &title, const QString &text)
    {
        return title + QStringLiteral(" | ") + text;
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *message = qobject_cast<QMessageBox *>(modal)) {
            if (m_closing == message)
                return;
            m_closing = message;
            boxes << box(message->windowTitle(), message->text());
            QAbstractButton *ok = message->button(QMessageBox::Ok);
            if (ok)
                ok->click();
            else
                message->reject();
            return;
        }
        // A dialog the test shows itself is left to the test; one still reading what it shows
        // (its controls off) gets its script once it has.
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog || m_seen == dialog || scripts.isEmpty() || !dialog->isEnabled())
            return;
        m_seen = dialog;
        ++dialogsSeen;
        std::function<void(QDialog *)> script = scripts.takeFirst();
        QPointer<QDialog> guard(dialog);
        QTimer::singleShot(0, dialog, [script, guard] {
            if (guard)
                script(guard.data());
        });
    }

    QTimer m_timer;
    QPointer<QMessageBox> m_closing;
    QPointer<QDialog> m_seen;
};

#endif // MANAGERTESTKIT_H
