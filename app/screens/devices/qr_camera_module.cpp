#include "screens/devices/qr_camera_module.h"

#include "core/app_log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

struct Loading {
    QrCameraModule *module = nullptr;
    QString error;
};

// The folder the app library was loaded from: the program's data/ folder,
// or the build's for the tests, which link the library directly.
QString appLibraryFolder() {
#if !defined(_WIN32)
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&appLibraryFolder), &info) != 0 && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
    return QCoreApplication::applicationDirPath() + u"/data"_s;
}

const Loading &loading() {
    static const Loading result = [] {
        Loading out;
        // Never unloaded (a QLibrary unloads only when asked): the module's
        // objects live as long as the scanners that use them.
        static QLibrary library(appLibraryFolder() + u"/qr_camera"_s);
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
