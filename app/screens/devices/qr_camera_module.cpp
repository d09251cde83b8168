#include "screens/devices/qr_camera_module.h"

#include "core/app_log.h"
#include "core/app_module.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct Loading {
    QrCameraModule *module = nullptr;
    QString error;
};

const Loading &loading() {
    static const Loading result = [] {
        Loading out;
        // The module's objects live as long as the scanners that use them;
        // the library stays loaded.
        auto entry = reinterpret_cast<QrCameraModuleEntry>(appModuleEntry(u"qr_camera"_s, kQrCameraModuleEntry, &out.error));
        if (entry) out.module = entry();
        if (!out.module) appPrint(u"[QRSCAN] 摄像头模块加载失败: "_s + out.error);
        return out;
    }();
    return result;
}

}  // namespace

QrCameraModule *QrCameraModule::instance() { return loading().module; }

QString QrCameraModule::loadError() { return loading().error; }
