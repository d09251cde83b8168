#pragma once

#include "devices/qr_camera_controller.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class BusySpinner;
class ClockTimer;
class QFrame;
class QLabel;
class QPushButton;
class QStackedLayout;
class QToolButton;
class QrCameraModule;
class TranslatedLabel;

// Reads a device number from a QR code: the computer's camera, a pasted
// image or device number, or a dropped image file. Closes with the accepted
// number (the `finished` signal), or with none when the user goes back.
class QrScanDesktopPage : public QWidget {
    Q_OBJECT
public:
    using Normalizer = std::function<QString(const QString &)>;
    static constexpr int kMaxWidth = 560;

    // Without a source, the computer's cameras.
    explicit QrScanDesktopPage(Normalizer normalize, std::unique_ptr<QrFrameSource> source = nullptr,
                               QWidget *parent = nullptr);
    ~QrScanDesktopPage() override;

    // Reading ways of the screen, also for tests.
    void _pasteFromClipboard();
    void _onDrop(const QStringList &files);
    void _startCamera();
    void _switchCamera();

    bool opening() const { return _opening; }
    bool cameraReady() const { return _cameraReady; }
    bool decoding() const { return _decoding; }
    bool dragging() const { return _dragging; }
    bool done() const { return _done; }
    int cameraCount() const { return _cameraCount; }
    int cameraIndex() const { return _cameraIndex; }
    // The message line as shown, in the current language; empty when none.
    QString messageText() const;
    QString viewportText() const;
    QPushButton *pasteButton() const { return _paste; }
    QPushButton *retryButton() const { return _retry; }
    QToolButton *switchButton() const { return _switch; }
    QLabel *diagnosticsLabel() const { return _diagnostics; }
    QLabel *focusHintLabel() const { return _focusText; }
    QPointer<WindowsQrCameraController> camera() const { return _camera; }

signals:
    // Once: the accepted device number, or an empty text when the screen
    // closed without one.
    void finished(const QString &number);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // A message: its source text and arguments, translated when shown.
    struct Message {
        QString source;
        QVariantList args;
    };
    static QCoro::Task<> _startCameraTask(QPointer<QrScanDesktopPage> self);
    static QCoro::Task<> _switchCameraTask(QPointer<QrScanDesktopPage> self);
    static QCoro::Task<> _pasteTask(QPointer<QrScanDesktopPage> self);
    static QCoro::Task<> _handleFileTask(QPointer<QrScanDesktopPage> self, QString path);
    static QCoro::Task<> _handleBytesTask(QPointer<QrScanDesktopPage> self, QByteArray bytes, QString source);
    void _onCameraText(const QString &text);
    void _handleBytes(const QByteArray &bytes, const QString &source);
    void _accept(const QString &number);
    void _setMessage(std::optional<Message> message);
    void _buildViewport();
    void _buildHint();
    void refresh();
    void retranslate();

    Normalizer _normalize;
    QPointer<WindowsQrCameraController> _camera;
    // The computer's cameras when the page made its own source; null with a
    // given source or without the camera library.
    QrCameraModule *_cameraModule = nullptr;
    QrFrameSource *_moduleSource = nullptr;
    ClockTimer *_refreshTimer = nullptr;
    bool _opening = true;
    bool _cameraReady = false;
    std::optional<Message> _cameraError;
    int _cameraCount = 0;
    int _cameraIndex = 0;
    bool _dragging = false;
    bool _decoding = false;
    bool _done = false;
    bool _finished = false;
    bool _focusAsked = false;
    std::optional<Message> _message;

    QFrame *_viewport = nullptr;
    QStackedLayout *_viewportStack = nullptr;
    QWidget *_busyPage = nullptr;
    QLabel *_busyText = nullptr;
    QWidget *_cameraPage = nullptr;
    QWidget *_preview = nullptr;
    BusySpinner *_previewSpinner = nullptr;
    QWidget *_idlePage = nullptr;
    QLabel *_idleError = nullptr;
    TranslatedLabel *_idleHint = nullptr;
    QWidget *_focusBox = nullptr;
    QLabel *_focusText = nullptr;
    QLabel *_diagnostics = nullptr;
    QLabel *_hint = nullptr;
    QPushButton *_paste = nullptr;
    QPushButton *_retry = nullptr;
    QToolButton *_switch = nullptr;
    QLabel *_messageLabel = nullptr;
};

// Opens the scanner over `from` and completes with the accepted device
// number, or none when the user went back.
QCoro::Task<std::optional<QString>> openQrScanner(QWidget *from, std::function<QString(const QString &)> normalize);
