/*
 * Ends a live view by clearing the active monitor and then running the registered peer-to-peer
 * stop, if there is one; without one it only logs.
 */
#include "core/device_storage_api.h"

#include "core/app_log.h"

using namespace Qt::Literals::StringLiterals;

QCoro::Task<> DeviceStorageApi::stopMonitor(QString uid) {
    clearActiveMonitor(uid);
    if (p2pMonitorStop) {
        // Taken out before it runs, so overlapping stops run it once.
        const MonitorStopRoutine stop = std::exchange(p2pMonitorStop, nullptr);
        appPrint(u"[MONITOR] stop p2p live uid=%1"_s.arg(uid));
        try {
            // The local copy keeps the callable alive while its coroutine is suspended. A
            // std::exception from it is logged, so the caller's await still completes normally.
            co_await stop();
        } catch (const std::exception &e) {
            appPrint(u"[MONITOR] p2p stop error %1"_s.arg(QString::fromUtf8(e.what())));
        }
        co_return;
    }
    appPrint(u"[MONITOR] stop uid=%1: no cloud live push to end"_s.arg(uid));
}

void DeviceStorageApi::_resetMonitorJobsForTests() { _monitorStartGen = 0; }
