/*
 * Binds the hub's session lookup, file naming, commit and outcome report into the table of hooks
 * that a peer-to-peer download calls back through.
 */
#include "hub/p2p_downloads.h"

#include "hub/device_cloud_calls.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Adapts the five-argument commit to the four-argument hook by fixing the last one.
void commitP2p(const QString &file, const QByteArray &bytes, const DeviceMediaAsset &asset, const QString &uid) {
    DeviceStorageApi::_commitDownloadBytes(file, bytes, asset, uid, u"p2p"_s);
}

}  // namespace

P2pDownloadHooks DeviceStorageApi::p2pDownloadHooks() {
    P2pDownloadHooks hooks;
    hooks.mqttSessionFor = &DeviceStorageApi::mqttSessionFor;
    hooks.localFileForName = &DeviceStorageApi::localDownloadWriteFileForName;
    hooks.commit = &commitP2p;
    hooks.report = &DeviceStorageApi::reportP2p;
    return hooks;
}
