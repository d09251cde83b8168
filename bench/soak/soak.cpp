// A long run of the whole client over the demo's peers (`scripts/demo
// --peers-only`: the broker, the STUN server, the cloud's and the two devices'
// stand-ins on loopback), driven in its window by clicks as a user would:
//
//   - every cycle (a minute by default) the live view is started, its camera
//     switched on the car a few times, and stopped again;
//   - every few cycles a recording is downloaded over the peer link, its
//     front camera's clip played, and both files deleted again so that the
//     next download fetches them anew;
//   - every 10 s the process's resident memory (anonymous and file-backed),
//     its processor time, threads and open files, what glibc's allocator
//     holds (in use, free, mapped on their own, in how many arenas) and how
//     many widgets and player screens are alive go to a CSV.
//
//   scripts/soak [--minutes N] [--csv FILE] ...   (under scripts/virtual-display)
//   ravo_soak --minutes 30 --csv soak.csv [--cycle-seconds 60] [--download-every 4]
//             [--switches 2] [--trim] [--no-teardown]
//
// --trim hands glibc's free memory back (malloc_trim) before each sample:
// what then stays is memory in use, not memory the allocator keeps.
//
// The soak links mimalloc, as the program does, and mimalloc then serves every
// malloc of the process: the heap columns and --trim reach glibc's heap only,
// which holds next to nothing, and mimalloc's own memory shows in VmRSS and
// RssAnon alone. They were written for glibc's heap, which the soak measured
// before it linked mimalloc (docs/performance.md has those figures).
// --no-teardown ends as the program does, without deleting its window, so
// that a heap profiler's "leaked" is all the client still holds.
// It is a benchmark, not a test: it never fails on a figure (a step that
// fails is counted, logged and the soak goes on). It prints, at the end, the
// growth of each figure after the first three cycles, per 10 minutes. The
// driver itself stays light: it waits on the event loop and looks at the
// picture four times a second, since each look grabs the window.

#include "core/app_paths.h"
#include "core/host_interface.h"
#include "core/prefs.h"
#include "demo/demo_peers.h"
#include "host_window.h"
#include "hub/device_storage_api.h"
#include "models/tesla_clip_group.h"
#include "screens/devices/device_card.h"
#include "screens/devices/devices_section.h"
#include "screens/home/home_bottom_nav.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/live_monitor_page.h"
#include "screens/player/tesla_car_stage.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <malloc.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

extern "C" void ravo_app_first(AppHostContext *host);
extern "C" void ravo_app_main(AppHostContext *host);

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kScreenMs = 30'000;
constexpr int kNetworkMs = 90'000;
constexpr int kDownloadMs = 180'000;

// ---- what the process holds ------------------------------------------------------

struct Sample {
    qint64 seconds = 0;
    // Processor time of all the process's threads so far.
    double cpuSeconds = 0;
    qint64 rssKib = 0, anonKib = 0, fileKib = 0;
    int threads = 0;
    int fds = 0;
    qint64 heapUsedKib = 0, heapFreeKib = 0, heapMmapKib = 0;
    int arenas = 0;
    // Widgets alive, and of them player screens (embedded live views
    // included): a screen left behind shows here.
    int widgets = 0;
    int playerViews = 0;
};

qint64 statusValue(const QByteArray &status, const char *key) {
    const int at = status.indexOf(QByteArray(key) + ':');
    if (at < 0) return 0;
    const int end = status.indexOf('\n', at);
    return status.mid(at + int(qstrlen(key)) + 1, end - at - int(qstrlen(key)) - 1).trimmed().split(' ').value(0).toLongLong();
}

int arenaCount() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out) return 0;
    malloc_info(0, out);
    std::fclose(out);
    const int n = QByteArray(text, qsizetype(size)).count("<heap nr=");
    std::free(text);
    return n;
}

Sample takeSample(qint64 seconds) {
    Sample s;
    s.seconds = seconds;
    QFile status(u"/proc/self/status"_s);
    if (status.open(QIODevice::ReadOnly)) {
        const QByteArray text = status.readAll();
        s.rssKib = statusValue(text, "VmRSS");
        s.anonKib = statusValue(text, "RssAnon");
        s.fileKib = statusValue(text, "RssFile");
        s.threads = int(statusValue(text, "Threads"));
    }
    QFile stat(u"/proc/self/stat"_s);
    if (stat.open(QIODevice::ReadOnly)) {
        // The fields after the command's closing parenthesis; utime and
        // stime are the 14th and 15th of the line.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        const double tick = double(sysconf(_SC_CLK_TCK));
        if (fields.size() > 12 && tick > 0) s.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    s.fds = int(QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    const struct mallinfo2 info = mallinfo2();
    s.heapUsedKib = qint64(info.uordblks / 1024);
    s.heapFreeKib = qint64(info.fordblks / 1024);
    s.heapMmapKib = qint64(info.hblkhd / 1024);
    s.arenas = arenaCount();
    const QWidgetList all = QApplication::allWidgets();
    s.widgets = int(all.size());
    for (QWidget *w : all) s.playerViews += qobject_cast<DeviceVideoPlayerPageView *>(w) ? 1 : 0;
    return s;
}

// ---- what is on screen -------------------------------------------------------------

template <typename T>
QList<T *> shown(QWidget *root, const QString &name = {}) {
    QList<T *> out;
    const QList<QWidget *> roots = root ? QList<QWidget *>{root} : QApplication::topLevelWidgets();
    for (QWidget *top : roots) {
        if (!top->isVisible()) continue;
        if (auto *self = qobject_cast<T *>(top); self && (name.isEmpty() || top->objectName() == name)) out << self;
        for (T *w : top->findChildren<T *>(name.isEmpty() ? QString() : name))
            if (w->isVisible()) out << w;
    }
    return out;
}

template <typename T>
T *firstShown(QWidget *root, const QString &name = {}) {
    const QList<T *> all = shown<T>(root, name);
    return all.isEmpty() ? nullptr : all.front();
}

bool showsText(const QString &text, QWidget *root) {
    for (QLabel *l : shown<QLabel>(root))
        if (l->text().contains(text)) return true;
    for (QAbstractButton *b : shown<QAbstractButton>(root))
        if (b->text().contains(text)) return true;
    return false;
}

QImage seenOnScreen(QWidget *w) {
    QWidget *top = w->window();
    return top->grab(QRect(w->mapTo(top, QPoint(0, 0)), w->size())).toImage();
}

// A picture that is mostly lit and colourful (the demo's clips are test
// patterns), where the surface is on screen.
bool showsPicture(QWidget *surface) {
    if (!surface || !surface->isVisible() || surface->width() < 16 || surface->height() < 16) return false;
    const QImage image = seenOnScreen(surface);
    int samples = 0, lit = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            const QRgb p = image.pixel(x, y);
            ++samples;
            if (std::max({qRed(p), qGreen(p), qBlue(p)}) > 100) ++lit;
            colours.insert(p & 0xF0F0F0);
        }
    }
    return samples && double(lit) / samples > 0.3 && colours.size() > 12;
}

// Waits on the event loop itself (no spinning) for `ms`: the idle part of a
// cycle costs the process what an idle client costs.
void idle(int ms) {
    if (ms <= 0) return;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Checks `done` every `pollMs` until it holds or `timeoutMs` pass, waiting
// on the event loop in between: a check that grabs the window (a picture,
// a camera's colour) costs allocations of megabytes, and a driver that
// spun on it would churn the allocator far more than the client does.
bool waitFor(const std::function<bool()> &done, int timeoutMs, int pollMs = 100) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (done()) return true;
        if (clock.elapsed() >= timeoutMs) return false;
        idle(pollMs);
    }
}

// A picture is checked four times a second.
constexpr int kPicturePollMs = 250;

// A step that could not be done: why, for the log.
struct StepFailed {
    QString why;
};

void require(bool ok, const QString &why) {
    if (!ok) throw StepFailed{why};
}

class Soak {
public:
    Soak(QString csvPath, int cycleSeconds, int downloadEvery, int switches, bool trim, bool endAsTheProgram)
        : _csvPath(std::move(csvPath)),
          _cycleMs(cycleSeconds * 1000),
          _downloadEvery(downloadEvery),
          _switches(switches),
          _trim(trim),
          _endAsTheProgram(endAsTheProgram) {}

    int run(int minutes) {
        QString error;
        if (!_demoHome.isValid()) return fail(u"no temporary folder"_s);
        if (!_peers.start(_demoHome.path(), &error,
                          {{u"RAVO_DEMO_HEARTBEAT_MS"_s, QString()}, {u"RAVO_DEMO_P2P"_s, u"on"_s}}))
            return fail(error);
        qputenv("RAVO_SETTINGS", _peers.settingsFile().toLocal8Bit());
        AppPaths::setSettingsFile(QString());
        Prefs::reopen();

        QFile csv(_csvPath);
        if (!csv.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail(u"cannot write "_s + _csvPath);
        QTextStream out(&csv);
        out << "seconds,cpu_s,vmrss_kib,rss_anon_kib,rss_file_kib,threads,fds,heap_used_kib,heap_free_kib,heap_mmap_kib,"
               "arenas,widgets,player_views,live_cycles,camera_switches,downloads,plays,failures\n";
        _clock.start();
        const auto sample = [&] {
            if (_trim) malloc_trim(0);
            const Sample s = takeSample(_clock.elapsed() / 1000);
            _samples.push_back(s);
            out << s.seconds << ',' << QString::number(s.cpuSeconds, 'f', 1) << ',' << s.rssKib << ',' << s.anonKib << ',' << s.fileKib << ',' << s.threads << ','
                << s.fds << ',' << s.heapUsedKib << ',' << s.heapFreeKib << ',' << s.heapMmapKib << ',' << s.arenas
                << ',' << s.widgets << ',' << s.playerViews << ',' << _liveCycles << ',' << _switchesDone << ',' << _downloads << ',' << _plays << ','
                << _failures << '\n';
            out.flush();
        };
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, sample);
        sample();
        sampler.start(10'000);

        try {
            startApp();
            signIn();
            pickOnlineDevice();
        } catch (const StepFailed &f) {
            return fail(u"the way to the home screen: "_s + f.why);
        }
        _setupDoneAt = _clock.elapsed() / 1000;
        std::fprintf(stderr, "[SOAK] signed in after %llds; cycles of %d s for %d min\n", (long long)_setupDoneAt,
                     _cycleMs / 1000, minutes);

        const qint64 endMs = qint64(minutes) * 60'000;
        for (int cycle = 0; _clock.elapsed() < endMs; ++cycle) {
            const qint64 cycleStart = _clock.elapsed();
            step(u"live view"_s, [&] { liveCycle(); });
            if (_downloadEvery > 0 && cycle % _downloadEvery == 0) {
                const QString stamp = (cycle / _downloadEvery) % 2 == 0 ? u"_08-00-00"_s : u"_08-01-00"_s;
                step(u"download, play and delete "_s + stamp, [&] { downloadPlayAndDelete(stamp); });
            }
            const qint64 left = cycleStart + _cycleMs - _clock.elapsed();
            idle(int(std::min<qint64>(left, endMs - _clock.elapsed())));
        }
        sample();
        sampler.stop();
        csv.close();
        summary();
        if (_endAsTheProgram) {
            // As the program ends: what the client holds now is still held,
            // and a heap profiler reports all of it.
            _peers.stop();
            std::fflush(nullptr);
            std::_Exit(0);
        }
        quitApp();
        _peers.stop();
        return 0;
    }

private:
    int fail(const QString &why) {
        std::fprintf(stderr, "[SOAK] stopped: %s\n", qPrintable(why));
        quitApp();
        _peers.stop();
        return 1;
    }

    // One step of a cycle; a failed one is counted and the window brought
    // back to the recordings, and the soak goes on.
    void step(const QString &what, const std::function<void()> &body) {
        try {
            body();
        } catch (const StepFailed &f) {
            ++_failures;
            std::fprintf(stderr, "[SOAK] %llds: %s failed: %s\n", (long long)(_clock.elapsed() / 1000), qPrintable(what),
                         qPrintable(f.why));
            recover();
        }
    }

    void recover() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible()) dialog->reject();
        idle(200);
        if (auto *player = firstShown<DeviceVideoPlayerPageView>(_window)) {
            for (QToolButton *b : shown<QToolButton>(player))
                if (b->text() == u"←"_s) QTest::mouseClick(b, Qt::LeftButton);
            idle(500);
        }
        if (LiveMonitorPage *live = firstShown<LiveMonitorPage>(_window); live && live->player()) {
            QWidget *stop = live->titleStopButton()->isVisible() ? live->titleStopButton() : live->stopPill();
            if (stop && stop->isVisible()) QTest::mouseClick(stop, Qt::LeftButton);
            waitFor([&] { return !live || !live->player(); }, kScreenMs);
        }
        try {
            tapNav(0);
        } catch (const StepFailed &) {
        }
    }

    // ---- the program ------------------------------------------------------------------

    void startApp() {
        _window = new HostWindow();
        QPointer<HostWindow> w(_window);
        _context.setContent = [w](QWidget *content) {
            if (w) w->setContent(content);
        };
        _context.showWindow = [w] {
            if (w) w->showFirstFrame();
        };
        ravo_app_first(&_context);
        if (_context.appNeededFirst) {
            ravo_app_main(&_context);
        } else {
            _context.afterFirstFrame([this] { ravo_app_main(&_context); });
        }
        require(waitFor([&] { return _window && _window->isVisible() && _window->centralWidget(); }, kScreenMs),
                u"the main window was not shown"_s);
        (void)QTest::qWaitForWindowExposed(_window);
    }

    void quitApp() {
        if (_window) {
            _window->hide();
            delete _window.data();
        }
        idle(200);
    }

    // ---- the user's hands -------------------------------------------------------------

    void tapFound(const std::function<QWidget *()> &find, const std::function<QPoint(QWidget *)> &at = {}) {
        QPointer<QWidget> w;
        QPoint pos;
        const bool reachable = waitFor(
            [&] {
                w = find();
                if (!w || !w->isVisible()) return false;
                for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
                    if (auto *area = qobject_cast<QScrollArea *>(p);
                        area && area->widget() && area->widget()->isAncestorOf(w))
                        area->ensureWidgetVisible(w, 4, 4);
                idle(20);
                if (!w || !w->isVisible()) return false;
                pos = at ? at(w) : w->rect().center();
                QWidget *top = w->window();
                QWidget *hit = top->childAt(w->mapTo(top, pos));
                return hit == w || w->isAncestorOf(hit) || (!hit && top == w);
            },
            kScreenMs);
        require(reachable, w ? u"cannot reach "_s + QString::fromUtf8(w->metaObject()->className()) : u"nothing to tap"_s);
        QTest::mouseClick(w, Qt::LeftButton, {}, pos);
        idle(30);
    }
    void tap(QWidget *widget, std::optional<QPoint> at = std::nullopt) {
        require(widget, u"nothing to tap"_s);
        const QPointer<QWidget> guard(widget);
        tapFound([guard] { return guard.data(); }, [at](QWidget *w) { return at.value_or(w->rect().center()); });
    }

    HomeShell *homeShell() { return _window ? firstShown<HomeShell>(_window) : nullptr; }

    void tapNav(int index) {
        HomeShell *shell = homeShell();
        require(shell, u"the home screen is not shown"_s);
        HomeBottomNav *nav = shell->bottomNav();
        tap(nav, nav->itemRect(index).center());
        require(waitFor([&] { return shell->sections()->currentIndex() == index; }, kScreenMs),
                u"the bottom bar did not open its section"_s);
    }

    int tabIndex(const QString &label) {
        QTabBar *bar = homeShell()->tabBar();
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabText(i) == label || bar->accessibleTabName(i) == label) return i;
        throw StepFailed{u"no tab "_s + label};
    }

    MediaFilelistPage *openTab(const QString &label) {
        HomeShell *shell = homeShell();
        require(shell, u"the home screen is not shown"_s);
        const int index = tabIndex(label);
        QTabBar *bar = shell->tabBar();
        tap(bar, bar->tabRect(index).center());
        MediaFilelistPage *page = nullptr;
        require(waitFor(
                    [&] {
                        page = qobject_cast<MediaFilelistPage *>(shell->videoStack()->currentWidget());
                        return bar->currentIndex() == index && page && page->isVisible();
                    },
                    kScreenMs),
                u"the tab "_s + label + u" did not show its recordings"_s);
        return page;
    }

    QWidget *groupCard(MediaFilelistPage *page, const QString &stamp) {
        for (QWidget *card : shown<QWidget>(page, u"groupCard"_s))
            if (card->property("groupKey").toString().contains(stamp)) return card;
        return nullptr;
    }

    void showGroupCards(MediaFilelistPage *page) {
        require(waitFor(
                    [&] {
                        return !shown<QWidget>(page, u"groupCard"_s).isEmpty() ||
                               !shown<QWidget>(page, u"hourRow"_s).isEmpty();
                    },
                    kNetworkMs),
                u"neither hours nor recordings shown"_s);
        if (!shown<QWidget>(page, u"groupCard"_s).isEmpty()) return;
        const auto hourRow = [page]() -> QWidget * {
            for (QWidget *r : shown<QWidget>(page, u"hourRow"_s)) {
                const QLabel *title = r->findChild<QLabel *>(u"hourTitle"_s);
                if (title && title->text().contains(u"08"_s)) return r;
            }
            return nullptr;
        };
        tapFound(hourRow);
        require(waitFor([&] { return !shown<QWidget>(page, u"groupCard"_s).isEmpty(); }, kNetworkMs),
                u"the hour shows no recording"_s);
    }

    std::function<QWidget *()> partOfGroup(MediaFilelistPage *page, const QString &stamp, const QString &part) {
        const QPointer<MediaFilelistPage> guard(page);
        return [this, guard, stamp, part]() -> QWidget * {
            QWidget *card = guard ? groupCard(guard, stamp) : nullptr;
            return card ? firstShown<QWidget>(card, part) : nullptr;
        };
    }

    // ---- the way in --------------------------------------------------------------------

    void signIn() {
        QPushButton *agree = nullptr;
        require(waitFor([&] { return (agree = firstShown<QPushButton>(_window, u"agreeButton"_s)); }, kScreenMs),
                u"no agreement"_s);
        tap(agree);
        LoginPage *login = nullptr;
        require(waitFor([&] { return (login = firstShown<LoginPage>(_window)); }, kScreenMs), u"no sign-in"_s);
        tap(login->agreementRow()->checkBox());
        tap(login->phoneField()->edit());
        QTest::keyClicks(login->phoneField()->edit(), demo::kPhone);
        tap(login->mainButton());
        require(waitFor([&] { return login->inLoginStep() && !login->busy(); }, kNetworkMs), u"no password step"_s);
        tap(login->passwordField()->edit());
        QTest::keyClicks(login->passwordField()->edit(), demo::kPassword);
        tap(login->mainButton());
        require(waitFor([&] { return homeShell() != nullptr; }, kNetworkMs), u"not signed in"_s);
    }

    void pickOnlineDevice() {
        tapNav(1);
        DevicesSection *section = homeShell()->devicesSection();
        DeviceCard *online = nullptr;
        require(waitFor(
                    [&] {
                        online = nullptr;
                        for (DeviceCard *card : section->cardWidgets())
                            if (card->card().uid.trimmed().toUpper() == demo::kOnlineUid && card->isVisible())
                                online = card;
                        const QLabel *state = online ? online->findChild<QLabel *>(u"cardState"_s) : nullptr;
                        return state && state->isVisible() && state->text() == u"设备在线"_s;
                    },
                    DeviceStorageApi::kConnectGraceMs + kNetworkMs),
                u"the device is not online"_s);
        if (!online->isCurrent()) {
            tap(online, online->frameRect().center());
            require(waitFor([&] { return online->isCurrent(); }, kScreenMs), u"a tap did not pick the device"_s);
        }
        tapNav(0);
    }

    // ---- the cycles ----------------------------------------------------------------------

    // Live view on, the camera switched `_switches` times on the car, off;
    // back to the recent recordings.
    void liveCycle() {
        HomeShell *shell = homeShell();
        require(shell, u"the home screen is not shown"_s);
        QTabBar *bar = shell->tabBar();
        tap(bar, bar->tabRect(tabIndex(u"最新"_s)).center());
        QPointer<LiveMonitorPage> live;
        require(waitFor(
                    [&] {
                        live = firstShown<LiveMonitorPage>(_window);
                        return live && live->onLiveTab() && live->startCard() && live->startCard()->isVisible() &&
                               live->startCard()->values().enabled;
                    },
                    kNetworkMs),
                u"the live tab offers no start"_s);
        tap(live->startCard());
        require(waitFor([&] { return live && live->player() && showsPicture(live->player()->surface()); },
                        kNetworkMs, kPicturePollMs),
                u"no live picture"_s);
        ++_liveCycles;
        static const TeslaCamera kOrder[] = {TeslaCamera::back, TeslaCamera::leftRepeater, TeslaCamera::front,
                                             TeslaCamera::rightRepeater};
        for (int i = 0; i < _switches; ++i) {
            const TeslaCamera camera = kOrder[(_switchesDone + i) % std::size(kOrder)];
            switchCamera(live, camera);
        }
        _switchesDone += _switches;
        const auto stopButton = [live]() -> QWidget * {
            if (!live) return nullptr;
            if (live->titleStopButton()->isVisible()) return live->titleStopButton();
            return live->stopPill()->isVisible() ? live->stopPill() : nullptr;
        };
        tapFound(stopButton);
        require(waitFor([&] { return live && !live->player() && live->startCard()->isVisible(); }, kNetworkMs),
                u"the view did not stop"_s);
        openTab(u"循环"_s);
    }

    void switchCamera(const QPointer<LiveMonitorPage> &live, TeslaCamera camera) {
        const auto stage = [live]() -> QWidget * { return live ? live->stage() : nullptr; };
        const auto pin = [live, camera](QWidget *) {
            const std::optional<StageGeom> geometry = live->stage()->geometry();
            if (geometry)
                for (const StagePin &p : live->stage()->buildPins(*geometry))
                    if (p.camera == camera) return p.label.center().toPoint();
            return QPoint(-1, -1);
        };
        require(stage() && pin(nullptr) != QPoint(-1, -1), u"the car shows no pin for the camera"_s);
        tapFound(stage, pin);
        demo::SeenCamera seen;
        require(waitFor(
                    [&] {
                        seen = live && live->player() && live->player()->surface()
                                   ? demo::cameraShownIn(seenOnScreen(live->player()->surface()))
                                   : demo::SeenCamera{};
                        return seen.camera == camera;
                    },
                    kNetworkMs, kPicturePollMs),
                u"the camera "_s + teslaCameraSuffix(camera) + u" is not shown after its switch; colours: "_s +
                    seen.counts);
    }

    // The recording `stamp` (two cameras) downloaded, its front camera's
    // clip played and both files deleted from this computer again.
    void downloadPlayAndDelete(const QString &stamp) {
        MediaFilelistPage *page = openTab(u"循环"_s);
        showGroupCards(page);
        require(groupCard(page, stamp), u"no recording "_s + stamp);
        QWidget *card = groupCard(page, stamp);
        if (!card->property("expanded").toBool()) {
            tapFound(partOfGroup(page, stamp, u"groupHeader"_s));
            require(waitFor([&] { return (card = groupCard(page, stamp)) && card->property("expanded").toBool(); },
                              kScreenMs),
                    u"the recording did not open to its cameras"_s);
        }
        tapFound(partOfGroup(page, stamp, u"groupDownload"_s));
        require(waitFor(
                    [&] {
                        card = groupCard(page, stamp);
                        if (!card) return false;
                        const QList<QLabel *> lines = shown<QLabel>(card, u"tileSubtitle"_s);
                        if (firstShown<QWidget>(card, u"groupStopBox"_s) ||
                            !firstShown<QToolButton>(card, u"groupPlay"_s) || lines.size() != 2)
                            return false;
                        for (const QLabel *line : lines)
                            if (!line->text().contains(u"已下载到本地"_s)) return false;
                        return true;
                    },
                    kDownloadMs),
                u"the download did not end with both cameras here"_s);
        ++_downloads;

        // The front camera's clip from its sheet.
        FileActionSheet *sheet = openSheet(page, stamp, u"前"_s);
        tap(sheet->button(FileSheetButton::Kind::play));
        DeviceVideoPlayerPageView *player = nullptr;
        require(waitFor([&] { return (player = firstShown<DeviceVideoPlayerPageView>(_window)); }, kScreenMs),
                u"no player screen"_s);
        require(waitFor([&] { return showsPicture(player->surface()); }, kNetworkMs, kPicturePollMs),
                u"no picture"_s);
        ++_plays;
        // A few seconds of it, as someone looks at a clip.
        idle(5'000);
        QToolButton *back = nullptr;
        for (QToolButton *b : shown<QToolButton>(player))
            if (b->text() == u"←"_s) back = b;
        tap(back);
        require(waitFor([&] { return !firstShown<DeviceVideoPlayerPageView>(_window) && page->isVisible(); },
                          kScreenMs),
                u"back did not return to the recordings"_s);

        // Both files deleted, so that the next download fetches them again.
        for (const QString &camera : {u"前"_s, u"后"_s}) {
            FileActionSheet *s = openSheet(page, stamp, camera);
            QPushButton *remove = s->button(FileSheetButton::Kind::deleteLocal);
            require(remove, u"no delete button for the local copy"_s);
            tap(remove);
            idle(300);
        }
        require(waitFor(
                    [&] {
                        card = groupCard(page, stamp);
                        return card && firstShown<QWidget>(card, u"groupDownload"_s);
                    },
                    kScreenMs),
                u"the deleted recording offers no download"_s);
    }

    FileActionSheet *openSheet(MediaFilelistPage *page, const QString &stamp, const QString &camera) {
        const auto tile = [this, page, stamp, camera]() -> QWidget * {
            QWidget *card = groupCard(page, stamp);
            for (QWidget *t : card ? shown<QWidget>(card, u"storageEntryTile"_s) : QList<QWidget *>())
                if (showsText(camera, t)) return t;
            return nullptr;
        };
        QPointer<FileActionSheet> sheet;
        const QMetaObject::Connection c = QObject::connect(
            page, &MediaFilelistPage::sheetOpened, page, [&](FileActionSheet *s) { sheet = s; });
        tapFound(tile, [](QWidget *t) { return QPoint(t->width() / 3, t->height() / 2); });
        const bool open = waitFor([&] { return sheet && sheet->isVisible(); }, kScreenMs);
        QObject::disconnect(c);
        require(open, u"no action sheet"_s);
        (void)QTest::qWaitForWindowExposed(sheet);
        return sheet;
    }

    // ---- the figures ----------------------------------------------------------------------

    // Least-squares slope of `value` over the samples after set-up and the
    // first `warmupCycles` cycles, per 10 minutes.
    double slopePer10Min(qint64 from, const std::function<double(const Sample &)> &value) const {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const Sample &s : _samples) {
            if (s.seconds < from) continue;
            const double x = double(s.seconds), y = value(s);
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double d = n * sxx - sx * sx;
        return n < 3 || d == 0 ? 0 : (n * sxy - sx * sy) / d * 600.0;
    }

    void summary() const {
        if (_samples.empty()) return;
        const qint64 from = _setupDoneAt + 3 * _cycleMs / 1000;
        const Sample *atFrom = nullptr;
        for (const Sample &s : _samples)
            if (!atFrom && s.seconds >= from) atFrom = &s;
        const Sample &last = _samples.back();
        const auto mib = [](qint64 kib) { return double(kib) / 1024.0; };
        std::fprintf(stderr,
                     "[SOAK] %lld s: %d live cycles, %d camera switches, %d downloads, %d plays, %d failures\n"
                     "[SOAK] set-up done at %lld s; from %lld s (three cycles later) to the end:\n",
                     (long long)last.seconds, _liveCycles, _switchesDone, _downloads, _plays, _failures,
                     (long long)_setupDoneAt, (long long)from);
        const auto line = [&](const char *name, const std::function<double(const Sample &)> &v) {
            std::fprintf(stderr, "[SOAK]   %-14s %8.1f -> %8.1f MiB, slope %+6.1f MiB per 10 min\n", name,
                         atFrom ? v(*atFrom) : 0.0, v(last), slopePer10Min(from, v));
        };
        line("VmRSS", [&](const Sample &s) { return mib(s.rssKib); });
        line("RssAnon", [&](const Sample &s) { return mib(s.anonKib); });
        line("RssFile", [&](const Sample &s) { return mib(s.fileKib); });
        line("heap in use", [&](const Sample &s) { return mib(s.heapUsedKib); });
        line("heap free", [&](const Sample &s) { return mib(s.heapFreeKib); });
        line("heap mmapped", [&](const Sample &s) { return mib(s.heapMmapKib); });
        if (atFrom)
            std::fprintf(stderr, "[SOAK]   processor time %.1f s per minute\n",
                         (last.cpuSeconds - atFrom->cpuSeconds) * 60.0 / double(std::max<qint64>(1, last.seconds - atFrom->seconds)));
        std::fprintf(stderr,
                     "[SOAK]   threads %d -> %d, open files %d -> %d, arenas %d -> %d, widgets %d -> %d, "
                     "player screens %d -> %d\n",
                     atFrom ? atFrom->threads : 0, last.threads, atFrom ? atFrom->fds : 0, last.fds,
                     atFrom ? atFrom->arenas : 0, last.arenas, atFrom ? atFrom->widgets : 0, last.widgets,
                     atFrom ? atFrom->playerViews : 0, last.playerViews);
    }

    QString _csvPath;
    int _cycleMs;
    int _downloadEvery;
    int _switches;
    bool _trim;
    bool _endAsTheProgram;

    TempHome _home;
    QTemporaryDir _demoHome;
    DemoPeers _peers;
    QPointer<HostWindow> _window;
    AppHostContext _context;
    QElapsedTimer _clock;
    std::vector<Sample> _samples;
    qint64 _setupDoneAt = 0;
    int _liveCycles = 0;
    int _switchesDone = 0;
    int _downloads = 0;
    int _plays = 0;
    int _failures = 0;
};

}  // namespace

int main(int argc, char **argv) {
    // As the tests' main: OpenSSL registers no exit handler that a Qt network
    // thread still ending could race.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    int minutes = 30, cycleSeconds = 60, downloadEvery = 4, switches = 2;
    bool trim = false, noTeardown = false;
    QString csv = u"soak.csv"_s;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        const auto next = [&]() -> QByteArray { return i + 1 < argc ? QByteArray(argv[++i]) : QByteArray(); };
        if (arg == "--minutes") minutes = std::max(1, next().toInt());
        else if (arg == "--cycle-seconds") cycleSeconds = std::max(10, next().toInt());
        else if (arg == "--download-every") downloadEvery = std::max(0, next().toInt());
        else if (arg == "--switches") switches = std::max(0, next().toInt());
        else if (arg == "--csv") csv = QString::fromLocal8Bit(next());
        else if (arg == "--trim") trim = true;
        else if (arg == "--no-teardown") noTeardown = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--minutes N] [--csv FILE] [--cycle-seconds S] [--download-every N] "
                         "[--switches N] [--trim] [--no-teardown]\n",
                         argv[0]);
            return 2;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"ravo_app"_s);
    QApplication::setQuitOnLastWindowClosed(false);
    Soak soak(csv, cycleSeconds, downloadEvery, switches, trim, noTeardown);
    return soak.run(minutes);
}
