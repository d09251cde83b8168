#pragma once

// Header-only: the suites that use it link the library with the controller.
// Stands in for the camera this machine does not have: each picture taken is
// the next of a list of prepared file contents, written into the temporary
// folder as a camera facility would.

#include "devices/qr_camera_controller.h"

#include "core/app_clock.h"
#include "core/app_paths.h"
#include "core/error_guard.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct FakeFrameLog {
    int opened = 0;
    int released = 0;
    int taken = 0;
    bool takingNow = false;
};

class FakeFrameSource : public QrFrameSource {
public:
    // `pictures` are file contents, taken in turn and then again from the
    // start; an empty entry makes that picture fail.
    FakeFrameSource(int cameras, QList<QByteArray> pictures, std::shared_ptr<FakeFrameLog> log,
                    int captureMs = 5)
        : _cameras(cameras), _pictures(std::move(pictures)), _log(std::move(log)), _captureMs(captureMs) {}

    std::optional<QString> openError;

    QCoro::Task<int> open(int index) override {
        co_await AppClock::sleep(2);
        if (openError) throw AppException(*openError);
        if (_cameras > 0) ++_log->opened;
        if (_cameras > 0) lastIndex = ((index % _cameras) + _cameras) % _cameras;
        co_return _cameras;
    }

    QCoro::Task<QString> takePicture() override {
        const int n = _next++;
        const QByteArray picture = _pictures.isEmpty() ? QByteArray() : _pictures[n % _pictures.size()];
        const QString path = AppPaths::tempDir() + QStringLiteral("/frame_%1.jpg").arg(n);
        _log->takingNow = true;
        co_await AppClock::sleep(_captureMs);
        _log->takingNow = false;
        ++_log->taken;
        if (picture.isEmpty()) throw AppException(QStringLiteral("camera busy"));
        QDir().mkpath(AppPaths::tempDir());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) throw AppException(f.errorString());
        f.write(picture);
        co_return path;
    }

    QCoro::Task<> release() override {
        ++_log->released;
        co_return;
    }

    int lastIndex = -1;

private:
    int _cameras;
    QList<QByteArray> _pictures;
    std::shared_ptr<FakeFrameLog> _log;
    int _captureMs;
    int _next = 0;
};

// Whether a disposed controller has deleted itself (its deleteLater is run
// here, as the event loop would).
inline bool gone(const QPointer<WindowsQrCameraController> &camera) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return camera.isNull();
}

inline QStringList tempFiles() {
    return QDir(AppPaths::tempDir()).entryList(QDir::Files | QDir::NoDotAndDotDot);
}
