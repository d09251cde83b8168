#include "screens/devices/qr_camera_module.h"

#include "core/app_log.h"
#include "core/app_paths.h"

#include <QLibrary>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Loading {
    QrCameraModule *module = nullptr;
    QString error;
};

const Loading &loading() {
    static const Loading result = [] {
        Loading out;
        // Never unloaded (a QLibrary unloads only when asked): the module's
        // objects live as long as the scanners that use them.
        static QLibrary library(AppPaths::moduleDir() + u"/qr_camera"_s);
        auto entry = reinterpret_cast<QrCameraModuleEntry>(library.resolve(kQrCameraModuleEntry));
        if (entry) out.module = entry();
        if (!out.module) {
            out.error = library.errorString();
            appPrint(u"[QRSCAN] 摄像头模块加载失败: "_s + out.error);
        }
        return out;
    }();
    return result;
}

}  // namespace

QrCameraModule *QrCameraModule::instance() { return loading().module; }

QString QrCameraModule::loadError() { return loading().error; }
