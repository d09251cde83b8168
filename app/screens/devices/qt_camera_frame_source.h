#pragma once

#include "devices/qr_camera_controller.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QCamera;
class QImageCapture;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

// The computer's cameras through Qt Multimedia: the "high" picture size,
// no audio; still pictures go to the temporary folder. Built into the camera
// library (`QrCameraModule`), never into the app library. Nothing of Qt
// Multimedia exists before the first `open`, so its backend is loaded only
// when a camera is opened.
class QtCameraFrameSource : public QObject, public QrFrameSource {
    Q_OBJECT
public:
    explicit QtCameraFrameSource(QObject *parent = nullptr);
    ~QtCameraFrameSource() override;

    QCoro::Task<int> open(int index) override;
    QCoro::Task<QString> takePicture() override;
    QCoro::Task<> release() override;

    // The live picture of the open camera, for the preview.
    QVideoSink *sink();

private:
    void _drop();
    QPointer<QMediaCaptureSession> _session;
    QPointer<QCamera> _camera;
    QPointer<QImageCapture> _capture;
    QPointer<QVideoSink> _sink;
    int _pictureCount = 0;
};

// The camera's live picture, scaled to cover a 16:9 box and clipped; an empty
// box without a camera.
class CameraPreview : public QWidget {
    Q_OBJECT
public:
    explicit CameraPreview(QWidget *parent = nullptr);
    void attach(QVideoSink *sink);
    bool hasPicture() const { return !_frame.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _onFrame(const QVideoFrame &frame);
    QImage _frame;
    QPointer<QVideoSink> _sink;
};
