/*
 * Runs the scanner's capture loop and decides when the controller may be deleted. A detached loop
 * takes a picture to a file, has a worker thread read and decode it, passes a found text to the
 * callback, removes the file and pauses. The coroutines hold a guarded pointer and test it again
 * after waiting, because the controller may be gone or disposed by then. Opening, looping and
 * releasing are counted by _enter and _leave, and the last to leave after dispose requests the
 * deletion.
 */
#include "devices/qr_camera_controller.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the worker gives back for one picture file.
struct FrameWork {
    LiveFrameResult result;
    qint64 bytes = 0;
    std::optional<QString> readError;
};

// Runs on a thread-pool thread, so it gets just the path and touches nothing of the controller. An
// open error travels back as text, and _frame throws it there to count it with the capture
// failures.
FrameWork readAndDecode(const QString &path) {
    FrameWork work;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        work.readError = file.errorString();
        return work;
    }
    const QByteArray bytes = file.readAll();
    work.bytes = bytes.size();
    work.result = _decodeLiveFrame(bytes);
    return work;
}

}  // namespace

WindowsQrCameraController::WindowsQrCameraController(std::unique_ptr<QrFrameSource> source, QObject *parent)
    : QObject(parent), _source(std::move(source)) {}

WindowsQrCameraController::~WindowsQrCameraController() = default;

void WindowsQrCameraController::_enter() { ++_inFlight; }

void WindowsQrCameraController::_leave() {
    // Before dispose the count may fall to zero between operations without effect. deleteLater
    // postpones the deletion to the event loop, so the calling coroutine can still finish.
    if (--_inFlight == 0 && _disposed) deleteLater();
}

QCoro::Task<int> WindowsQrCameraController::open(int index) {
    QPointer<WindowsQrCameraController> self(this);
    _enter();
    struct Leave {
        QPointer<WindowsQrCameraController> self;
        ~Leave() {
            if (self) self->_leave();
        }
    } leave{self};
    QrFrameSource *source = _source.get();
    auto opening = source->open(index);
    const int count = co_await opening;
    if (!self) co_return count;
    // dispose ran while the camera was opening: it found _cameraOpen false and released nothing,
    // so the release has to happen here.
    if (self->_disposed) {
        auto releasing = source->release();
        co_await releasing;
        co_return count;
    }
    self->_cameraOpen = count > 0;
    co_return count;
}

void WindowsQrCameraController::start(std::function<void(const QString &)> onText) {
    _onText = std::move(onText);
    _running = true;
    // A loop that has not yet noticed a stop is reused: start during its pause sets _running
    // again, and the same loop goes on with the new callback.
    if (_looping || _disposed) return;
    _looping = true;
    _enter();
    startDetached(_loop(QPointer<WindowsQrCameraController>(this)));
}

QCoro::Task<> WindowsQrCameraController::_loop(QPointer<WindowsQrCameraController> self) {
    while (self && self->_running && !self->_disposed) {
        auto frame = _frame(self);
        co_await frame;
        if (!self || !self->_running || self->_disposed) break;
        co_await AppClock::sleep(interval);
    }
    if (!self) co_return;
    self->_looping = false;
    self->_leave();
}

QCoro::Task<> WindowsQrCameraController::_frame(QPointer<WindowsQrCameraController> self) {
    // Without an open camera the round does nothing while the loop keeps turning, so pictures
    // begin once open has completed.
    if (!self || !self->_cameraOpen || self->_busy || self->_disposed) co_return;
    self->_busy = true;
    QElapsedTimer watch;
    watch.start();
    QrFrameSource *source = self->_source.get();
    // Declared outside the try, so the picture file is removed below even when decoding fails or
    // the controller has gone.
    std::optional<QString> path;
    try {
        auto taking = source->takePicture();
        path = co_await taking;
        const qint64 captureMs = watch.elapsed();
        const QString file = *path;
        auto decoding = QtConcurrent::run(&readAndDecode, file);
        const FrameWork work = co_await decoding;
        if (work.readError) throw AppException(*work.readError);
        if (self) {
            self->_lastSharpness = work.result.sharpness;
            self->frameCount += 1;
            self->lastCaptureMs = captureMs;
            self->lastTotalMs = watch.elapsed();
            self->lastBytes = work.bytes;
            if (self->frameCount % 10 == 1) {
                appPrint(u"[QRSCAN] frames=%1 cap=%2ms total=%3ms bytes=%4 hit=%5"_s.arg(self->frameCount)
                             .arg(captureMs)
                             .arg(self->lastTotalMs)
                             .arg(self->lastBytes)
                             .arg(logFlag(work.result.text.has_value())));
            }
            // A hit decoded after a mere stop still reaches the callback; after dispose it is
            // dropped.
            if (work.result.text && !self->_disposed) {
                // A code may hold any text, line breaks too: quoted escaped,
                // it cannot forge lines of the log.
                appPrint(u"[QRSCAN] HIT after %1 frames: %2"_s.arg(self->frameCount)
                             .arg(logEscaped(*work.result.text)));
                if (self->_onText) self->_onText(*work.result.text);
            }
        }
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) {
            self->failureCount += 1;
            // Failures 1, 2, 3, 20, 40 and so on are logged, while lastError keeps the newest
            // text. An exception from the callback is counted here too.
            if (self->failureCount <= 3 || self->failureCount % 20 == 0) {
                appPrint(u"[QRSCAN] capture/decode error #%1: %2"_s.arg(self->failureCount).arg(message));
            }
            self->lastError = message;
        }
    }
    if (path && QFile::exists(*path)) QFile::remove(*path);
    if (self) self->_busy = false;
}

void WindowsQrCameraController::stop() { _running = false; }

QCoro::Task<> WindowsQrCameraController::stopAndRelease() {
    QPointer<WindowsQrCameraController> self(this);
    stop();
    // Cleared before the wait, so the loop starts no new picture and a dispose in the meantime
    // does not release a second time.
    _cameraOpen = false;
    _enter();
    QrFrameSource *source = _source.get();
    auto releasing = source->release();
    co_await releasing;
    if (self) self->_leave();
}

QCoro::Task<> WindowsQrCameraController::_releaseDetached(QPointer<WindowsQrCameraController> self) {
    if (!self) co_return;
    QrFrameSource *source = self->_source.get();
    auto releasing = source->release();
    co_await releasing;
    if (self) self->_leave();
}

void WindowsQrCameraController::dispose() {
    if (_disposed) return;
    _disposed = true;
    stop();
    _onText = nullptr;
    const bool wasOpen = std::exchange(_cameraOpen, false);
    // Both branches give this count back. For an idle controller it goes 0, 1, 0, and that last
    // step is what requests the deletion.
    _enter();
    if (wasOpen) {
        startDetached(_releaseDetached(QPointer<WindowsQrCameraController>(this)));
    } else {
        _leave();
    }
}

QString WindowsQrCameraController::diagnostics() const {
    if (failureCount >= 1 && frameCount == 0) {
        return trf(u"抓帧失败 {0} 次：{1}"_s, {failureCount, verbatim(lastError.value_or(QString()))});
    }
    if (frameCount == 0) return ::tr(u"正在启动扫描..."_s);
    const QString failed = failureCount >= 1 ? trf(u" · 失败{0}"_s, {failureCount}) : QString();
    return trf(u"已扫 {0} 帧 · {1}ms/帧(抓{2}ms) · {3}KB{4}"_s,
               {frameCount, lastTotalMs, lastCaptureMs, lastBytes / 1024, verbatim(failed)});
}

std::optional<QString> WindowsQrCameraController::focusHint() const { return focusHintFor(frameCount, _lastSharpness); }

std::optional<QString> WindowsQrCameraController::focusHintFor(int frames, double sharpness) {
    if (frames == 0) return std::nullopt;
    // A decoded frame carries kDecodedSharpness and needs no hint. Below that, 14.9 asks for more
    // distance, 15 up to just under 60 asks for a small adjustment, and 60 or more gives none.
    if (sharpness >= kDecodedSharpness) return std::nullopt;
    if (sharpness < 15) return ::tr(u"画面太模糊，二维码解不出——摄像头是定焦的，请把标签拿远到 25~40cm 试试"_s);
    if (sharpness < 60) return ::tr(u"快清楚了，再微调距离（前后各挪几厘米）"_s);
    return std::nullopt;
}
