#pragma once

#include "devices/qr_image_decoder.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// Where the scanner's pictures come from: the computer's camera, or in tests
// a source that writes prepared pictures. Each operation may throw an
// AppException carrying the text to show.
class QrFrameSource {
public:
    virtual ~QrFrameSource() = default;
    // Lists the cameras and opens the one at `index` modulo their number
    // (never negative); opens nothing when there is none. Completes with the
    // number of cameras.
    virtual QCoro::Task<int> open(int index) = 0;
    // Takes a still picture into a file and completes with its path.
    virtual QCoro::Task<QString> takePicture() = 0;
    // Releases the open camera, if any; never throws.
    virtual QCoro::Task<> release() = 0;
};

// The scanner's capture loop: one picture at a time, decoded on a worker,
// then a pause of `interval`; counts, timings and the last sharpness feed the
// diagnostics line and the focus hint. One per scanner screen. Closing the
// screen disposes it: the frame in progress still finishes and deletes its
// file, and the controller deletes itself once nothing of it runs.
class WindowsQrCameraController : public QObject {
    Q_OBJECT
public:
    static constexpr int interval = 80;

    explicit WindowsQrCameraController(std::unique_ptr<QrFrameSource> source, QObject *parent = nullptr);
    ~WindowsQrCameraController() override;

    QrFrameSource *source() const { return _source.get(); }

    // Opens the camera at `index`; completes with the number of cameras.
    QCoro::Task<int> open(int index);
    // Runs the loop until stop or dispose; `onText` gets each decoded text.
    void start(std::function<void(const QString &)> onText);
    void stop();
    // Stops the loop and releases the open camera, waiting for the release;
    // the controller stays usable (switching cameras).
    QCoro::Task<> stopAndRelease();
    // Final: stops and releases; deletes the controller once its frame in
    // progress and its opening are over. The caller gives up ownership.
    void dispose();

    QString diagnostics() const;
    // None when there is nothing to say about the focus.
    std::optional<QString> focusHint() const;

    bool cameraOpen() const { return _cameraOpen; }
    bool running() const { return _running; }
    bool busy() const { return _busy; }
    bool disposed() const { return _disposed; }
    int frames() const { return frameCount; }
    int failures() const { return failureCount; }
    double lastSharpness() const { return _lastSharpness; }

    // Fields of the loop, public for the screen's diagnostics and for tests.
    int frameCount = 0;
    int failureCount = 0;
    qint64 lastCaptureMs = 0;
    qint64 lastTotalMs = 0;
    qint64 lastBytes = 0;
    std::optional<QString> lastError;

    // The focus hint for a sharpness (none while no frame was taken).
    static std::optional<QString> focusHintFor(int frames, double sharpness);

private:
    static QCoro::Task<> _loop(QPointer<WindowsQrCameraController> self);
    static QCoro::Task<> _frame(QPointer<WindowsQrCameraController> self);
    static QCoro::Task<> _releaseDetached(QPointer<WindowsQrCameraController> self);
    void _enter();
    void _leave();

    std::unique_ptr<QrFrameSource> _source;
    std::function<void(const QString &)> _onText;
    bool _cameraOpen = false;
    bool _running = false;
    bool _looping = false;
    bool _busy = false;
    bool _disposed = false;
    double _lastSharpness = 0.0;
    int _inFlight = 0;
};
