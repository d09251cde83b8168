#pragma once

#include "models/tesla_clip_attr.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

// The six camera positions of a car, in their fixed index order.
enum class TeslaCamera { front, back, leftRepeater, rightRepeater, leftPillar, rightPillar };

inline constexpr TeslaCamera kTeslaCameras[] = {TeslaCamera::front,        TeslaCamera::back,
                                                TeslaCamera::leftRepeater, TeslaCamera::rightRepeater,
                                                TeslaCamera::leftPillar,   TeslaCamera::rightPillar};

inline size_t qHash(TeslaCamera camera, size_t seed = 0) noexcept { return ::qHash(int(camera), seed); }

// The camera word of a recording's file name ("left_repeater"); also how log
// lines name a camera.
QString teslaCameraSuffix(TeslaCamera camera);
// The position whose file-name word is exactly `suffix`.
std::optional<TeslaCamera> teslaCameraForSuffix(const QString &suffix);
// The short label ("左后"), translated.
QString teslaCameraLabel(TeslaCamera camera);

// A named arrangement of cameras on the screen.
struct TeslaClipLayout {
    QString label;
    TeslaCamera main = TeslaCamera::front;
    TeslaCamera left = TeslaCamera::front;
    TeslaCamera right = TeslaCamera::front;
    std::optional<QList<TeslaCamera>> cameraList;
    bool mainOnTop = true;

    QList<TeslaCamera> cameras() const;
    bool oneOnScreen() const;

    // The fixed arrangements ("前视" exists twice: with repeaters, with pillars).
    static const TeslaClipLayout &frontRepeaters();
    static const TeslaClipLayout &frontPillars();
    static const TeslaClipLayout &rear();
    static const TeslaClipLayout &liMain();
    static const TeslaClipLayout &liAll();
    // "单路" of one camera.
    static TeslaClipLayout single(TeslaCamera camera);

    friend bool operator==(const TeslaClipLayout &, const TeslaClipLayout &) = default;
};

// One recording moment with the local files of its cameras: what grouped
// playback plays. Immutable once built.
struct TeslaClipGroup {
    // Every position for which the recording has a file whose name parses.
    QSet<TeslaCamera> cameras;
    // "YYYY-MM-DD_HH-MM-SS" (Tesla) or "AAA_YYYYMMDD_HHMMSS" (Li).
    QString stamp;
    // The positions whose downloaded file exists, in insertion order.
    QList<std::pair<TeslaCamera, QString>> files;

    bool hasFile(TeslaCamera camera) const;
    std::optional<QString> fileFor(TeslaCamera camera) const;

    bool isLi() const;
    // Local time of the stamp; values roll over as calendar arithmetic does.
    std::optional<QDateTime> time() const;
    bool noPillar() const;
    const TeslaClipLayout &frontLayout() const;
    // The arrangements this group can show, in order.
    QList<TeslaClipLayout> candidateLayouts() const;
    std::optional<TeslaClipLayout> groupLayoutFor(TeslaCamera camera) const;
    TeslaClipLayout playbackLayout() const;
};
