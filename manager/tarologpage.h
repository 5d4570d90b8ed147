#ifndef TAROLOGPAGE_H
#define TAROLOGPAGE_H

#include "manager/taroawaitedcalls.h"
#include "manager/taropages.h"

#include <QSharedPointer>

#include <functional>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollBar;
class TaroLogWidget;
class TaroServerLogInterface;

// The Log page: the daemon's log, fetched as its notifications announce new records, beside
// the manager's own lines in one view; the daemon's level, clearing and saving. GUI thread only.
class TaroLogPage : public TaroPage
{
    Q_OBJECT
public:
    // Asks where to save; an empty name: cancelled. Tests replace the dialog.
    using SaveNameAsker = std::function<QString(QWidget *parent)>;

    explicit TaroLogPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroLogPage() override;

    TaroLogWidget *logView() const { return m_view; }
    uint nextIndex() const { return m_next; }
    bool hasFetched() const { return m_fetched; }
    void setSaveNameAsker(const SaveNameAsker &asker) { m_askSaveName = asker; }
    bool waitsForDaemon() const override;

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;

private Q_SLOTS:
    void refreshLog(uint top, int rows);
    void changeLogLevel(int idx);
    void clearLog();
    void saveLog();
    void syncLogScroll();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setupUi();
    // Shows the daemon's level (`ok`: as it answered) and fetches its log the first time.
    void showLevel(bool ok, int level);

    QFrame *body = nullptr;
    QWidget *holder_area = nullptr;
    QHBoxLayout *holder = nullptr;
    QScrollBar *scroll = nullptr;
    QPushButton *btn_clear = nullptr;
    QPushButton *btn_save = nullptr;
    QLabel *label_level = nullptr;
    QComboBox *combo_level = nullptr;

    QSharedPointer<TaroServerLogInterface> m_log;
    TaroLogWidget *m_view = nullptr;
    // The absolute number of the next daemon record to fetch; 0 whenever m_fetched is false,
    // except after a restart of the daemon's numbering.
    uint m_next = 0;
    bool m_fetched = false;
    SaveNameAsker m_askSaveName;
    TaroAwaitedCalls m_levelCalls { this };
    // One fetch at a time: m_next moves with each answer. What is asked meanwhile is asked
    // once that answer is in (rows -1: all from m_next).
    TaroAwaitedCalls m_fetchCalls { this };
    bool m_fetchAgain = false;
    uint m_againTop = 0;
    int m_againRows = 0;
};

#endif // TAROLOGPAGE_H
