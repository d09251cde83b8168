#pragma once

#include "home/home_collaborators.h"
#include "home/home_page_state.h"

#include <QMetaObject>
#include <QWidget>

#include <memory>

class QLabel;
class QListWidget;
class QPushButton;

// A plain home screen over the home controller until the real home shell
// takes its place: the account's name, the device cards with their status
// lines in a list, and a sign-out button. It starts the controller, follows
// its changes and the application's lifecycle, and disposes of it when it
// goes.
class HomePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit HomePlaceholder(HomePage page, HomeCollaborators collaborators = HomeCollaborators::standard(),
                             QWidget *parent = nullptr);
    ~HomePlaceholder() override;

    HomePageState &state() { return *_state; }
    QListWidget *deviceList() const { return _list; }
    QPushButton *logoutButton() const { return _logout; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void retranslate();

    // A child of this screen, so that tests find it from the window.
    HomePageState *_state = nullptr;
    QMetaObject::Connection _lifecycleListener;
    QLabel *_name = nullptr;
    QLabel *_caption = nullptr;
    QListWidget *_list = nullptr;
    QPushButton *_logout = nullptr;
};
