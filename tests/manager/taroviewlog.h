#ifndef TAROVIEWLOG_H
#define TAROVIEWLOG_H

#include "manager/taroapp.h"
#include "manager/tarologpage.h"
#include "manager/tarologwidget.h"
#include "manager/taromain.h"

#include <QStringList>

// The manager's log as a window's log view holds it: the view is the active logger while the
// window lives. Folded lines count as many times as they were logged.
class TaroViewLog
{
public:
    static constexpr const char *kPlatformTrayWarning
        = "QObject::connect: No such signal QPlatformNativeInterface::";

    struct Record
    {
        QByteArray tag;
        QByteArray letter;
        QString message;
    };

    // Qt's own messages (the platform's warnings) go back to standard error: the tests look
    // at the manager's lines only.
    explicit TaroViewLog(TaroApp &window)
        : m_view(window.form()->page_log->logView())
    {
        qInstallMessageHandler(nullptr);
    }

    QList<Record> records() const
    {
        QList<Record> records;
        for (const QByteArray &line : m_view->lines()) {
            const QList<QByteArray> fields = line.split('\t');
            // The offscreen platform's tray warning, logged while the window is made.
            if (fields.size() < 4 || fields.at(3).startsWith(kPlatformTrayWarning))
                continue;
            const int count = fields.size() > 4 ? qMax(fields.at(4).toInt(), 1) : 1;
            for (int i = 0; i < count; ++i)
                records << Record { fields.at(2), fields.at(0), QString::fromUtf8(fields.at(3)) };
        }
        return records;
    }

    QStringList messages(const QByteArray &tag = QByteArray()) const
    {
        QStringList messages;
        for (const Record &record : records()) {
            if (tag.isEmpty() || record.tag == tag)
                messages << record.message;
        }
        return messages;
    }

    bool contains(const QString &message) const { return messages().contains(message); }

    // Every line as the view holds it, for a wait that fails.
    QString dump() const
    {
        QStringList lines;
        for (const QByteArray &line : m_view->lines())
            lines << QString::fromUtf8(line).replace(QLatin1Char('\t'), QLatin1Char(' '));
        return lines.join(QLatin1Char('\n'));
    }
    void clear() { m_view->clear(); }

private:
    TaroLogWidget *m_view;
};

#endif // TAROVIEWLOG_H
