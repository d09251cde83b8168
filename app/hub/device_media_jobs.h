/*
 * Declares the calls that ask the cloud for its copy of a device file and look up, cancel or
 * delete such jobs, along with a process-wide table of jobs that save a file to the user's cloud
 * space. trackCloudSave enters a job and starts _pollCloudSave, which removes the record when the
 * job ends, disappears or takes too long. cloudSaveBusy looks at these records and at requests
 * opened with beginCloudSaveRequest; every begin needs its endCloudSaveRequest, or the device
 * stays busy.
 */
#pragma once

#include "models/device_media_asset.h"
#include "models/device_storage_source.h"
#include "models/media_filelist.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <optional>

namespace DeviceStorageApi {

// ---- cloud media jobs and cloud-save tracking ---------------------------

QCoro::Task<DeviceMediaAsset> requestMediaCache(QString uid, DeviceStorageSource source,
                                                DeviceStorageEntry entry,
                                                std::optional<QString> purpose = std::nullopt);
QCoro::Task<std::optional<DeviceMediaAsset>> fetchMediaStatus(QString uid, DeviceStorageSource source,
                                                              QString path);
QCoro::Task<std::optional<DeviceMediaAsset>> fetchMediaById(QString uid, QString jobId);
QCoro::Task<QList<DeviceMediaAsset>> listMediaJobs(QString uid);
QCoro::Task<DeviceMediaAsset> cancelMediaJob(QString uid, QString jobId);
QCoro::Task<> deleteMediaJob(QString uid, QString jobId);
QCoro::Task<> markMediaDownloaded(QString uid, QString jobId);

struct CloudSaveRecord {
    // Chosen by the caller and just compared for equality, in cloudSaveBusy.
    QString key;
    QString uid;  // trimmed, upper case
};
extern QHash<QString, CloudSaveRecord> _cloudSaves;  // job id -> record
extern QHash<QString, int> _cloudSaveRequesting;  // normalised uid -> count >= 1
extern qint64 cloudSavePollStepMs;
extern qint64 cloudSavePollMaxMs;
QString _normUid(const QString &uid);
bool noteCloudSave(const QString &uid, const QString &jobId, const QString &key);
void trackCloudSave(const QString &uid, const QString &jobId, const QString &key);
QCoro::Task<> _pollCloudSave(QString uid, QString jobId);
void endCloudSave(const QString &jobId);
void beginCloudSaveRequest(const QString &uid);
void endCloudSaveRequest(const QString &uid);
bool cloudSaveBusy(const QString &uid, const std::optional<QString> &exceptKey);
int cancelCloudSavesForLive(const QString &uid);

void _resetMediaJobsForTests();

}  // namespace DeviceStorageApi
