/*
 * Declares the About page and the plain struct of widget pointers it fills; the page owns the
 * struct and the update object, and other code reaches both through the accessors.
 */
#ifndef TAROABOUTPAGE_H
#define TAROABOUTPAGE_H

#include "manager/taropages.h"

#include <memory>

class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class TaroSoftwareUpdate;

// The About page's form.
struct TaroAboutForm
{
    // The pointers below are null until this has run.
    void setupUi(QFrame *page);

    QVBoxLayout *layout = nullptr;
    QFrame *body = nullptr;
    QLabel *icon = nullptr;
    QLabel *name = nullptr;
    QLabel *version = nullptr;
    QLabel *link = nullptr;
    QLabel *legal = nullptr;
    QLabel *legal_translator = nullptr;
    QLabel *label_2 = nullptr;
    QLabel *legal_copyright = nullptr;
    QFrame *line = nullptr;
    QFrame *update = nullptr;
    QHBoxLayout *updateRow = nullptr;
    QLabel *label = nullptr;
    QProgressBar *progress = nullptr;
    QPushButton *btn_update = nullptr;
};

// Name, version and credits, and the one button that checks for, downloads and cancels a
// software update. Main thread only.
class TaroAboutPage : public TaroPage
{
    Q_OBJECT
public:
    explicit TaroAboutPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroAboutPage() override;

    TaroSoftwareUpdate *softwareUpdate() const { return m_update; }
    // Read access for other code; the pointers are valid only while the page lives.
    const TaroAboutForm *form() const { return m_form.get(); }

Q_SIGNALS:
    void aboutToInstall();

public Q_SLOTS:
    // autoUpdate goes to the update object unchanged; the button passes false.
    void checkForUpdateApp(bool autoUpdate = false);
    void updateApp();

private Q_SLOTS:
    void onClickUpdate();
    void reportInfo();
    void reportProgress(double progress);
    // A negative total means the size is unknown.
    void reportStarted(qint64 total);
    void reportAborted(const QString &reason);
    void reportCheckFailed(const QString &reason);

private:
    // Frees the struct only; the widgets belong to the page.
    std::unique_ptr<TaroAboutForm> m_form;
    // A child of the page, deleted by Qt with it.
    TaroSoftwareUpdate *m_update;
};

#endif // TAROABOUTPAGE_H
