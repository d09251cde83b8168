#include "models/tesla_clip_name.h"

#include "core/l10n.h"

#include <QDate>
#include <QMutex>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// The patterns end in \z, not $: a PCRE "$" also matches before a final
// newline, and a name ending in "\n" must not pass for a clip name.
const QRegularExpression &liDvrPattern() {
    static const QRegularExpression re(uR"(^([A-Z]{3})_(\d{8})_(\d{6})_([A-Z])\.\w+\z)"_s);
    return re;
}

const QRegularExpression &leapPattern() {
    static const QRegularExpression re(uR"(^(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})Z)"_s);
    return re;
}

const QRegularExpression &dashcamPattern() {
    static const QRegularExpression re(uR"(^(\d{8})-(\d{6})[-_][^-_]+-(\d+)\.\w+\z)"_s);
    return re;
}

const QRegularExpression &channelPattern() {
    static const QRegularExpression re(uR"(^CH\d+_(\d{8})(\d{6})[A-Za-z]?\d*\.\w+\z)"_s);
    return re;
}

const QRegularExpression &durationPattern() {
    static const QRegularExpression re(uR"(_(\d{2,5})\.h26[45]\z)"_s, QRegularExpression::CaseInsensitiveOption);
    return re;
}

struct LiLetter {
    QChar letter;
    QStringView camera;
};

// No letter stands for right_pillar: the Li recorder has no such camera.
constexpr std::array<LiLetter, 5> kLiLetters{{
    {u'F', u"front"},
    {u'B', u"back"},
    {u'S', u"left_pillar"},
    {u'L', u"left_repeater"},
    {u'R', u"right_repeater"},
}};

constexpr std::array<QStringView, 6> kCameraOrder{
    u"front", u"left_pillar", u"right_pillar", u"back", u"left_repeater", u"right_repeater",
};

std::optional<QStringView> cameraOfLetter(QChar letter) {
    for (const LiLetter &l : kLiLetters)
        if (l.letter == letter) return l.camera;
    return std::nullopt;
}

// The value of a run of ASCII digits; -1 when it is empty or holds anything
// else (a sign, a blank, a non-ASCII digit).
int decimal(QStringView digits) {
    if (digits.isEmpty()) return -1;
    int value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// The local date-time of the six fields, carrying any field beyond its range
// into the next larger unit the way calendar arithmetic does (month 13 is
// January of the next year, day 0 the last day of the month before, hour 24
// the next day). Every caller passes at most four-digit years and two-digit
// other fields, so nothing here can overflow.
std::optional<QDateTime> carriedLocalDateTime(int year, int month, int day, int hour, int minute, int second) {
    // Qt's calendar has no year 0: astronomical year 0 is Qt's year -1 (1 BC).
    QDate date(year > 0 ? year : year - 1, 1, 1);
    date = date.addMonths(month - 1).addDays(day - 1);
    const int seconds = hour * 3600 + minute * 60 + second;
    date = date.addDays(seconds / 86400);
    const QTime time = QTime::fromMSecsSinceStartOfDay(seconds % 86400 * 1000);
    const QDateTime result(date, time, Qt::LocalTime);
    if (result.isValid()) return result;
    // A wall time that the local clock skipped when it went forward; a
    // recorder clock that does not follow daylight saving can write such
    // names. Read it with the offset in force before the skip, which lands as
    // far after the skip as the name is into it, instead of losing the clip.
    const QDateTime dayBefore(date.addDays(-1), time, Qt::LocalTime);
    if (!dayBefore.isValid()) return std::nullopt;
    const QDateTime asUtc(date, time, Qt::UTC);
    if (!asUtc.isValid()) return std::nullopt;
    const QDateTime shifted = QDateTime::fromMSecsSinceEpoch(
        asUtc.toMSecsSinceEpoch() - qint64(dayBefore.offsetFromUtc()) * 1000, Qt::LocalTime);
    if (!shifted.isValid()) return std::nullopt;
    return shifted;
}

bool inClockRange(int month, int day, int hour, int minute, int second) {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0
           && minute <= 59 && second >= 0 && second <= 59;
}

std::optional<TeslaClipName> parseLiDvr(const QRegularExpressionMatch &m) {
    const QStringView date = m.capturedView(2);
    const QStringView time = m.capturedView(3);
    const QString letter = m.captured(4);
    const std::optional<QStringView> camera = cameraOfLetter(letter.at(0));
    if (!camera) return std::nullopt;

    const int month = decimal(date.mid(4, 2));
    const int day = decimal(date.mid(6, 2));
    const int hour = decimal(time.mid(0, 2));
    const int minute = decimal(time.mid(2, 2));
    const int second = decimal(time.mid(4, 2));
    if (!inClockRange(month, day, hour, minute, second)) return std::nullopt;
    const std::optional<QDateTime> moment =
        carriedLocalDateTime(decimal(date.mid(0, 4)), month, day, hour, minute, second);
    if (!moment) return std::nullopt;

    TeslaClipName clip;
    clip.baseKey = m.captured(1) + u'_' + m.captured(2) + u'_' + m.captured(3);
    clip.camera = camera->toString();
    clip.time = *moment;
    clip.liLetter = letter;
    return clip;
}

std::optional<TeslaClipName> parseTesla(const QString &name) {
    if (name.size() < 25) return std::nullopt;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QStringView stem = dot > 0 ? QStringView(name).left(dot) : QStringView(name);
    if (stem.size() < 21) return std::nullopt;

    for (qsizetype i : {4, 7, 13, 16, 19})
        if (stem[i] != u'-') return std::nullopt;
    if (stem[10] != u'_') return std::nullopt;

    const int year = decimal(stem.mid(0, 4));
    const int month = decimal(stem.mid(5, 2));
    const int day = decimal(stem.mid(8, 2));
    const int hour = decimal(stem.mid(11, 2));
    const int minute = decimal(stem.mid(14, 2));
    const int second = decimal(stem.mid(17, 2));
    if (year < 0 || !inClockRange(month, day, hour, minute, second)) return std::nullopt;
    // The range check lets through a day the month does not have (30
    // February); it carries into the next month rather than losing the clip.
    const std::optional<QDateTime> moment = carriedLocalDateTime(year, month, day, hour, minute, second);
    if (!moment) return std::nullopt;

    TeslaClipName clip;
    clip.baseKey = stem.left(19).toString();
    clip.camera = stem.mid(20).toString().toLower();
    clip.time = *moment;
    return clip;
}

QString lastPathSegment(const QString &path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

// Year, month and day from an eight-digit run; hour, minute and second from a
// six-digit run. The patterns guarantee the lengths and the digits.
std::optional<QDateTime> fromDigitRuns(QStringView date, QStringView time) {
    return carriedLocalDateTime(decimal(date.mid(0, 4)), decimal(date.mid(4, 2)), decimal(date.mid(6, 2)),
                                decimal(time.mid(0, 2)), decimal(time.mid(2, 2)), decimal(time.mid(4, 2)));
}

}  // namespace

std::optional<TeslaClipName> TeslaClipName::tryParse(const QString &name) {
    const QRegularExpressionMatch li = liDvrPattern().match(name);
    if (li.hasMatch()) return parseLiDvr(li);
    return parseTesla(name);
}

int TeslaClipName::cameraOrder() const {
    for (std::size_t i = 0; i < kCameraOrder.size(); ++i)
        if (kCameraOrder[i] == camera) return int(i);
    return kOtherCameraOrder;
}

QString TeslaClipName::cameraLabel() const {
    if (liLetter) return liLetterLabels().value(*liLetter, *liLetter);
    return teslaCameraLabels().value(camera, camera);
}

namespace {

// Both label tables, translated into one language.
struct CameraLabelTables {
    AppLanguage language = AppLanguage::zhHans;
    QHash<QString, QString> tesla;
    QHash<QString, QString> li;
};

CameraLabelTables translatedLabels(AppLanguage language) {
    const auto in = [language](const QString &text) { return L10n::lookup(text, language); };
    CameraLabelTables tables;
    tables.language = language;
    tables.tesla = {
        {u"front"_s, in(trMark(u"前"_s))},
        {u"back"_s, in(trMark(u"后"_s))},
        {u"left_pillar"_s, in(trMark(u"左前"_s))},
        {u"right_pillar"_s, in(trMark(u"右前"_s))},
        {u"left_repeater"_s, in(trMark(u"左后"_s))},
        {u"right_repeater"_s, in(trMark(u"右后"_s))},
    };
    tables.li = {
        {u"F"_s, in(trMark(u"主视角"_s))},
        {u"S"_s, in(trMark(u"前"_s))},
        {u"B"_s, in(trMark(u"后"_s))},
        {u"L"_s, in(trMark(u"左"_s))},
        {u"R"_s, in(trMark(u"右"_s))},
    };
    return tables;
}

// The tables are made again at their first use after a change of language,
// not by a listener of the change: the screens rebuild on that same
// announcement, and one that hears of it before such a listener would still
// read the old words.
CameraLabelTables currentLabels() {
    static QMutex mutex;
    static std::optional<CameraLabelTables> tables;
    const AppLanguage language = L10n::current();
    QMutexLocker lock(&mutex);
    if (!tables || tables->language != language) tables = translatedLabels(language);
    return *tables;
}

}  // namespace

QHash<QString, QString> teslaCameraLabels() { return currentLabels().tesla; }

QHash<QString, QString> liLetterLabels() { return currentLabels().li; }

std::optional<QString> liLabelForSuffix(const QString &camera) {
    for (const LiLetter &l : kLiLetters)
        if (l.camera == camera) return liLetterLabels().value(QString(l.letter));
    return std::nullopt;
}

std::optional<QDateTime> parseCaptureTimeFromFileName(const QString &path) {
    const QString segment = lastPathSegment(path);
    if (segment.isEmpty()) return std::nullopt;

    if (const QRegularExpressionMatch m = leapPattern().match(segment); m.hasMatch()) {
        return carriedLocalDateTime(decimal(m.capturedView(1)), decimal(m.capturedView(2)),
                                    decimal(m.capturedView(3)), decimal(m.capturedView(4)),
                                    decimal(m.capturedView(5)), decimal(m.capturedView(6)));
    }
    if (const QRegularExpressionMatch m = dashcamPattern().match(segment); m.hasMatch())
        return fromDigitRuns(m.capturedView(1), m.capturedView(2));
    if (const QRegularExpressionMatch m = channelPattern().match(segment); m.hasMatch())
        return fromDigitRuns(m.capturedView(1), m.capturedView(2));
    if (const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(segment)) return clip->time;
    return std::nullopt;
}

bool isLiDvrFileName(const QString &path) {
    const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(lastPathSegment(path));
    return clip && clip->liLetter;
}

bool isLeapDvrFileName(const QString &path) { return leapPattern().match(lastPathSegment(path)).hasMatch(); }

std::optional<std::chrono::seconds> durationFromFileName(const QString &path) {
    const QRegularExpressionMatch m = durationPattern().match(lastPathSegment(path));
    if (!m.hasMatch()) return std::nullopt;
    const int seconds = decimal(m.capturedView(1));
    if (seconds <= 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}
