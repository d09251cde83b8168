#pragma once

// Small screens that hold the places of the home screen's sections and pages
// whose full screens come later: they take the arguments the full screens
// will take and show, briefly, what they are for.

#include "core/app_settings_store.h"
#include "core/device_item.h"
#include "core/device_member.h"
#include "core/device_storage_source.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class DotBadge;
class HomePageState;
class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// The latest-video view of the selected device. Live playback comes with a
// later version; until then a dark video area names the device. The last
// flag is one every caller passes as false; the full view gives it its use.
class LiveMonitorPage : public QWidget {
    Q_OBJECT
public:
    LiveMonitorPage(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                    std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                    bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                    QWidget *parent = nullptr);
    // The home screen hands new arguments on every rebuild.
    void configure(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                   std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                   bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag);

    bool yieldToStorage() const { return _yieldToStorage; }
    bool onLiveTab() const { return _onLiveTab; }
    bool hasDevices() const { return _hasDevices; }
    VehicleModel vehicle() const { return _vehicle; }
    const std::optional<QString> &selectedCardId() const { return _selectedCardId; }
    // The device name the video area shows (empty without a device).
    QString deviceName() const;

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
    QWidget *_chips = nullptr;
    QHBoxLayout *_chipRow = nullptr;
    QLabel *_title = nullptr;
    QLabel *_note = nullptr;
};

// The recordings of one device and medium, of one clip kind or of all. The
// last flag is one every caller passes as true.
class MediaFilelistPage : public QWidget {
    Q_OBJECT
public:
    MediaFilelistPage(QString uid, DeviceStorageSource source, std::optional<int> category, bool extraFlag,
                      QWidget *parent = nullptr);
    const QString &uid() const { return _uid; }
    DeviceStorageSource source() const { return _source; }
    std::optional<int> category() const { return _category; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QString _uid;
    DeviceStorageSource _source;
    std::optional<int> _category;
    QLabel *_title = nullptr;
    QLabel *_medium = nullptr;
    QLabel *_note = nullptr;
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

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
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
    void refresh();
    QVBoxLayout *_list = nullptr;
    QWidget *_listHost = nullptr;
    QMetaObject::Connection _ticketsListener;
};

// One row of the Me section: an icon in a dot badge, the title and a chevron.
class MeRow : public QWidget {
    Q_OBJECT
public:
    enum class Icon { feedback, about };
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
// (with a dot while replies are unread), about, and sign-out.
class MePage : public QWidget {
    Q_OBJECT
public:
    explicit MePage(HomePageState &state, QWidget *parent = nullptr);
    void rebuild();

    MeRow *feedbackRow() const { return _feedback; }
    MeRow *aboutRow() const { return _about; }
    QPushButton *logoutButton() const { return _logout; }
    QLabel *nameLabel() const { return _name; }

protected:
    void changeEvent(QEvent *event) override;

private:
    HomePageState &_state;
    QLabel *_name = nullptr;
    QLabel *_username = nullptr;
    MeRow *_feedback = nullptr;
    MeRow *_about = nullptr;
    QPushButton *_logout = nullptr;
};
