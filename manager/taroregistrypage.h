#ifndef TAROREGISTRYPAGE_H
#define TAROREGISTRYPAGE_H

#include "manager/taroawaitedcalls.h"
#include "manager/taroformparts.h"
#include "manager/taropages.h"

#include <QDBusPendingCall>
#include <QItemSelection>
#include <QPointer>
#include <QSharedPointer>

#include <functional>

class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroRegistryForm;
class TaroUserRegistryInterface;

// What a registry page is called and says, each text translated in its own page's context.
struct TaroRegistryPageLook
{
    const char *objectName;
    QSize size;
    const char *tableName;
    QStringList headers;
    const char *removeName;
    QString removeText;
    const char *addName;
    QString addText;
    QString title;
};

// A row of a registry page: the record's name with its icon, and what the second column says.
struct TaroRecordRow
{
    QString iconPath;
    QString name;
    QString detail;
};

// The Folders and Accounts pages: one daemon registry's records in a table of two columns,
// added, edited and removed through the record's dialog, which writes to the daemon itself.
// Keeps no record data of its own. Each page gives its look and its calls. GUI thread only.
class TaroRegistryPage : public TaroPage
{
    Q_OBJECT
public:
    // The calls to the daemon a page makes.
    enum Request {
        ListRecords, // every record (the name is empty)
        ReadRecord, // one record, for its row
        RemoveRecord
    };

    // What a page does of its own.
    struct Calls
    {
        // Sends `request` about the record `name`.
        std::function<QDBusPendingCall(Request request, const QString &name)> send;
        // The rows a ListRecords reply lists, or the one row a ReadRecord reply of `name`
        // describes.
        std::function<QList<TaroRecordRow>(
            Request request, const QString &name, const QDBusPendingCall &reply)>
            rows;
        // Whether the listed rows are read each: the list gives names only.
        bool readsListed;
        // A new dialog on the record `name` (empty: a new record), placed but not shown.
        std::function<TaroRegistryForm *(const QString &name)> form;
    };

    ~TaroRegistryPage() override;

    bool waitsForDaemon() const override;

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;

protected:
    TaroRegistryPage(
        const TaroRegistryPageLook &look, const Calls &calls, QWidget *parent, Qt::WindowFlags f);

    void showEvent(QShowEvent *event) override;

    QSharedPointer<TaroFileRegistryInterface> fileRegistry;
    QSharedPointer<TaroUserRegistryInterface> userRegistry;

private Q_SLOTS:
    void applyAdd();
    void applyRemove();
    void applyEdit(int row);
    void checkSelection(const QItemSelection &index);

private:
    // Runs the record's dialog on `name` and gives its result and the name the daemon holds
    // the record by afterwards.
    int runForm(const QString &name, QString *saved);
    // Reads the record `name` from the daemon into the row of `rowName` (a new row at the end
    // when empty), selected; without a reply the row is left as it was, and a new one is not
    // made. `renamed`: the row takes the new name all the same.
    void readRow(const QString &rowName, const QString &name, bool renamed);
    // Shows the listed rows once every one to read has been read.
    void showListed(const QList<TaroRecordRow> &rows);
    void showRow(int row, const TaroRecordRow &record, bool select);
    // The row of the record `name`; -1 when there is none.
    int rowOf(const QString &name) const;
    // Removes `row`, and the selection when `select`.
    void dropRow(int row, bool select);

    Calls m_calls;
    // The record's dialog while it runs: it follows the page to a new connection.
    QPointer<TaroRegistryForm> m_form;
    // The list of the last refresh, and the reads it made.
    TaroAwaitedCalls m_listCalls { this };
    // The reads and removals of single records.
    TaroAwaitedCalls m_recordCalls { this };
    QTableWidget *table = nullptr;
    QPushButton *btn_del = nullptr;
    QPushButton *btn_add = nullptr;
};

#endif // TAROREGISTRYPAGE_H
