#pragma once

#include "devices/qr_camera_controller.h"

#include <QString>

#include <memory>

class QWidget;

// The computer's cameras for the QR scanner, from a library of their own
// (libqr_camera beside the app library): Qt Multimedia and the dozen audio
// libraries it brings are loaded when a scanner first opens, not with the
// app library on the way to the first frame.
class QrCameraModule {
public:
    virtual ~QrCameraModule() = default;
    // A source of the computer's cameras.
    virtual std::unique_ptr<QrFrameSource> makeSource() = 0;
    // An empty box that shows the live picture of a source it is given.
    virtual QWidget *makePreview(QWidget *parent) = 0;
    // `preview` and `source` made by this module; `source` has a camera open.
    virtual void showPicture(QWidget *preview, QrFrameSource *source) = 0;

    // Loaded on the first call, from the app library's folder; null when it
    // cannot be (the reason is logged once and kept in `loadError`).
    static QrCameraModule *instance();
    static QString loadError();
};

// What the camera library exports: `QrCameraModule *ravo_qr_camera_module()`.
inline constexpr const char *kQrCameraModuleEntry = "ravo_qr_camera_module";
using QrCameraModuleEntry = QrCameraModule *(*)();
