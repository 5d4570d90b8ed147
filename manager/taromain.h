#ifndef TAROMAIN_H
#define TAROMAIN_H

class QFrame;
class QMainWindow;
class QStackedWidget;
class QToolBar;
class QVBoxLayout;
class QWidget;
class TaroAboutPage;
class TaroFoldersPage;
class TaroLogPage;
class TaroPrefsPage;
class TaroServerPage;
class TaroUsersPage;

// The main window's form: a tool bar of page buttons over the stack of the six pages.
class TaroMain
{
public:
    // Page indexes in `pages`.
    enum Page { ServerPage, FoldersPage, UsersPage, LogPage, PrefsPage, AboutPage };

    void setupUi(QMainWindow *window);

    QWidget *body = nullptr;
    QVBoxLayout *_2 = nullptr;
    QFrame *line = nullptr;
    QStackedWidget *pages = nullptr;
    TaroServerPage *page_server = nullptr;
    TaroFoldersPage *page_folders = nullptr;
    TaroUsersPage *page_users = nullptr;
    TaroLogPage *page_log = nullptr;
    TaroPrefsPage *page_prefs = nullptr;
    TaroAboutPage *page_about = nullptr;
    QToolBar *panel = nullptr;
};

#endif // TAROMAIN_H
