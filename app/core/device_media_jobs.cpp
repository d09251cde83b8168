/*
 * Empties the cloud-save records and request counts between tests.
 */
#include "core/device_storage_api.h"

#include "core/app_log.h"

using namespace Qt::Literals::StringLiterals;

void DeviceStorageApi::_resetMediaJobsForTests() {
    _cloudSaves.clear();
    _cloudSaveRequesting.clear();
}
