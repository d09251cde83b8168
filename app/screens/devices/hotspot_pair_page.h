#pragma once

#include "devices/local_device_link.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LabeledTextField;
class PasswordEyeButton;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// Pairs this computer with a device over the device's own Wi-Fi hotspot,
// without signing in: the device number (typed, scanned or detected on the
// hotspot), the device password, then the handshake. Lists the devices
// already paired this way; a long press on one offers to forget it.
class HotspotPairPage : public QWidget {
    Q_OBJECT
public:
    explicit HotspotPairPage(QWidget *parent = nullptr);

    // Every run of white space removed, upper case.
    static QString _normalizeUid(const QString &text);
    static bool _isValidDeviceNumber(const QString &text);
    // "VYR_" and the last 8 digits of a valid number, else "VYR_********".
    static QString ssidFor(const QString &uidNorm);
    // The last 8 digits of a valid number, else empty.
    static QString wifiPasswordFor(const QString &uidNorm);
    // The source text of a vehicle word's name.
    static QString vehicleNameSource(const QString &vehicle);

    QString _uidNorm() const;
    bool _uidValid() const;
    QString _ssid() const { return ssidFor(_uidNorm()); }
    QString _wifiPw() const { return wifiPasswordFor(_uidNorm()); }
    bool busy() const { return _busy; }
    const QString &status() const { return _status; }
    bool statusError() const { return _statusError; }
    const std::optional<LocalDeviceInfo> &detected() const { return _detected; }

    LabeledTextField *uidField() const { return _uidField; }
    LabeledTextField *passwordField() const { return _pwdField; }
    QPushButton *pairButton() const { return _pairButton; }
    QPushButton *detectButton() const { return _detectButton; }
    QToolButton *scanButton() const { return _scanButton; }
    PasswordEyeButton *eyeButton() const { return _eye; }
    // The paired device cards, in list order.
    QList<QWidget *> deviceCards() const;

    // Done when the opening's load and quiet detection have finished.
    bool initialised() const { return _initialised; }
    // What a tap on a paired device and a pairing open: the device's home.
    using HomeFactory = std::function<QWidget *(const QString &uid, const QString &vehicle)>;
    static QWidget *makeHome(const QString &uid, const QString &vehicle);
    // Tests put a light screen in its place; an empty function restores it.
    static void setHomeFactoryForTests(HomeFactory factory);

    // Runs the forget dialog's yes for a device (the long press's answer).
    QCoro::Task<> forget(QString uid);

signals:
    void initDone();
    void pairFinished();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> _init(QPointer<HotspotPairPage> self);
    static QCoro::Task<> _detect(QPointer<HotspotPairPage> self, bool quiet);
    static QCoro::Task<> _scan(QPointer<HotspotPairPage> self);
    static QCoro::Task<> _pair(QPointer<HotspotPairPage> self);
    static QCoro::Task<> _askForget(QPointer<HotspotPairPage> self, QString uid);
    // The status line: its text is made again in the language of the moment
    // whenever the screen is, so a language switch reaches it too.
    void _say(std::function<QString()> message, bool error = false);
    void _setUid(const QString &uid);
    void rebuild();
    void rebuildDevices();

    LabeledTextField *_uidField = nullptr;
    LabeledTextField *_pwdField = nullptr;
    PasswordEyeButton *_eye = nullptr;
    QToolButton *_scanButton = nullptr;
    QPushButton *_detectButton = nullptr;
    QPushButton *_pairButton = nullptr;
    QWidget *_devicesBox = nullptr;
    QVBoxLayout *_devicesLayout = nullptr;
    QLabel *_ssidLine = nullptr;
    QLabel *_wifiPwLine = nullptr;
    QLabel *_detectedLine = nullptr;
    QLabel *_statusLine = nullptr;
    QList<QWidget *> _cards;

    bool _busy = false;
    bool _showPwd = false;
    QString _status;
    std::function<QString()> _statusText;
    bool _statusError = false;
    std::optional<LocalDeviceInfo> _detected;
    bool _initialised = false;
};
