#pragma once

#include "models/device_item.h"

#include <QFont>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;
class SideScrollStrip;

// The picture of a plan's tier: the image named by the plan when the
// program carries it, else one drawn here in the plan's colour.
class TierBadge : public QWidget {
    Q_OBJECT
public:
    TierBadge(QString asset, QColor colour, int side, QWidget *parent = nullptr);
    // The picture at `pixels` square: the resource when present, else drawn.
    static QImage tierImage(const QString &asset, const QColor &colour, int pixels);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _asset;
    QColor _colour;
};

// One device card of the service screen's strip. Its text holds both lines
// for accessibility; it paints them itself.
class ServiceDeviceCard : public QPushButton {
    Q_OBJECT
public:
    ServiceDeviceCard(const DeviceItem &device, bool current, QWidget *parent = nullptr);
    bool isCurrent() const { return _current; }
    bool showsTier() const { return _tier.has_value(); }
    // The second line as drawn: the state and the short device number.
    const QString &secondLine() const { return _second; }
    // Whether the second line is drawn whole.
    bool secondLineFits() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int kMinWidth = 180;
    static constexpr int kMaxNameWidth = 320;  // a longer name is elided
    static constexpr int kHeight = 64;
    static constexpr int kLeftPadding = 12;
    static constexpr int kRightPadding = 12;
    static constexpr int kSecondLeft = 24;  // after the state's dot
    static constexpr int kTierSide = 16;
    static constexpr int kTierGap = 6;
    static QFont nameFont();
    static QFont secondFont();

    QString _name;
    QString _second;
    bool _online;
    bool _current;
    std::optional<DeviceMember> _tier;
};

// The Services section: a device bar (switch device, add one), the state of
// the current device's connected service, its plan, this month's usage and
// notes on the service. It shows only what the home screen hands it.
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
    // The cards under the bar, for tests: null when not shown.
    QWidget *statusCard() const;
    QWidget *planCard() const;
    QWidget *usageCard() const;
    QWidget *notesCard() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void refreshStrip();
    void rebuildCards();
    QWidget *card(const QString &name);
    QWidget *usageBar(double fraction, QWidget *parent);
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
    QWidget *_cardsHost = nullptr;
    QVBoxLayout *_cards = nullptr;
};
