#pragma once

// Small screens that hold the places of the home screen's sections and pages
// whose full screens come later: they take the arguments the full screens
// will take and show, briefly, what they are for.

#include "models/app_settings_store.h"
#include "models/device_item.h"
#include "models/device_member.h"
#include "models/device_storage_source.h"
#include "screens/recordings/media_filelist_page.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class DotBadge;
class HomePageState;
class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// A row of cards wider than its room: it scrolls sideways by the wheel or by
// dragging, without a scroll bar of its own (arrows on a row of cards cut
// the last card and read as part of it). A drag that moves a card's press
// away scrolls instead of tapping the card.
class SideScrollStrip : public QScrollArea {
    Q_OBJECT
public:
    explicit SideScrollStrip(QWidget *parent = nullptr);
    // The row's widget; buttons in it are watched for drags when added
    // through `watch`.
    void setRow(QWidget *row);
    void watch(QWidget *child);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _tracking = false;
    bool _dragging = false;
    int _pressX = 0;
    int _startValue = 0;
};

// The cloud space of the given devices.
class CloudStoragePage : public QWidget {
    Q_OBJECT
public:
    explicit CloudStoragePage(QList<DeviceItem> cards, QWidget *parent = nullptr);
    const QList<DeviceItem> &cards() const { return _cards; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QList<DeviceItem> _cards;
    QLabel *_title = nullptr;
    QLabel *_names = nullptr;
    QLabel *_note = nullptr;
};

// The Services section: the device bar (switch device, add one) over a note
// on the plans.
class ServicePage : public QWidget {
    Q_OBJECT
public:
    ServicePage(QList<DeviceItem> devices, std::optional<DeviceItem> currentDevice,
                std::function<void(const QString &cardId)> onSelectDevice, std::function<void()> onAddDevice,
                QWidget *parent = nullptr);
    void configure(QList<DeviceItem> devices, std::optional<DeviceItem> currentDevice,
                   std::function<void(const QString &cardId)> onSelectDevice, std::function<void()> onAddDevice);
    // The device buttons, in order, then the add button.
    QList<QPushButton *> deviceButtons() const;
    QPushButton *addButton() const { return _add; }
    SideScrollStrip *deviceStrip() const { return _scroll; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    // What the device cards were made from: they are made anew only when it
    // changes, so a card keeps its focus and hover across rebuilds.
    QString _stripSignature;
    SideScrollStrip *_scroll = nullptr;
    QList<DeviceItem> _devices;
    std::optional<DeviceItem> _current;
    std::function<void(const QString &)> _onSelectDevice;
    std::function<void()> _onAddDevice;
    QLabel *_header = nullptr;
    QLabel *_barTitle = nullptr;
    QWidget *_strip = nullptr;
    QHBoxLayout *_stripRow = nullptr;
    QPushButton *_add = nullptr;
    QLabel *_note = nullptr;
};

// The support tickets with their conversations. While one is open the home
// screen keeps its new-reply dialog back; opening it marks the replies read.
class FeedbackPage : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackPage(QWidget *parent = nullptr);
    ~FeedbackPage() override;
    // The ticket cards shown now.
    int ticketCount() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    // The tickets fetched anew and shown, then the replies marked read:
    // a reply that came after the last fetch is seen before it counts as
    // read.
    static QCoro::Task<> open();
    void refresh();
    QVBoxLayout *_list = nullptr;
    QWidget *_listHost = nullptr;
    QMetaObject::Connection _ticketsListener;
};

// One row of the Me section: an icon in a dot badge, the title and a chevron.
class MeRow : public QWidget {
    Q_OBJECT
public:
    enum class Icon { feedback, report, about };
    MeRow(QString titleSource, Icon icon, QWidget *parent = nullptr);
    DotBadge *badge() const { return _badge; }
    QLabel *titleLabel() const { return _title; }

signals:
    void activated();

protected:
    void changeEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString _titleSource;
    DotBadge *_badge = nullptr;
    QLabel *_title = nullptr;
};

// The Me section, in its least form: who is signed in, support and feedback
// (with a dot while replies are unread), fault reports, about, and sign-out.
class MePage : public QWidget {
    Q_OBJECT
public:
    explicit MePage(HomePageState &state, QWidget *parent = nullptr);
    void rebuild();

    MeRow *feedbackRow() const { return _feedback; }
    MeRow *reportRow() const { return _report; }
    MeRow *aboutRow() const { return _about; }
    QPushButton *logoutButton() const { return _logout; }
    QLabel *nameLabel() const { return _name; }

protected:
    void changeEvent(QEvent *event) override;

private:
    // The button stays off while the sign-out runs: a second tap is not a
    // second sign-out.
    static QCoro::Task<> signOut(QPointer<QPushButton> button, QPointer<HomePageState> state);
    HomePageState &_state;
    QLabel *_name = nullptr;
    QLabel *_username = nullptr;
    MeRow *_feedback = nullptr;
    MeRow *_report = nullptr;
    MeRow *_about = nullptr;
    QPushButton *_logout = nullptr;
};
