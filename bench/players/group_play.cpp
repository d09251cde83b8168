// A recording of all six cameras played on the grouped playback screen for a
// fixed time, as a user watches one: the screen plays the front cameras
// (front and the two repeaters) in step, a tap on the car cell every few
// seconds turns to the rear ones (back and the two pillars) and back, and
// when a recording ends the next one of the hour starts. So all six cameras
// play, three at a time, and their players are made and closed as the
// client makes and closes them. Meant for comparing what the process spends
// (processor time, peak memory) under one C allocator or another, and for
// what the UI loop waits on at each change.
//
//   scripts/virtual-display -s "-screen 0 1920x1080x24" ravo_bench_group_play [SECONDS=20] [--switch S=4]
//
// Prints, for each change (a turn, or the next recording), the largest gap
// between the 16 ms ticks of the UI loop from the change until a second
// after its set-up is ready (or the next change), and what the UI thread was
// doing in that gap: the longest events it handled, with the UI thread's
// time on a processor in each (on a busy machine the rest is waiting for a
// processor or a lock), inside the longest the widgets or objects that took
// most of it, and the libmpv calls it made.
// Then every libmpv call made on the UI thread with its count and time
// (waiting shows as well as working: each call is timed from its start to
// its return), those made on other threads, and the tick gaps of the whole
// run as in ravo_bench_four_players.
//
// The clips (1280x960, 25 fps, 10 s, as the car's cameras record, software
// decoding) are made by ffmpeg before the clock starts; its time is its own
// process's, not this one's.

#include "models/tesla_clip_group.h"
#include "playback/mpv_library.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/player/tesla_multi_cam_view_widget.h"

#include "support/media_tools.h"
#include "tick_gaps.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QFile>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// ---- libmpv's calls, as the library's table times them

struct Call {
    std::string label;  // "mpv_set_property_string(vo)"
    bool ui = false;
    qint64 startNs = 0;
    qint64 durationNs = 0;
};

std::mutex g_callsLock;
std::vector<Call> g_calls;

void noteCall(const MpvCallTime &call) {
    std::string label = call.function;
    if (call.what) label += std::string("(") + call.what + ")";
    const std::lock_guard lock(g_callsLock);
    g_calls.push_back({std::move(label), call.observerThread, call.startNs, call.durationNs});
}

// ---- what the UI thread handled: every event of the loop's own (not sent
// from inside another) of a millisecond or more, and inside it, the
// receivers that took most of it

struct Handled {
    qint64 startNs = 0;
    qint64 durationNs = 0;
    qint64 cpuNs = 0;  // of that, the UI thread's time on a processor
    std::string what;  // "Timer on QVariantAnimation"
    std::map<std::string, qint64> inside;  // "Paint on TeslaCarDirectionCell" -> ns
};

// The calling thread's processor time: what of a wait on a busy machine was
// work, and what was waiting for a processor or a lock.
qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Read before the event is handled: the handling may delete the receiver.
struct Receiver {
    const QMetaObject *type = nullptr;
    QEvent::Type event = QEvent::None;
    QPointer<QObject> alive;
};

std::string describe(const Receiver &receiver) {
    static const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char *type = types.valueToKey(receiver.event);
    std::string out = type ? type : std::to_string(int(receiver.event));
    out += " on ";
    out += receiver.type ? receiver.type->className() : "?";
    if (receiver.alive && !receiver.alive->objectName().isEmpty())
        out += "(" + receiver.alive->objectName().toStdString() + ")";
    return out;
}

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    std::vector<Handled> handled;
    bool recording = false;

    bool notify(QObject *receiver, QEvent *event) override {
        if (!recording) return QApplication::notify(receiver, event);
        const int depth = _depth++;
        Receiver who;
        if (depth <= 1) who = {receiver ? receiver->metaObject() : nullptr, event->type(), receiver};
        const qint64 cpuStart = depth == 0 ? threadCpuNs() : 0;
        const qint64 start = steadyNowNs();
        const bool result = QApplication::notify(receiver, event);
        const qint64 took = steadyNowNs() - start;
        --_depth;
        if (depth == 1 && took >= 200000) _inside[describe(who)] += took;
        if (depth == 0) {
            if (took >= 1000000)
                handled.push_back({start, took, threadCpuNs() - cpuStart, describe(who), std::move(_inside)});
            _inside.clear();
        }
        return result;
    }

private:
    int _depth = 0;
    std::map<std::string, qint64> _inside;
};

// ---- the changes

struct Change {
    qint64 startNs = 0;
    std::string kind;
    qint64 readyNs = -1;
    bool sawSetUp = false;
};

// One clip encoded once, linked under each camera's name of each recording:
// what is decoded is the same for every camera.
TeslaClipGroup groupOf(const QString &clip, const QString &stamp) {
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const TeslaCamera camera : kTeslaCameras) {
        const QString path = media::workDir() + u"/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s;
        if (!QFile::exists(path) && ::link(QFile::encodeName(clip).constData(), QFile::encodeName(path).constData()) != 0)
            QFile::copy(clip, path);
        group.cameras.insert(camera);
        group.files.append({camera, path});
    }
    return group;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

// The libmpv calls of the UI thread that began in [from, to), by label:
// "label n x, total ms (longest ms)", longest total first.
std::string uiCallsIn(const std::vector<Call> &calls, qint64 from, qint64 to, int most) {
    std::map<std::string, std::pair<int, std::pair<qint64, qint64>>> byLabel;
    for (const Call &call : calls) {
        if (!call.ui || call.startNs < from || call.startNs >= to) continue;
        auto &entry = byLabel[call.label];
        ++entry.first;
        entry.second.first += call.durationNs;
        entry.second.second = std::max(entry.second.second, call.durationNs);
    }
    std::vector<std::pair<std::string, std::pair<int, std::pair<qint64, qint64>>>> list(byLabel.begin(), byLabel.end());
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.second.second.first > b.second.second.first; });
    std::string out;
    for (int i = 0; i < int(list.size()) && i < most; ++i) {
        char line[256];
        std::snprintf(line, sizeof line, "%s%s %dx %.1f ms (longest %.1f)", out.empty() ? "" : ", ",
                      list[i].first.c_str(), list[i].second.first, ms(list[i].second.second.first),
                      ms(list[i].second.second.second));
        out += line;
    }
    return out.empty() ? "none" : out;
}

// What the UI thread handled during [from, to): the longest events, and
// inside the longest, what took most of it.
std::string handledIn(const std::vector<Handled> &handled, qint64 from, qint64 to) {
    std::vector<const Handled *> overlapping;
    for (const Handled &h : handled)
        if (h.startNs < to && h.startNs + h.durationNs > from) overlapping.push_back(&h);
    std::sort(overlapping.begin(), overlapping.end(),
              [](const Handled *a, const Handled *b) { return a->durationNs > b->durationNs; });
    std::string out;
    for (size_t i = 0; i < overlapping.size() && i < 3; ++i) {
        char line[512];
        std::snprintf(line, sizeof line, "%s%s %.1f ms (%.1f on a processor)", out.empty() ? "" : "; ",
                      overlapping[i]->what.c_str(), ms(overlapping[i]->durationNs), ms(overlapping[i]->cpuNs));
        out += line;
        if (i == 0 && !overlapping[i]->inside.empty()) {
            std::vector<std::pair<std::string, qint64>> inside(overlapping[i]->inside.begin(),
                                                               overlapping[i]->inside.end());
            std::sort(inside.begin(), inside.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
            out += " [inside:";
            for (size_t j = 0; j < inside.size() && j < 3; ++j) {
                std::snprintf(line, sizeof line, "%s %s %.1f ms", j ? "," : "", inside[j].first.c_str(),
                              ms(inside[j].second));
                out += line;
            }
            out += "]";
        }
    }
    return out.empty() ? "no event of 1 ms or more" : out;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 20, switchEvery = 4;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--switch" && i + 1 < argc) switchEvery = std::max(1, QByteArray(argv[++i]).toInt());
        else seconds = std::max(1, arg.toInt());
    }
    TimedApplication app(argc, argv);
    TempHome home;
    MpvLibrary::observeCalls(&noteCall);

    const QString clip = media::workDir() + u"/group_1280.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1280x960:rate=25"_s,
                      u"-frames:v"_s, u"250"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"veryfast"_s, u"-g"_s,
                      u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, clip});
    if (!made.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.constData());
        return 1;
    }
    // Two recordings of the hour, played in turn.
    const TeslaClipGroup recordings[] = {groupOf(clip, u"2026-12-14_10-00-00"_s),
                                         groupOf(clip, u"2026-12-14_10-01-00"_s)};

    MediaGroupPlaybackPage page;
    page.resize(1600, 1000);
    int played = 0, switches = 0;
    bool measuring = false;
    std::vector<Change> changes;
    std::function<void()> playNext = [&] {
        if (measuring) changes.push_back({steadyNowNs(), "next recording"});
        MediaGroupPlaybackPage::Config config;
        config.group = recordings[played % 2];
        config.title = u"Model 3"_s;
        // Queued: the view that ends is not deleted inside its own call.
        config.onFinished = [&] { QTimer::singleShot(0, &page, [&] { playNext(); }); };
        ++played;
        page.setConfig(std::move(config));
    };
    playNext();
    page.show();

    QTimer turn;
    turn.setInterval(switchEvery * 1000);
    QObject::connect(&turn, &QTimer::timeout, &page, [&] {
        if (!page.view()) return;
        const bool rear = page.view()->state()._isRear();
        changes.push_back({steadyNowNs(), rear ? "turn to the front trio" : "turn to the rear trio"});
        page.view()->tapCarCell();
        ++switches;
    });

    TickGaps gaps;
    // The set-up of the newest change is ready once the view has been seen
    // setting up after the change and then ready.
    gaps.onTick = [&](qint64 now) {
        if (changes.empty() || changes.back().readyNs >= 0 || !page.view()) return;
        Change &change = changes.back();
        const bool ready = page.view()->state()._ready;
        if (!ready) change.sawSetUp = true;
        else if (change.sawSetUp) change.readyNs = now;
    };
    // The first two seconds open the files; the measurement starts after.
    qint64 measuredFrom = 0;
    QTimer::singleShot(2000, [&] {
        {
            const std::lock_guard lock(g_callsLock);
            g_calls.clear();
        }
        app.recording = true;
        measuring = true;
        measuredFrom = steadyNowNs();
        gaps.start();
        turn.start();
    });
    QTimer::singleShot(2000 + seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const qint64 measuredTo = steadyNowNs();
    app.recording = false;
    MpvLibrary::observeCalls(nullptr);

    if (!gaps.finish()) return 1;
    std::vector<Call> calls;
    {
        const std::lock_guard lock(g_callsLock);
        calls = g_calls;
    }
    std::printf("six cameras, three at a time: %d s, %d turns between front and rear, %d recordings started, layout %s\n",
                seconds, switches, played, qPrintable(page.layout().label));

    // Each change: from its start to a second after its set-up is ready, or
    // to the next change.
    double worstChange = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change &change = changes[i];
        const qint64 next = i + 1 < changes.size() ? changes[i + 1].startNs : measuredTo;
        const qint64 end = change.readyNs >= 0 ? std::min(next, change.readyNs + 1000000000LL) : next;
        const TickGaps::Gap *largest = nullptr;
        for (const TickGaps::Gap &gap : gaps.inOrder())
            if (gap.endNs > change.startNs && gap.startNs() < end && (!largest || gap.ms > largest->ms)) largest = &gap;
        std::printf("change %zu at %.2f s: %s; set-up ready %s", i + 1, ms(change.startNs - measuredFrom) / 1000,
                    change.kind.c_str(),
                    change.readyNs >= 0
                        ? (std::to_string(qint64(ms(change.readyNs - change.startNs))) + " ms after").c_str()
                        : "not seen");
        if (!largest) {
            std::printf("; no tick in it\n");
            continue;
        }
        worstChange = std::max(worstChange, largest->ms);
        const qint64 from = largest->startNs(), to = largest->endNs;
        std::printf("; largest tick gap %.1f ms, %.0f ms after the change\n", largest->ms, ms(from - change.startNs));
        std::printf("    the UI thread in it: %s\n", handledIn(app.handled, from, to).c_str());
        std::printf("    libmpv on the UI thread in it: %s\n", uiCallsIn(calls, from, to, 6).c_str());
        std::printf("    libmpv on the UI thread over the change: %s\n", uiCallsIn(calls, change.startNs, end, 6).c_str());
    }
    std::printf("largest tick gap at any change: %.1f ms over %zu changes\n", worstChange, changes.size());
    // And away from the changes: the players' steady work (and, on a busy
    // machine, the waits for a processor).
    const TickGaps::Gap *away = nullptr;
    for (const TickGaps::Gap &gap : gaps.inOrder()) {
        bool inChange = false;
        for (size_t i = 0; i < changes.size() && !inChange; ++i) {
            const qint64 next = i + 1 < changes.size() ? changes[i + 1].startNs : measuredTo;
            const qint64 end =
                changes[i].readyNs >= 0 ? std::min(next, changes[i].readyNs + 1000000000LL) : next;
            inChange = gap.endNs > changes[i].startNs && gap.startNs() < end;
        }
        if (!inChange && (!away || gap.ms > away->ms)) away = &gap;
    }
    if (away) {
        std::printf("largest tick gap away from the changes: %.1f ms at %.2f s\n", away->ms,
                    ms(away->startNs() - measuredFrom) / 1000);
        std::printf("    the UI thread in it: %s\n", handledIn(app.handled, away->startNs(), away->endNs).c_str());
        std::printf("    libmpv on the UI thread in it: %s\n",
                    uiCallsIn(calls, away->startNs(), away->endNs, 6).c_str());
    }

    // Every libmpv call, by where it ran.
    for (const bool ui : {true, false}) {
        std::map<std::string, std::vector<qint64>> byLabel;
        for (const Call &call : calls)
            if (call.ui == ui) byLabel[call.label].push_back(call.durationNs);
        std::printf("libmpv calls on %s (count, total, median, longest, in ms):\n",
                    ui ? "the UI thread" : "other threads (the players' worker, the surfaces' drawing threads)");
        std::vector<std::pair<std::string, std::vector<qint64>>> list(byLabel.begin(), byLabel.end());
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
            return *std::max_element(a.second.begin(), a.second.end()) > *std::max_element(b.second.begin(), b.second.end());
        });
        for (auto &[label, times] : list) {
            std::sort(times.begin(), times.end());
            qint64 total = 0;
            for (const qint64 t : times) total += t;
            std::printf("  %-60s %6zu %9.1f %7.2f %7.1f\n", label.c_str(), times.size(), ms(total),
                        ms(times[times.size() / 2]), ms(times.back()));
        }
    }
    std::printf("tick gap median %.1f ms, 95th %.1f ms, max %.1f ms, over 50 ms: %ld of %zu\n", gaps.at(0.5),
                gaps.at(0.95), gaps.max(), gaps.over(50), gaps.count());
    return 0;
}
