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

// The latest-video view of the selected device. Live playback comes with a
// later version; until then a dark video area names the device. The last
// flag is one every caller passes as false; the full view gives it its use.
class LiveMonitorPage : public QWidget {
    Q_OBJECT
public:
    LiveMonitorPage(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                    std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                    bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                    QString idleText = {}, QWidget *parent = nullptr);
    // The home screen hands new arguments on every rebuild. `idleText` is
    // what the video area says without a selected device; the home screen
    // gives the text its recordings tabs show then.
    void configure(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                   std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                   bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag, QString idleText);

    bool yieldToStorage() const { return _yieldToStorage; }
    bool onLiveTab() const { return _onLiveTab; }
    bool hasDevices() const { return _hasDevices; }
    VehicleModel vehicle() const { return _vehicle; }
    const std::optional<QString> &selectedCardId() const { return _selectedCardId; }
    // The device name the video area shows (empty without a device).
    QString deviceName() const;
    // The large line of the video area: the device name, or the idle text.
    QString titleText() const;
    // The device chips, in order (none with fewer than two devices).
    QList<QPushButton *> deviceChips() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    AppLanguage _language;
    QList<DeviceItem> _devices;
    std::optional<QString> _selectedCardId;
    std::function<void(const QString &)> _onSelectDevice;
    VehicleModel _vehicle;
    bool _hasDevices;
    bool _yieldToStorage;
    bool _onLiveTab;
    bool _extraFlag;
    QString _idleText;
    // What the chips were made from: they are made anew only when it changes.
    QString _chipSignature;
    SideScrollStrip *_chipScroll = nullptr;
    QWidget *_chips = nullptr;
    QHBoxLayout *_chipRow = nullptr;
    QLabel *_title = nullptr;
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
