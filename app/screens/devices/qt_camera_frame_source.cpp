/*
 * Drives one camera at a time through Qt Multimedia, for live frames and for still pictures saved
 * as JPEG files. Opening builds a capture session, and taking a picture needs that session to
 * exist. Both turn Qt's signals into one awaited answer with a time limit, and report failure by
 * throwing AppException. Live frames take another path: the session feeds a video sink, and the
 * preview widget paints what arrives there. The module object at the end hands out sources and
 * previews and joins the two.
 */
#include "screens/devices/qt_camera_frame_source.h"

#include "core/app_clock.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "screens/devices/qr_camera_module.h"

#include <QCamera>
#include <QCameraDevice>
#include <QDir>
#include <QFile>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <qcoro/qcorosignal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kCameraStartMs = 8000;
constexpr int kPictureMs = 8000;

// One answer of a camera, or the time limit: the first of them wins.
class CameraAnswer : public QObject {
    Q_OBJECT
public:
    explicit CameraAnswer(int limitMs) {
        // With the answer as context object, deleting it also cancels the pending timer.
        QTimer::singleShot(limitMs, this, [this] { settle(u"timed out"_s, {}); });
    }
    void settle(std::optional<QString> error, QString value) {
        // Later signals, such as a picture saved after the time limit, must not overwrite the
        // result the waiting coroutine reads.
        if (_settled) return;
        _settled = true;
        this->error = std::move(error);
        this->value = std::move(value);
        emit settled();
    }
    std::optional<QString> error;
    QString value;

signals:
    void settled();

private:
    bool _settled = false;
};

}  // namespace

QtCameraFrameSource::QtCameraFrameSource(QObject *parent) : QObject(parent) {}

QtCameraFrameSource::~QtCameraFrameSource() { _drop(); }

// The sink is left alone, so a preview attached to it keeps working when another camera is opened.
void QtCameraFrameSource::_drop() {
    if (_camera) _camera->stop();
    delete _capture.data();
    delete _camera.data();
    delete _session.data();
}

QVideoSink *QtCameraFrameSource::sink() {
    if (!_sink) _sink = new QVideoSink(this);
    // Callers may ask for the sink before or after opening: a running session gets it here, a
    // later one in open().
    if (_session) _session->setVideoSink(_sink);
    return _sink;
}

QCoro::Task<int> QtCameraFrameSource::open(int index) {
    // The source can be destroyed while the coroutine is suspended, so members may be touched
    // after the wait only through this guard.
    QPointer<QtCameraFrameSource> self(this);
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    if (cameras.isEmpty()) co_return 0;
    const int count = int(cameras.size());
    // Wraps any index into range, negatives included: with 3 cameras, 3 gives 0, and -1 gives (-1
    // + 3) % 3 = 2.
    const QCameraDevice device = cameras[((index % count) + count) % count];
    _drop();
    _session = new QMediaCaptureSession(this);
    _camera = new QCamera(device, this);
    _capture = new QImageCapture(this);
    _capture->setQuality(QImageCapture::HighQuality);
    _session->setCamera(_camera);
    _session->setImageCapture(_capture);
    if (_sink) _session->setVideoSink(_sink);

    auto *answer = new CameraAnswer(kCameraStartMs);
    connect(_camera, &QCamera::activeChanged, answer, [answer](bool active) {
        if (active) answer->settle(std::nullopt, {});
    });
    connect(_camera, &QCamera::errorOccurred, answer,
            [answer](QCamera::Error, const QString &text) { answer->settle(text, {}); });
    _camera->start();
    auto settled = qCoro(answer, &CameraAnswer::settled);
    co_await settled;
    const std::optional<QString> error = answer->error;
    answer->deleteLater();
    if (!self) co_return count;
    if (error) {
        // A camera that failed or timed out is let go before throwing, so it isn't left half
        // started.
        self->_drop();
        throw AppException(*error);
    }
    co_return count;
}

QCoro::Task<QString> QtCameraFrameSource::takePicture() {
    QPointer<QtCameraFrameSource> self(this);
    if (!_capture || !_camera) throw AppException(u"no camera"_s);
    QDir().mkpath(AppPaths::tempDir());
    // The counter keeps names apart within one millisecond: at time 5000, qrscan_5000_1.jpg and
    // then qrscan_5000_2.jpg.
    const QString path = AppPaths::tempDir() + u"/qrscan_%1_%2.jpg"_s.arg(AppClock::nowMs()).arg(++_pictureCount);
    auto *answer = new CameraAnswer(kPictureMs);
    connect(_capture, &QImageCapture::imageSaved, answer,
            [answer](int, const QString &fileName) { answer->settle(std::nullopt, fileName); });
    connect(_capture, &QImageCapture::errorOccurred, answer,
            [answer](int, QImageCapture::Error, const QString &text) { answer->settle(text, {}); });
    const int id = _capture->captureToFile(path);
    if (id < 0) answer->settle(_capture->errorString(), {});
    auto settled = qCoro(answer, &CameraAnswer::settled);
    co_await settled;
    // From here on only locals and the parentless answer are used, so this stays valid even if the
    // source was destroyed during the wait.
    const std::optional<QString> error = answer->error;
    const QString saved = answer->value.isEmpty() ? path : answer->value;
    answer->deleteLater();
    if (error) {
        // A late write still lands in the temporary folder; it is not ours to keep.
        if (QFile::exists(path)) QFile::remove(path);
        throw AppException(*error);
    }
    co_return saved;
}

QCoro::Task<> QtCameraFrameSource::release() {
    _drop();
    co_return;
}

CameraPreview::CameraPreview(QWidget *parent) : QWidget(parent) {
    // Qt no longer clears the background, so paintEvent must fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CameraPreview::attach(QVideoSink *sink) {
    if (_sink) disconnect(_sink, nullptr, this, nullptr);
    _sink = sink;
    _frame = QImage();
    if (sink) connect(sink, &QVideoSink::videoFrameChanged, this, &CameraPreview::_onFrame);
    update();
}

void CameraPreview::_onFrame(const QVideoFrame &frame) {
    // Converting a frame to an image is costly, so hidden previews skip it.
    if (!isVisible()) return;
    _frame = frame.toImage();
    update();
}

void CameraPreview::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x22, 0x22, 0x22));
    if (_frame.isNull()) return;
    // Cover a 16:9 box of the widget's size, cut to the widget.
    const QSizeF box = QSizeF(1280, 720).scaled(size(), Qt::KeepAspectRatioByExpanding);
    // In a 400x400 widget the box is about 711x400; a 640x480 frame then grows to 711x533 and is
    // centred at about (-156, -67), the overhang being clipped.
    const QSizeF picture = QSizeF(_frame.size()).scaled(box, Qt::KeepAspectRatioByExpanding);
    const QRectF target(QPointF((width() - picture.width()) / 2, (height() - picture.height()) / 2), picture);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, _frame);
}

namespace {

class QtCameraModule : public QrCameraModule {
public:
    std::unique_ptr<QrFrameSource> makeSource() override { return std::make_unique<QtCameraFrameSource>(); }
    QWidget *makePreview(QWidget *parent) override { return new CameraPreview(parent); }
    void showPicture(QWidget *preview, QrFrameSource *source) override {
        auto *box = qobject_cast<CameraPreview *>(preview);
        auto *camera = dynamic_cast<QtCameraFrameSource *>(source);
        if (box && camera) box->attach(camera->sink());
    }
};

}  // namespace

extern "C" Q_DECL_EXPORT QrCameraModule *ravo_qr_camera_module() {
    // Shared by all callers and owned by the library, so callers must not delete it.
    static QtCameraModule module;
    return &module;
}

#include "qt_camera_frame_source.moc"
