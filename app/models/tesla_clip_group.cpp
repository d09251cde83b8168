/*
 * Decides how the cameras of one recording are arranged on the screen and when it was made. The
 * stamp's form separates Li recordings from Tesla ones, `cameras` selects between the repeater and
 * pillar arrangements, and `files` settles which of them playback can start with. The fixed
 * layouts are built once, at first use, and handed out by reference.
 */
#include "models/tesla_clip_group.h"

#include "core/l10n.h"

#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace {

// Groups 1 to 6 run from year to second, as in teslaStamp, so time() can read either match with
// the same indexes.
const QRegularExpression &liStamp() {
    static const QRegularExpression pattern(u"^[A-Z]{3}_(\\d{4})(\\d{2})(\\d{2})_(\\d{2})(\\d{2})(\\d{2})$"_s);
    return pattern;
}

const QRegularExpression &teslaStamp() {
    static const QRegularExpression pattern(u"^(\\d{4})-(\\d{2})-(\\d{2})_(\\d{2})-(\\d{2})-(\\d{2})$"_s);
    return pattern;
}

TeslaClipLayout trio(const QString &label, TeslaCamera main, TeslaCamera left, TeslaCamera right, bool mainOnTop) {
    TeslaClipLayout layout;
    layout.label = label;
    layout.main = main;
    layout.left = left;
    layout.right = right;
    layout.mainOnTop = mainOnTop;
    return layout;
}

}  // namespace

QString teslaCameraSuffix(TeslaCamera camera) {
    switch (camera) {
    case TeslaCamera::front: return u"front"_s;
    case TeslaCamera::back: return u"back"_s;
    case TeslaCamera::leftRepeater: return u"left_repeater"_s;
    case TeslaCamera::rightRepeater: return u"right_repeater"_s;
    case TeslaCamera::leftPillar: return u"left_pillar"_s;
    case TeslaCamera::rightPillar: return u"right_pillar"_s;
    }
    return {};
}

// Searches by way of teslaCameraSuffix, so the words are spelled in one place; case counts, and
// "Front" finds nothing.
std::optional<TeslaCamera> teslaCameraForSuffix(const QString &suffix) {
    for (const TeslaCamera camera : kTeslaCameras)
        if (teslaCameraSuffix(camera) == suffix) return camera;
    return std::nullopt;
}

QString teslaCameraLabel(TeslaCamera camera) {
    switch (camera) {
    case TeslaCamera::front: return tr(u"前"_s);
    case TeslaCamera::back: return tr(u"后"_s);
    case TeslaCamera::leftRepeater: return tr(u"左后"_s);
    case TeslaCamera::rightRepeater: return tr(u"右后"_s);
    case TeslaCamera::leftPillar: return tr(u"左前"_s);
    case TeslaCamera::rightPillar: return tr(u"右前"_s);
    }
    return {};
}

// An explicit list wins over the three slots. Otherwise three equal slots mean one camera, which
// must be listed once rather than three times.
QList<TeslaCamera> TeslaClipLayout::cameras() const {
    if (cameraList) return *cameraList;
    if (main == left && main == right) return {main};
    return {main, left, right};
}

bool TeslaClipLayout::oneOnScreen() const {
    if (cameraList) return cameraList->size() == 1;
    return main == left && main == right;
}

const TeslaClipLayout &TeslaClipLayout::frontRepeaters() {
    static const TeslaClipLayout layout =
        trio(u"前视"_s, TeslaCamera::front, TeslaCamera::leftRepeater, TeslaCamera::rightRepeater, true);
    return layout;
}

const TeslaClipLayout &TeslaClipLayout::frontPillars() {
    static const TeslaClipLayout layout =
        trio(u"前视"_s, TeslaCamera::front, TeslaCamera::leftPillar, TeslaCamera::rightPillar, true);
    return layout;
}

const TeslaClipLayout &TeslaClipLayout::rear() {
    static const TeslaClipLayout layout =
        trio(u"后视"_s, TeslaCamera::back, TeslaCamera::leftPillar, TeslaCamera::rightPillar, false);
    return layout;
}

const TeslaClipLayout &TeslaClipLayout::liMain() {
    static const TeslaClipLayout layout = [] {
        TeslaClipLayout made = trio(u"主视角"_s, TeslaCamera::front, TeslaCamera::front, TeslaCamera::front, true);
        made.cameraList = QList<TeslaCamera>{TeslaCamera::front};
        return made;
    }();
    return layout;
}

// Four cameras do not fit into main, left and right: the right repeater stands only in cameraList,
// so read this layout through cameras().
const TeslaClipLayout &TeslaClipLayout::liAll() {
    static const TeslaClipLayout layout = [] {
        TeslaClipLayout made =
            trio(u"全视角"_s, TeslaCamera::leftPillar, TeslaCamera::back, TeslaCamera::leftRepeater, true);
        made.cameraList = QList<TeslaCamera>{TeslaCamera::leftPillar, TeslaCamera::back, TeslaCamera::leftRepeater,
                                             TeslaCamera::rightRepeater};
        return made;
    }();
    return layout;
}

// Filling all three slots with one camera is what makes cameras() return one entry and
// oneOnScreen() true.
TeslaClipLayout TeslaClipLayout::single(TeslaCamera camera) { return trio(u"单路"_s, camera, camera, camera, true); }

bool TeslaClipGroup::hasFile(TeslaCamera camera) const { return fileFor(camera).has_value(); }

// If a position occurs twice, the file inserted first is returned.
std::optional<QString> TeslaClipGroup::fileFor(TeslaCamera camera) const {
    for (const auto &[position, path] : files)
        if (position == camera) return path;
    return std::nullopt;
}

bool TeslaClipGroup::isLi() const { return liStamp().match(stamp).hasMatch(); }

std::optional<QDateTime> TeslaClipGroup::time() const {
    QRegularExpressionMatch match = teslaStamp().match(stamp);
    if (!match.hasMatch()) match = liStamp().match(stamp);
    if (!match.hasMatch()) return std::nullopt;
    const auto field = [&](int i) { return match.captured(i).toInt(); };
    // Calendar arithmetic from the first of the month, so 30 February is
    // 1 March.
    const QDate month(field(1), 1, 1);
    // Year 0000 matches the pattern but does not exist in QDate, so it ends here.
    if (!month.isValid()) return std::nullopt;
    // Month 13 of 2024 adds 12 months to 1 January and gives January 2025; day 00 steps back to
    // the last day of the month before.
    const QDate day = month.addMonths(field(2) - 1).addDays(field(3) - 1);
    QDateTime at(day, QTime(0, 0), Qt::LocalTime);
    return at.addSecs(qint64(field(4)) * 3600 + qint64(field(5)) * 60 + field(6));
}

// True when the recording has a pillar camera but neither repeater; an empty set gives false. It
// asks `cameras`, not `files`, so a file that was not downloaded does not change the answer.
bool TeslaClipGroup::noPillar() const {
    return !cameras.contains(TeslaCamera::leftRepeater) && !cameras.contains(TeslaCamera::rightRepeater) &&
           (cameras.contains(TeslaCamera::leftPillar) || cameras.contains(TeslaCamera::rightPillar));
}

const TeslaClipLayout &TeslaClipGroup::frontLayout() const {
    return noPillar() ? TeslaClipLayout::frontPillars() : TeslaClipLayout::frontRepeaters();
}

QList<TeslaClipLayout> TeslaClipGroup::candidateLayouts() const {
    if (isLi()) return {TeslaClipLayout::liAll(), TeslaClipLayout::liMain()};
    if (noPillar()) return {TeslaClipLayout::frontPillars(), TeslaClipLayout::rear()};
    return {TeslaClipLayout::frontRepeaters(), TeslaClipLayout::rear()};
}

// The first candidate containing the camera wins, so the order of candidateLayouts() matters: a Li
// group's front camera gets liMain because liAll lacks it, and its right pillar gets none.
std::optional<TeslaClipLayout> TeslaClipGroup::groupLayoutFor(TeslaCamera camera) const {
    for (const TeslaClipLayout &layout : candidateLayouts())
        if (layout.cameras().contains(camera)) return layout;
    return std::nullopt;
}

TeslaClipLayout TeslaClipGroup::playbackLayout() const {
    const bool front = hasFile(TeslaCamera::front);
    if (isLi()) return front ? TeslaClipLayout::liMain() : TeslaClipLayout::liAll();
    if (noPillar()) return front ? TeslaClipLayout::frontPillars() : TeslaClipLayout::rear();
    if (front) return TeslaClipLayout::frontRepeaters();
    if (hasFile(TeslaCamera::back)) return TeslaClipLayout::rear();
    // Neither front nor back was downloaded, so the first file present is played alone, for
    // example just the left repeater. With no files at all, the usual front layout is the
    // fallback.
    if (!files.isEmpty()) return TeslaClipLayout::single(files.first().first);
    return TeslaClipLayout::frontRepeaters();
}
