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

