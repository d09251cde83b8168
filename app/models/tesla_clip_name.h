#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

// A recording's file name as written by a recorder that stores one file per
// camera and moment. Two makes do this:
//   Tesla   "2024-03-05_14-07-09-left_repeater.mp4": the moment, "-", the
//           camera word (any word; lower-cased);
//   Li DVR  "LIA_20240305_140709_S.mp4": three capitals, date, time and one
//           capital letter for the camera.
// The files of one moment share `baseKey`, which is how a device's file list
// is folded into recordings (MediaClipGroup).
struct TeslaClipName {
    // Camera order of any camera word not listed below.
    static constexpr int kOtherCameraOrder = 6;

    // Tesla: "YYYY-MM-DD_HH-MM-SS"; Li DVR: "LIA_20240305_140709".
    QString baseKey;
    // "front", "back", "left_pillar", "right_pillar", "left_repeater",
    // "right_repeater", or for Tesla names any other word in lower case.
    QString camera;
    // The moment of the recording, local time.
    QDateTime time;
    // The camera letter of a Li DVR name; none for a Tesla name.
    std::optional<QString> liLetter;

    // None when `name` (a file name without folders) is neither form, or a
    // field is out of range. A name that has the Li DVR shape is only read
    // as Li DVR: a bad camera letter gives none, not a Tesla reading.
    static std::optional<TeslaClipName> tryParse(const QString &name);

    // Where the camera goes when the files of one moment are listed: front 0,
    // left_pillar 1, right_pillar 2, back 3, left_repeater 4,
    // right_repeater 5, anything else kOtherCameraOrder.
    int cameraOrder() const;
    // The label shown for the camera: by letter for Li DVR names, by camera
    // word for Tesla names; the letter or word itself when it has no label.
    QString cameraLabel() const;

    friend bool operator==(const TeslaClipName &, const TeslaClipName &) = default;
};

// Camera word to label, and Li DVR letter to label, in the current language.
QHash<QString, QString> teslaCameraLabels();
QHash<QString, QString> liLetterLabels();

// The label of the Li DVR letter that stands for `camera` ("left_pillar" is
// "S"); none when no letter stands for it ("right_pillar").
std::optional<QString> liLabelForSuffix(const QString &camera);

// The functions below take a path or a bare name and look only at its last
// segment: the text after the last "/" or "\", whichever comes later.

// The recording time (local) that the name carries, in any of five schemes
// tried in this order: Leap ("2024-03-05_140709Z..."), dashcam
// ("20240305-140709_X-12.mp4"), channel ("CH1_20240305140709.mp4"), then
// Tesla or Li DVR. Leap, dashcam and channel fields are not range-checked:
// month 13 is January of the next year, as calendar arithmetic carries.
// The Leap "Z" does not mean UTC; the recorder writes its local time.
std::optional<QDateTime> parseCaptureTimeFromFileName(const QString &path);

// The name is a Li DVR clip name (one that TeslaClipName reads, with a letter).
bool isLiDvrFileName(const QString &path);
// The name starts with a Leap timestamp.
bool isLeapDvrFileName(const QString &path);

// The clip length that Leap recorders put before the extension:
// "..._60.h264" is 60 s. Two to five digits, above 0, ".h264"/".h265" in
// any case; none otherwise.
std::optional<std::chrono::seconds> durationFromFileName(const QString &path);
