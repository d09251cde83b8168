#pragma once

#include "models/device_item.h"
#include "models/device_member.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class LiveMonitorPage;
class MediaFilelistPage;
class QAction;
class QLabel;
class QPushButton;
class QStackedLayout;
class QToolButton;

// The home of one device paired over its hotspot, used without signing in:
// its live view and its recordings over the hotspot link, a banner while the
// link is not confirmed, and the device password change in the title's menu.
class LocalDeviceHomePage : public QWidget {
    Q_OBJECT
public:
    LocalDeviceHomePage(QString uid, QString vehicle, QWidget *parent = nullptr);

    // The device record the live view is given.
    static DeviceItem deviceRecord(const QString &uid, const QString &vehicle);
    // The live view's vehicle: an empty or unknown word counts as a Tesla.
    static VehicleModel liveVehicle(const QString &vehicle);

    const QString &uid() const { return _uid; }
    const QString &vehicle() const { return _vehicle; }
    // 0: live view; 1: recordings.
    int tab() const { return _tab; }
    void setTab(int tab);

    // The last answer of readiness; none while one is awaited.
    std::optional<bool> readiness() const { return _readiness; }

    LiveMonitorPage *liveView() const { return _live; }
    // The recordings screen while its tab is selected, else null.
    MediaFilelistPage *recordings() const { return _recordings; }
    QWidget *banner() const { return _banner; }
    QPushButton *retryButton() const { return _retry; }
    QToolButton *menuButton() const { return _menu; }
    QAction *changePasswordAction() const { return _changePassword; }
    QToolButton *liveTabButton() const { return _liveTab; }
    QToolButton *recordingsTabButton() const { return _recordingsTab; }

signals:
    // An answer of readiness has come in (at opening, or after "重试").
    void readinessAnswered(bool ready);

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> askReady(QPointer<LocalDeviceHomePage> self);
    static QCoro::Task<> changePassword(QPointer<LocalDeviceHomePage> self);
    void rebuild();
    void retranslate();

    QString _uid;
    QString _vehicle;
    int _tab = 0;
    std::optional<bool> _readiness;
    QLabel *_titleSuffix = nullptr;
    QToolButton *_menu = nullptr;
    QAction *_changePassword = nullptr;
    QWidget *_banner = nullptr;
    QLabel *_bannerText = nullptr;
    QPushButton *_retry = nullptr;
    QStackedLayout *_body = nullptr;
    LiveMonitorPage *_live = nullptr;
    QWidget *_placeholder = nullptr;
    MediaFilelistPage *_recordings = nullptr;
    QToolButton *_liveTab = nullptr;
    QToolButton *_recordingsTab = nullptr;
};
