#ifndef TAROSERVICEFORM_H
#define TAROSERVICEFORM_H

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

// The dialog in which the user picks how the daemon runs (child process or system service, with
// its account) and whether the manager starts with the session. It reads and writes no settings.
class TaroServiceForm : public QDialog
{
    Q_OBJECT
public:
    explicit TaroServiceForm(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~TaroServiceForm() override;

    bool isService() const;
    void setService(bool on);
    QString userName() const;
    // "LocalSystem" is the system account, which the field shows as empty.
    void setUserName(const QString &name);
    // Always empty: the service runs under its account without a password.
    QString password() const;
    bool autoStart() const;
    void setAutoStart(bool on);

private Q_SLOTS:
    void apply();

private:
    struct Form;
    Form *m_form;
    QButtonGroup *m_modes;
};

#endif // TAROSERVICEFORM_H
