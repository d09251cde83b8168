// The whole application as a user walks through it, over the demo's peers
// (`scripts/demo --peers-only`: the broker, the STUN server, the cloud's and
// the two devices' stand-ins on loopback). It starts the way the program
// does: a main window, the library's entry with the program's context, and
// from there on only what a user does: clicks and typing on the widgets on
// screen, on the real clock, with libmpv playing the downloaded clips. Each
// step checks what the user sees (the screen reached, its texts, a picture
// that is not black read back from the video surface) and leaves its
// screenshots in <build>/screens/journeys/<journey>/.

// Clicks go through the window, as the platform delivers them: Qt finds the
// widget under the pointer, so a covered or disabled widget, or one behind a
// modal dialog, is not clicked.
#define QTEST_QPA_MOUSE_HANDLING

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/host_interface.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "demo/demo_peers.h"
#include "devices/local_device_link.h"
#include "entry/app_entry.h"
#include "home/home_page_state.h"
#include "host_window.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "p2p/p2p_gate.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/devices/device_card.h"
#include "screens/devices/device_settings_page.h"
#include "screens/devices/devices_section.h"
#include "screens/devices/settings_widgets.h"
#include "screens/home/home_bottom_nav.h"
#include "screens/home/home_shell.h"
#include "screens/me/account_pages.h"
#include "screens/me/me_page.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/player/live_monitor_page.h"
#include "screens/player/tesla_car_stage.h"
#include "screens/player/tesla_multi_cam_view_widget.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/login_page.h"
#include "screens/signin/privacy_consent_gate.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/p2p_badge.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/loopback_stun.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <optional>

// The two libraries' entries, as the program finds them in the libraries.
extern "C" void ravo_app_first(AppHostContext *host);
extern "C" void ravo_app_main(AppHostContext *host);

using namespace Qt::Literals::StringLiterals;
using namespace demo;

namespace {

// Real time on a busy machine under the sanitizers: every wait is generous.
constexpr int kScreenMs = 30'000;
constexpr int kNetworkMs = 90'000;
constexpr int kDownloadMs = 180'000;

// ---- what is on screen -------------------------------------------------------------

// The visible widgets of type T under `root` (all top-level windows when
// null), optionally with the object name `name`.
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

// Every text a user can read under `root` (every window when null): labels
// and buttons that are visible, the tabs of tab bars.
QStringList textsShown(QWidget *root = nullptr) {
    QStringList out;
    for (QLabel *l : shown<QLabel>(root))
        if (!l->text().isEmpty()) out << l->text();
    for (QAbstractButton *b : shown<QAbstractButton>(root))
        if (!b->text().isEmpty()) out << b->text();
    for (QTabBar *bar : shown<QTabBar>(root))
        for (int i = 0; i < bar->count(); ++i) out << bar->tabText(i);
    return out;
}

bool showsText(const QString &text, QWidget *root = nullptr) {
    for (const QString &t : textsShown(root))
        if (t.contains(text)) return true;
    return false;
}

bool hasHan(const QString &text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// How a picture looks: the share of sampled pixels that are not near black,
// and how many colours the samples have.
struct PictureLook {
    double lit = 0;
    int colours = 0;
};

PictureLook lookAt(const QImage &image) {
    PictureLook look;
    if (image.isNull()) return look;
    QSet<QRgb> colours;
    int samples = 0, lit = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            const QRgb p = image.pixel(x, y);
            ++samples;
            // Well above the dark grey of the player's covers.
            if (std::max({qRed(p), qGreen(p), qBlue(p)}) > 100) ++lit;
            colours.insert(p & 0xF0F0F0);
        }
    }
    look.lit = samples ? double(lit) / samples : 0;
    look.colours = int(colours.size());
    return look;
}

// The player surfaces under `root` that are on screen.
QList<QWidget *> surfacesIn(QWidget *root) {
    QList<QWidget *> out;
    if (!root) return out;
    for (QWidget *w : root->findChildren<QWidget *>())
        if (MpvVideoSurface::of(w) && w->isVisible()) out << w;
    return out;
}

// What the window shows where `w` is, covers over it included.
QImage seenOnScreen(QWidget *w) {
    QWidget *top = w->window();
    return top->grab(QRect(w->mapTo(top, QPoint(0, 0)), w->size())).toImage();
}

// A picture where the surface is, as the window draws it (a cover over the
// surface hides it): mostly lit and colourful (the demo's clips are ffmpeg's
// test pattern).
bool showsPicture(QWidget *surface, PictureLook *seen = nullptr) {
    if (!surface || !surface->isVisible() || surface->width() < 16 || surface->height() < 16) return false;
    const PictureLook look = lookAt(seenOnScreen(surface));
    if (seen) *seen = look;
    return look.lit > 0.3 && look.colours > 12;
}

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every test, and the second start in the journey, is a new start of the
// application.
void freshProcessState() { resetAppForANewStart(); }

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(u"mosquitto"_s).isEmpty() &&
            !QFileInfo::exists(u"/usr/sbin/mosquitto"_s))
            GTEST_SKIP() << "mosquitto is not installed";
        if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
        // The window is hidden and made again as a restart would; that must
        // not end the application.
        QApplication::setQuitOnLastWindowClosed(false);
        freshProcessState();
        ASSERT_TRUE(demoHome.isValid());
    }
    void TearDown() override {
        quitApp();
        peers.stop();
        freshProcessState();
        qunsetenv("RAVO_SETTINGS");
        AppPaths::setSettingsFile(home.settingsFile());
        Prefs::reopen();
    }

    // ---- the program ------------------------------------------------------------------

    // The demo's peers, and the client's preferences where the demo puts
    // them (RAVO_SETTINGS, as the demo starts the client).
    void startPeers(bool peerSide) {
        QString error;
        // The online device reports at the demo's own rate.
        ASSERT_TRUE(peers.start(demoHome.path(), &error,
                                {{u"RAVO_DEMO_HEARTBEAT_MS"_s, QString()},
                                 {u"RAVO_DEMO_P2P"_s, peerSide ? u"on"_s : u"off"_s}}))
            << error.toStdString();
        qputenv("RAVO_SETTINGS", peers.settingsFile().toLocal8Bit());
        AppPaths::setSettingsFile(QString());
        Prefs::reopen();
        ASSERT_EQ(AppPaths::settingsFile(), peers.settingsFile());
    }

    // What the program does: its main window, its context, the first
    // library's entry, which puts the root screen in and shows the window,
    // then the app library's, after the first frame unless the first screen
    // is its own.
    void startApp() {
        window = new HostWindow();
        context = AppHostContext{};
        QPointer<HostWindow> w(window);
        context.setContent = [w](QWidget *content) {
            if (w) w->setContent(content);
        };
        context.showWindow = [w] {
            if (w) w->showFirstFrame();
        };
        ravo_app_first(&context);
        if (context.appNeededFirst) {
            ravo_app_main(&context);
        } else {
            context.afterFirstFrame([this] { ravo_app_main(&context); });
        }
        ASSERT_TRUE(waitUntil([&] { return window && window->isVisible() && window->centralWidget(); }, kScreenMs))
            << "the main window was not shown";
        EXPECT_EQ(window->windowTitle(), u"Veyra"_s);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // The program ends without teardown; here its window goes, and what ran
    // inside it is left to see that it has gone.
    void quitApp() {
        if (window) {
            window->hide();
            delete window.data();
        }
        pumpEvents(200);
    }

    // ---- the user's hands -------------------------------------------------------------

    // Scrolls `w` into view as a user would, then checks it is what lies
    // under the pointer there (nothing covers it), and clicks it.
    // Taps what `find` gives, once it is on screen: scrolled into view as a
    // user would, and what lies under the pointer there (nothing covers it).
    // A list that rebuilds meanwhile replaces its widgets: `find` is asked
    // again each time.
    void tapFound(const std::function<QWidget *()> &find, const std::function<QPoint(QWidget *)> &at = {}) {
        QPointer<QWidget> w;
        QWidget *hit = nullptr;
        QPoint pos;
        const bool reachable = waitUntil(
            [&] {
                w = find();
                if (!w || !w->isVisible()) return false;
                for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
                    if (auto *area = qobject_cast<QScrollArea *>(p);
                        area && area->widget() && area->widget()->isAncestorOf(w))
                        area->ensureWidgetVisible(w, 4, 4);
                // A screen that has just come up may still be settling its layout.
                pumpEvents(20);
                if (!w || !w->isVisible()) return false;
                pos = at ? at(w) : w->rect().center();
                QWidget *top = w->window();
                hit = top->childAt(w->mapTo(top, pos));
                return hit == w || w->isAncestorOf(hit) || (!hit && top == w);
            },
            kScreenMs);
        ASSERT_TRUE(reachable) << (!w ? std::string("nothing to tap")
                                      : "under the pointer at " + w->objectName().toStdString() + " (" +
                                            w->metaObject()->className() + ") lies " +
                                            (hit ? hit->metaObject()->className() + (u" "_s + hit->objectName()).toStdString()
                                                 : std::string("nothing")));
        QTest::mouseClick(w, Qt::LeftButton, {}, pos);
        pumpEvents(30);
    }
    void tap(QWidget *widget, std::optional<QPoint> at = std::nullopt) {
        ASSERT_TRUE(widget) << "nothing to tap";
        const QPointer<QWidget> guard(widget);
        tapFound([guard] { return guard.data(); }, [at](QWidget *w) { return at.value_or(w->rect().center()); });
    }

    void type(QLineEdit *edit, const QString &text) {
        ASSERT_TRUE(edit && edit->isVisible());
        tap(edit);
        QTest::keyClicks(edit, text);
    }

    // Saves what the window (or a dialog of it) shows now.
    void shot(const QString &name, QWidget *what = nullptr) {
        QWidget *w = what ? what : window.data();
        if (!w) return;
        const QString dir = screenShotDir() + u"/journeys/"_s +
                            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
        // A folder of this run's screens only.
        if (shots == 0) QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        const QString file = u"%1/%2_%3.png"_s.arg(dir).arg(++shots, 2, 10, QChar(u'0')).arg(name);
        EXPECT_TRUE(w->grab().toImage().save(file)) << file.toStdString();
    }

    // ---- the live view --------------------------------------------------------------

    QByteArray deviceOutput() const {
        QFile file(demoHome.path() + u"/run/device-online.out"_s);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no device-online.out)");
    }

    // The live tab as a user works it: the start card, a picture on the
    // player with the lane's mark ("P": the peer link, "4G": the cloud), the
    // rear camera chosen on the car and its picture (the demo frames each
    // camera's picture in a colour of its own), and stop.
    void watchLive(bool peerLink) {
        HomeShell *shell = homeShell();
        ASSERT_TRUE(shell) << "the home screen is not shown";
        QTabBar *bar = shell->tabBar();
        int index = -1;
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabText(i) == u"最新"_s || bar->accessibleTabName(i) == u"最新"_s) index = i;
        ASSERT_GE(index, 0) << "no live tab: " << textsShown(shell).join(u" | "_s).toStdString();
        ASSERT_NO_FATAL_FAILURE(tap(bar, bar->tabRect(index).center()));
        QPointer<LiveMonitorPage> live;
        ASSERT_TRUE(waitUntil(
            [&] {
                live = firstShown<LiveMonitorPage>(window);
                return live && live->onLiveTab() && live->startCard() && live->startCard()->isVisible() &&
                       live->startCard()->values().enabled;
            },
            kNetworkMs))
            << "the live tab offers no start: " << textsShown(window).join(u" | "_s).toStdString();
        shot(u"live_start"_s);
        ASSERT_NO_FATAL_FAILURE(tap(live->startCard()));

        const QString lane = peerLink ? u"P"_s : u"4G"_s;
        const auto why = [&] {
            return "\n--- the screen: " + textsShown(window).join(u" | "_s).toStdString() + "\n--- the device:\n" +
                   deviceOutput().toStdString();
        };
        PictureLook look;
        const bool picture = waitUntil(
            [&] { return live && live->player() && showsPicture(live->player()->surface(), &look); }, kNetworkMs);
        shot(u"live_picture"_s);
        ASSERT_TRUE(picture) << "no live picture: " << look.lit * 100 << "% lit, " << look.colours << " colours"
                             << why();
        ASSERT_TRUE(live->p2pBadge());
        EXPECT_EQ(live->p2pBadge()->text(), lane) << "not the lane expected";
        if (!peerLink) {
            // The cloud said the device's push was ready; the client did not
            // open the stream on its own after waiting for that word.
            EXPECT_TRUE(printed(u"[MONITOR] css_ready push -> gate OPEN uid="_s + kOnlineUid))
                << "the cloud's report that the push is ready (css_ready) never reached the client" << why();
            EXPECT_FALSE(printed(u"css_ready still missing"_s)) << "the stream opened without the cloud's word";
        }
        SeenCamera seen;
        EXPECT_TRUE(waitUntil(
            [&] {
                seen = live && live->player() ? cameraShownIn(seenOnScreen(live->player()->surface()))
                                              : SeenCamera{};
                return seen.camera == TeslaCamera::front;
            },
            kNetworkMs))
            << "the front camera's picture is not shown; colours seen: " << seen.counts.toStdString() << why();

        // The rear camera, tapped on the car.
        const QPointer<LiveMonitorPage> guard(live);
        const auto stage = [guard]() -> QWidget * { return guard ? guard->stage() : nullptr; };
        ASSERT_TRUE(stage() && stage()->isVisible()) << "no car to choose a camera on";
        const auto rearPin = [guard](QWidget *) {
            const std::optional<StageGeom> geometry = guard->stage()->geometry();
            if (geometry)
                for (const StagePin &pin : guard->stage()->buildPins(*geometry))
                    if (pin.camera == TeslaCamera::back) return pin.label.center().toPoint();
            return QPoint(-1, -1);
        };
        ASSERT_NE(rearPin(nullptr), QPoint(-1, -1)) << "the car shows no rear camera";
        ASSERT_NO_FATAL_FAILURE(tapFound(stage, rearPin));
        const bool rear = waitUntil(
            [&] {
                seen = live && live->player() && live->player()->surface()
                           ? cameraShownIn(seenOnScreen(live->player()->surface()))
                           : SeenCamera{};
                return seen.camera == TeslaCamera::back;
            },
            kNetworkMs);
        shot(u"live_rear"_s);
        ASSERT_TRUE(rear) << "the rear camera's picture is not shown after the switch; colours seen: "
                          << seen.counts.toStdString() << why();
        EXPECT_EQ(live->p2pBadge()->text(), lane) << "the switch changed the lane";

        // Stop: the view goes back to its start card, and the device stops
        // sending.
        const auto stopButton = [guard]() -> QWidget * {
            if (!guard) return nullptr;
            if (guard->titleStopButton()->isVisible()) return guard->titleStopButton();
            return guard->stopPill()->isVisible() ? guard->stopPill() : nullptr;
        };
        ASSERT_NO_FATAL_FAILURE(tapFound(stopButton));
        EXPECT_TRUE(waitUntil([&] { return live && !live->player() && live->startCard()->isVisible(); }, kNetworkMs))
            << "the view did not stop" << why();
        const QRegularExpression ended(peerLink ? u"live end "_s : u"live \\S+ (stopped|ended)"_s);
        EXPECT_TRUE(waitUntil([&] { return ended.match(QString::fromUtf8(deviceOutput())).hasMatch(); }, kNetworkMs))
            << "the device still sends after the stop" << why();
        shot(u"live_stopped"_s);
    }

    // The front camera's file of the recording `stamp`, downloaded, plays
    // from its action sheet; back returns to the recordings.
    void playFromItsSheet(const QString &stamp) {
        MediaFilelistPage *page = qobject_cast<MediaFilelistPage *>(homeShell()->videoStack()->currentWidget());
        ASSERT_TRUE(page);
        const auto frontTile = [this, page, &stamp]() -> QWidget * {
            QWidget *card = groupCard(page, stamp);
            // Inside a recording, each file's line is named by its camera.
            for (QWidget *t : card ? shown<QWidget>(card, u"storageEntryTile"_s) : QList<QWidget *>())
                if (showsText(u"前"_s, t)) return t;
            return nullptr;
        };
        ASSERT_TRUE(frontTile()) << "no line for the front camera's file";
        QPointer<FileActionSheet> sheet;
        QObject::connect(page, &MediaFilelistPage::sheetOpened, page, [&](FileActionSheet *s) { sheet = s; });
        ASSERT_NO_FATAL_FAILURE(tapFound(frontTile, [](QWidget *t) { return QPoint(t->width() / 3, t->height() / 2); }));
        ASSERT_TRUE(waitUntil([&] { return sheet && sheet->isVisible(); }, kScreenMs)) << "no action sheet";
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        shot(u"action_sheet"_s, sheet);
        QPushButton *play = sheet->button(FileSheetButton::Kind::play);
        ASSERT_TRUE(play) << "no play button: " << textsShown(sheet).join(u" | "_s).toStdString();
        EXPECT_TRUE(play->text().startsWith(u"播放"_s)) << play->text().toStdString();
        ASSERT_NO_FATAL_FAILURE(tap(play));
        DeviceVideoPlayerPageView *player = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (player = firstShown<DeviceVideoPlayerPageView>(window)); }, kScreenMs))
            << "no player screen";
        EXPECT_TRUE(showsText(u"-front.mp4"_s, player)) << "the player does not name the clip";
        PictureLook look;
        const bool picture = waitUntil([&] { return showsPicture(player->surface(), &look); }, kNetworkMs);
        shot(u"player"_s);
        ASSERT_TRUE(picture) << "no picture on the player's surface: " << look.lit * 100 << "% lit, " << look.colours
                             << " colours; " << textsShown(player).join(u" | "_s).toStdString();
        QToolButton *back = nullptr;
        for (QToolButton *b : shown<QToolButton>(player))
            if (b->text() == u"←"_s) back = b;
        ASSERT_NO_FATAL_FAILURE(tap(back));
        ASSERT_TRUE(waitUntil([&] { return !firstShown<DeviceVideoPlayerPageView>(window) && page->isVisible(); },
                              kScreenMs))
            << "back did not return to the recordings";
        shot(u"back_from_player"_s);
    }

    // ---- the application's screens ----------------------------------------------------

    HomeShell *homeShell() { return window ? firstShown<HomeShell>(window) : nullptr; }

    void tapNav(int index) {
        HomeShell *shell = homeShell();
        ASSERT_TRUE(shell) << "the home screen is not shown";
        HomeBottomNav *nav = shell->bottomNav();
        ASSERT_TRUE(nav->isVisible());
        ASSERT_LT(index, nav->items().size());
        tap(nav, nav->itemRect(index).center());
        ASSERT_TRUE(waitUntil([&] { return shell->sections()->currentIndex() == index; }, kScreenMs))
            << "the bottom bar's item " << index << " did not open its section";
    }

    // The Video section's tab `label` (as the bar shows it); the page it opens.
    MediaFilelistPage *openTab(const QString &label) {
        HomeShell *shell = homeShell();
        if (!shell) {
            ADD_FAILURE() << "the home screen is not shown";
            return nullptr;
        }
        QTabBar *bar = shell->tabBar();
        int index = -1;
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabText(i) == label || bar->accessibleTabName(i) == label) index = i;
        if (index < 0) {
            QStringList tabs;
            for (int i = 0; i < bar->count(); ++i) tabs << bar->accessibleTabName(i);
            ADD_FAILURE() << "no tab " << label.toStdString() << " among " << tabs.join(u", "_s).toStdString();
            return nullptr;
        }
        tap(bar, bar->tabRect(index).center());
        MediaFilelistPage *page = nullptr;
        const bool ok = waitUntil(
            [&] {
                page = qobject_cast<MediaFilelistPage *>(shell->videoStack()->currentWidget());
                return bar->currentIndex() == index && page && page->isVisible();
            },
            kScreenMs);
        if (!ok) ADD_FAILURE() << "the tab " << label.toStdString() << " did not show its recordings";
        return ok ? page : nullptr;
    }

    // The group cards the page shows; an hour row is opened first when the
    // list starts with the hours (`hourOf`, e.g. "08", picks the row whose
    // title holds it).
    QList<QWidget *> groupCardsOf(MediaFilelistPage *page, const QString &hourOf) {
        QList<QWidget *> cards;
        const auto ready = [&] {
            cards = shown<QWidget>(page, u"groupCard"_s);
            return !cards.isEmpty() || !shown<QWidget>(page, u"hourRow"_s).isEmpty();
        };
        if (!waitUntil(ready, kNetworkMs)) {
            ADD_FAILURE() << "neither hours nor recordings shown; the page says: "
                          << textsShown(page).join(u" | "_s).toStdString();
            return {};
        }
        if (!cards.isEmpty()) return cards;
        const auto hourRow = [page, hourOf]() -> QWidget * {
            for (QWidget *r : shown<QWidget>(page, u"hourRow"_s)) {
                const QLabel *title = r->findChild<QLabel *>(u"hourTitle"_s);
                if (title && title->text().contains(hourOf)) return r;
            }
            return nullptr;
        };
        if (!hourRow()) {
            ADD_FAILURE() << "no hour row for " << hourOf.toStdString() << "; the page says: "
                          << textsShown(page).join(u" | "_s).toStdString();
            return {};
        }
        tapFound(hourRow);
        if (!waitUntil([&] { return !(cards = shown<QWidget>(page, u"groupCard"_s)).isEmpty(); }, kNetworkMs))
            ADD_FAILURE() << "the hour " << hourOf.toStdString() << " shows no recording; the page says: "
                          << textsShown(page).join(u" | "_s).toStdString();
        return cards;
    }

    // A part of the group card of `stamp`, found anew each time (the list
    // rebuilds its cards).
    std::function<QWidget *()> partOfGroup(MediaFilelistPage *page, const QString &stamp, const QString &part) {
        const QPointer<MediaFilelistPage> guard(page);
        return [this, guard, stamp, part]() -> QWidget * {
            QWidget *card = guard ? groupCard(guard, stamp) : nullptr;
            return card ? firstShown<QWidget>(card, part) : nullptr;
        };
    }

    QWidget *groupCard(MediaFilelistPage *page, const QString &stamp) {
        for (QWidget *card : shown<QWidget>(page, u"groupCard"_s))
            if (card->property("groupKey").toString().contains(stamp)) return card;
        return nullptr;
    }

    // The titles of the group cards shown (their clock times).
    static QStringList groupTitles(MediaFilelistPage *page) {
        QStringList out;
        for (QLabel *title : shown<QLabel>(page, u"groupTitle"_s)) out << title->text();
        return out;
    }

    // Recent, saved and Sentry in turn, each with its recordings.
    void walkTheTabs(const QString &recent, const QString &saved, const QString &sentry, const QString &shotTag) {
        struct Tab {
            QString label;
            QString hour;
            QStringList times;
        };
        const QList<Tab> tabs{{recent, u"08"_s, {u"08:00:00"_s, u"08:01:00"_s, u"08:02:00"_s}},
                              {saved, u"09"_s, {u"09:29:00"_s}},
                              {sentry, u"10"_s, {u"10:14:00"_s}}};
        for (const Tab &tab : tabs) {
            SCOPED_TRACE("the tab " + tab.label.toStdString());
            MediaFilelistPage *page = openTab(tab.label);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->uid(), kOnlineUid);
            const QList<QWidget *> cards = groupCardsOf(page, tab.hour);
            ASSERT_EQ(cards.size(), tab.times.size()) << groupTitles(page).join(u", "_s).toStdString();
            QStringList titles = groupTitles(page);
            titles.sort();
            EXPECT_EQ(titles, tab.times);
            shot(shotTag + u"_"_s + tab.hour);
        }
    }

    TempHome home;  // documents (downloads, logs), pictures, temporary files, secrets
    QTemporaryDir demoHome;
    DemoPeers peers;
    QPointer<HostWindow> window;
    AppHostContext context;
    int shots = 0;
};

// ---- the journey over the peer link ------------------------------------------------------

class PeerLinkJourney : public Journey {
protected:
    // The agreement, then the sign-in screen: the phone number, then the
    // password.
    void signIn() {
        QPushButton *agree = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (agree = firstShown<QPushButton>(window, u"agreeButton"_s)); }, kScreenMs))
            << "the first start does not ask for the agreement";
        shot(u"agreement"_s);
        tap(agree);
        LoginPage *login = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (login = firstShown<LoginPage>(window)); }, kScreenMs))
            << "no sign-in screen after agreeing";
        shot(u"sign_in"_s);
        tap(login->agreementRow()->checkBox());
        ASSERT_TRUE(login->agreed());
        type(login->phoneField()->edit(), kPhone);
        tap(login->mainButton());
        ASSERT_TRUE(waitUntil([&] { return login->inLoginStep() && !login->busy(); }, kNetworkMs))
            << "no password step: " << login->snackText().toStdString();
        type(login->passwordField()->edit(), kPassword);
        shot(u"password"_s);
        tap(login->mainButton());
        ASSERT_TRUE(waitUntil([&] { return homeShell() != nullptr; }, kNetworkMs))
            << "not signed in: " << textsShown(window).join(u" | "_s).toStdString();
        ASSERT_TRUE(AppAuthApi::current().has_value());
        session = AppAuthApi::current();
    }

    // The device list: the online device "设备在线", the offline one, once
    // the connect grace is over, "设备离线"; the online one made current.
    void deviceList() {
        tapNav(1);
        DevicesSection *section = homeShell()->devicesSection();
        ASSERT_TRUE(section->isVisible());
        const auto stateOf = [&](const QString &uid) -> QString {
            for (DeviceCard *card : section->cardWidgets()) {
                if (card->card().uid.trimmed().toUpper() != uid || !card->isVisible()) continue;
                const QLabel *state = card->findChild<QLabel *>(u"cardState"_s);
                return state && state->isVisible() ? state->text() : u"(no state line)"_s;
            }
            return u"(no card)"_s;
        };
        const bool settled = waitUntil(
            [&] { return stateOf(kOnlineUid) == u"设备在线"_s && stateOf(kOfflineUid) == u"设备离线"_s; },
            DeviceStorageApi::kConnectGraceMs + kNetworkMs);
        shot(u"devices"_s);
        ASSERT_TRUE(settled) << "online device: " << stateOf(kOnlineUid).toStdString()
                             << "; offline device: " << stateOf(kOfflineUid).toStdString();
        ASSERT_EQ(section->cardWidgets().size(), 2);
        DeviceCard *online = nullptr;
        for (DeviceCard *card : section->cardWidgets())
            if (card->card().uid.trimmed().toUpper() == kOnlineUid) online = card;
        ASSERT_TRUE(online);
        onlineName = online->card().name;
        EXPECT_FALSE(onlineName.isEmpty());
        EXPECT_TRUE(showsText(onlineName, online)) << "the card does not show the device's name";
        if (!online->isCurrent()) {
            tap(online, online->frameRect().center());
            ASSERT_TRUE(waitUntil([&] { return online->isCurrent(); }, kScreenMs)) << "a tap did not pick the device";
        }
        EXPECT_TRUE(firstShown<QWidget>(online, u"currentDeviceTag"_s)) << "the picked device is not marked";
        shot(u"devices_online_picked"_s);
    }

    // Downloads the recording `stamp` of the recent tab, its cameras listed
    // (the group opened) so their lines show how the files come; returns the
    // texts the files' lines showed meanwhile.
    QStringList downloadGroup(const QString &stamp, int cameras = 2) {
        QStringList seen;
        MediaFilelistPage *page = openTab(u"循环"_s);
        if (!page) return seen;
        groupCardsOf(page, u"08"_s);
        QWidget *card = groupCard(page, stamp);
        if (!card) {
            ADD_FAILURE() << "no recording " << stamp.toStdString() << " in the recent tab";
            return seen;
        }
        tapFound(partOfGroup(page, stamp, u"groupHeader"_s));
        if (!waitUntil([&] { return (card = groupCard(page, stamp)) && card->property("expanded").toBool(); },
                       kScreenMs)) {
            ADD_FAILURE() << "the recording did not open to its cameras";
            return seen;
        }
        EXPECT_EQ(shown<QWidget>(card, u"storageEntryTile"_s).size(), cameras) << "a line per camera";
        tapFound(partOfGroup(page, stamp, u"groupDownload"_s));
        const bool done = waitUntil(
            [&] {
                card = groupCard(page, stamp);
                if (!card) return false;
                for (QLabel *line : shown<QLabel>(card, u"tileSubtitle"_s))
                    if (!seen.contains(line->text())) seen << line->text();
                if (!shown<QWidget>(card, u"p2pBadge"_s).isEmpty() && !seen.contains(u"[P]"_s)) seen << u"[P]"_s;
                if (HomeSnackBar *snack = homeShell()->snackBar(); snack && !seen.contains(snack->text()))
                    seen << snack->text();
                const QList<QLabel *> lines = shown<QLabel>(card, u"tileSubtitle"_s);
                if (firstShown<QWidget>(card, u"groupStopBox"_s) || !firstShown<QToolButton>(card, u"groupPlay"_s) ||
                    lines.size() != cameras)
                    return false;
                for (const QLabel *line : lines)
                    if (!line->text().contains(u"已下载到本地"_s)) return false;
                return true;
            },
            kDownloadMs);
        // The outcome's notice, for a few seconds.
        waitUntil(
            [&] {
                if (HomeSnackBar *snack = homeShell()->snackBar(); snack && !seen.contains(snack->text()))
                    seen << snack->text();
                return seen.join(u'|').contains(u"全部 %1 路已下载到本地"_s.arg(cameras));
            },
            kScreenMs);
        shot(u"downloaded_"_s + stamp.mid(1));
        EXPECT_TRUE(seen.join(u'|').contains(u"全部 %1 路已下载到本地"_s.arg(cameras)))
            << "no notice of the finished download: " << seen.join(u" | "_s).toStdString();
        if (!done)
            ADD_FAILURE() << "the download did not end with both cameras on this computer; the lines showed: "
                          << seen.join(u" | "_s).toStdString() << "\n"
                          << printedLines().join(u'\n').toStdString();
        return seen;
    }

    // Each camera's file, as the list named it, is the device's own file.
    void sameBytesAsTheDevice(const QString &stamp, const QStringList &cameras = {u"front"_s, u"back"_s}) {
        // The device names its clips by the day it started, which is not
        // today once a run goes past midnight.
        const QDir clips(demoHome.path() + u"/recordings/TeslaCam/RecentClips"_s);
        for (const QString &camera : cameras) {
            const QStringList found = clips.entryList({u"*"_s + stamp + u"-"_s + camera + u".mp4"_s}, QDir::Files);
            ASSERT_EQ(found.size(), 1) << "the device's clips of " << (stamp + u"-"_s + camera).toStdString() << ": "
                                       << found.join(u", "_s).toStdString();
            const QString name = found.first();
            const QString file = runTask(DeviceStorageApi::localDownloadFileForName(kOnlineUid, name), kScreenMs);
            const QByteArray got = fileBytes(file);
            const QByteArray source = fileBytes(clips.filePath(name));
            ASSERT_GT(source.size(), 1000) << name.toStdString();
            EXPECT_TRUE(got == source) << file.toStdString() << " is not the device's file (" << got.size()
                                       << " bytes against " << source.size() << ")";
        }
    }

    std::optional<AppUserSession> session;
    QString onlineName;
};

TEST_F(PeerLinkJourney, FromSignInThroughRecordingsPlaybackSettingsAndLanguagesToAnExpiredSignIn) {
    ASSERT_NO_FATAL_FAILURE(startPeers(/*peerSide=*/true));
    ASSERT_NO_FATAL_FAILURE(startApp());

    {
        SCOPED_TRACE("step: sign in");
        ASSERT_NO_FATAL_FAILURE(signIn());
    }
    {
        SCOPED_TRACE("step: the device list shows one device online and one offline");
        ASSERT_NO_FATAL_FAILURE(deviceList());
    }
    {
        SCOPED_TRACE("step: recordings in each recordings tab");
        ASSERT_NO_FATAL_FAILURE(tapNav(0));
        ASSERT_NO_FATAL_FAILURE(walkTheTabs(u"循环"_s, u"锁存"_s, u"哨兵"_s, u"tabs"_s));
    }
    {
        SCOPED_TRACE("step: a recording downloads over the peer link");
        const QStringList seen = downloadGroup(u"_08-00-00"_s);
        ASSERT_FALSE(HasFailure());
        MediaFilelistPage *page = qobject_cast<MediaFilelistPage *>(homeShell()->videoStack()->currentWidget());
        ASSERT_TRUE(page);
        QWidget *card = groupCard(page, u"_08-00-00"_s);
        ASSERT_TRUE(card);
        // The peer link's mark beside each camera's file.
        EXPECT_EQ(shown<QWidget>(card, u"p2pBadge"_s).size(), 2)
            << "the files' lines showed: " << seen.join(u" | "_s).toStdString();
        EXPECT_FALSE(seen.join(u'|').contains(u"上传中"_s)) << "the device uploaded to the cloud";
        ASSERT_NO_FATAL_FAILURE(sameBytesAsTheDevice(u"_08-00-00"_s));
        QFile deviceOut(demoHome.path() + u"/run/device-online.out"_s);
        ASSERT_TRUE(deviceOut.open(QIODevice::ReadOnly));
        EXPECT_FALSE(deviceOut.readAll().contains("upload ")) << "nothing went through the cloud";
    }

    {
        SCOPED_TRACE("step: the live view over the peer link");
        ASSERT_NO_FATAL_FAILURE(watchLive(/*peerLink=*/true));
        // Back to the recordings, where the next step begins.
        MediaFilelistPage *page = openTab(u"循环"_s);
        ASSERT_TRUE(page);
        groupCardsOf(page, u"08"_s);
        QWidget *card = groupCard(page, u"_08-00-00"_s);
        ASSERT_TRUE(card);
        // Opened to its cameras again, as it was before the live tab.
        if (!card->property("expanded").toBool()) {
            ASSERT_NO_FATAL_FAILURE(tapFound(partOfGroup(page, u"_08-00-00"_s, u"groupHeader"_s)));
            ASSERT_TRUE(waitUntil(
                [&] { return (card = groupCard(page, u"_08-00-00"_s)) && card->property("expanded").toBool(); },
                kScreenMs))
                << "the recording did not open to its cameras";
        }
    }
    {
        SCOPED_TRACE("step: a downloaded clip plays from its action sheet");
        ASSERT_NO_FATAL_FAILURE(playFromItsSheet(u"_08-00-00"_s));
    }
    {
        SCOPED_TRACE("step: every recordings tab, twice");
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(walkTheTabs(u"循环"_s, u"锁存"_s, u"哨兵"_s, u"round%1"_s.arg(round)));
        }
    }
    {
        SCOPED_TRACE("step: grouped playback plays each camera and switches arrangement");
        MediaFilelistPage *page = openTab(u"循环"_s);
        ASSERT_TRUE(page);
        groupCardsOf(page, u"08"_s);
        ASSERT_TRUE(groupCard(page, u"_08-00-00"_s));
        ASSERT_NO_FATAL_FAILURE(tapFound(partOfGroup(page, u"_08-00-00"_s, u"groupPlay"_s)));
        MediaGroupPlaybackPage *playback = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (playback = firstShown<MediaGroupPlaybackPage>(window)); }, kScreenMs))
            << "no grouped playback";
        const auto playsCamera = [&](TeslaCamera camera, const QString &arrangement) {
            SCOPED_TRACE("arrangement " + arrangement.toStdString());
            ASSERT_TRUE(waitUntil([&] { return playback->titleLabel()->text().contains(u"["_s + arrangement + u"]"_s); },
                                  kScreenMs))
                << "the title reads " << playback->titleLabel()->text().toStdString();
            TeslaMultiCamViewWidget *view = nullptr;
            QWidget *tile = nullptr;
            PictureLook look;
            const bool picture = waitUntil(
                [&] {
                    view = playback->view();
                    tile = view ? view->tileFor(camera) : nullptr;
                    const QList<QWidget *> surfaces = surfacesIn(tile);
                    return !surfaces.isEmpty() && showsPicture(surfaces.front(), &look);
                },
                kNetworkMs);
            shot(u"group_"_s + teslaCameraSuffix(camera) + u"_"_s + QString::number(playback->playerKey()));
            ASSERT_TRUE(picture) << "no picture of the camera " << teslaCameraSuffix(camera).toStdString() << ": "
                                 << look.lit * 100 << "% lit, " << look.colours << " colours; "
                                 << textsShown(playback).join(u" | "_s).toStdString();
        };
        // The group opens with the front trio: its front camera plays.
        ASSERT_NO_FATAL_FAILURE(playsCamera(TeslaCamera::front, u"前视"_s));
        EXPECT_TRUE(playback->titleLabel()->text().contains(u"08:00:00"_s));
        // The car between the tiles turns the view to the rear trio.
        const QPointer<MediaGroupPlaybackPage> group(playback);
        const auto carCell = [group]() -> QWidget * {
            return group && group->view() ? group->view()->carCell() : nullptr;
        };
        const auto backTile = [group]() -> QWidget * {
            return group && group->view() ? group->view()->tileFor(TeslaCamera::back) : nullptr;
        };
        ASSERT_TRUE(carCell()) << "no car cell in the front trio";
        ASSERT_NO_FATAL_FAILURE(tapFound(carCell));
        ASSERT_NO_FATAL_FAILURE(playsCamera(TeslaCamera::back, u"后视"_s));
        // One camera alone, and back to its trio.
        ASSERT_NO_FATAL_FAILURE(tapFound(backTile));
        ASSERT_NO_FATAL_FAILURE(playsCamera(TeslaCamera::back, u"单路 · 后"_s));
        ASSERT_NO_FATAL_FAILURE(tapFound(backTile));
        ASSERT_NO_FATAL_FAILURE(playsCamera(TeslaCamera::back, u"后视"_s));
        ASSERT_NO_FATAL_FAILURE(tapFound(carCell));
        ASSERT_NO_FATAL_FAILURE(playsCamera(TeslaCamera::front, u"前视"_s));
        QToolButton *back = firstShown<QToolButton>(playback, u"groupPlaybackBack"_s);
        ASSERT_NO_FATAL_FAILURE(tap(back));
        ASSERT_TRUE(waitUntil([&] { return !firstShown<MediaGroupPlaybackPage>(window) && homeShell(); }, kScreenMs))
            << "back did not return to the recordings";
    }
    {
        SCOPED_TRACE("step: a recording of all six cameras plays in both trios, each tile its own camera");
        const QList<TeslaCamera> frontTrio{TeslaCamera::front, TeslaCamera::leftRepeater, TeslaCamera::rightRepeater};
        const QList<TeslaCamera> rearTrio{TeslaCamera::back, TeslaCamera::leftPillar, TeslaCamera::rightPillar};
        QStringList suffixes;
        for (const TeslaCamera c : frontTrio + rearTrio) suffixes << teslaCameraSuffix(c);
        const QStringList seen = downloadGroup(u"_08-02-00"_s, 6);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(sameBytesAsTheDevice(u"_08-02-00"_s, suffixes));
        MediaFilelistPage *page = qobject_cast<MediaFilelistPage *>(homeShell()->videoStack()->currentWidget());
        ASSERT_TRUE(page);
        ASSERT_NO_FATAL_FAILURE(tapFound(partOfGroup(page, u"_08-02-00"_s, u"groupPlay"_s)));
        MediaGroupPlaybackPage *playback = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (playback = firstShown<MediaGroupPlaybackPage>(window)); }, kScreenMs))
            << "no grouped playback";
        const QPointer<MediaGroupPlaybackPage> group(playback);
        // Every tile of the trio plays, and plays its own camera's file (the
        // demo frames each camera's picture in its own colour).
        const auto playsTrio = [&](const QList<TeslaCamera> &trio, const QString &arrangement) {
            SCOPED_TRACE("arrangement " + arrangement.toStdString());
            ASSERT_TRUE(waitUntil(
                [&] { return group && group->titleLabel()->text().contains(u"["_s + arrangement + u"]"_s); },
                kScreenMs))
                << "the title reads " << (group ? group->titleLabel()->text().toStdString() : std::string());
            for (const TeslaCamera camera : trio) {
                SCOPED_TRACE("camera " + teslaCameraSuffix(camera).toStdString());
                SeenCamera shownThere;
                PictureLook look;
                const bool own = waitUntil(
                    [&] {
                        QWidget *tile = group && group->view() ? group->view()->tileFor(camera) : nullptr;
                        const QList<QWidget *> surfaces = surfacesIn(tile);
                        if (surfaces.isEmpty() || !showsPicture(surfaces.front(), &look)) return false;
                        shownThere = cameraShownIn(seenOnScreen(surfaces.front()));
                        return shownThere.camera == camera;
                    },
                    kNetworkMs);
                ASSERT_TRUE(own) << "the tile does not play its camera: " << look.lit * 100 << "% lit, colours "
                                 << shownThere.counts.toStdString() << "; "
                                 << (group ? textsShown(group).join(u" | "_s).toStdString() : std::string());
            }
            // And it plays: the clock moves on.
            QPointer<TeslaMultiCamViewWidget> view = group ? group->view() : nullptr;
            ASSERT_TRUE(view);
            const int from = view->slider()->value();
            EXPECT_TRUE(waitUntil([&] { return view && view->slider()->value() > from; }, kNetworkMs))
                << "the trio does not play: the clock stays at " << view->clockLabel()->text().toStdString();
            shot(u"six_"_s + arrangement);
        };
        ASSERT_NO_FATAL_FAILURE(playsTrio(frontTrio, u"前视"_s));
        EXPECT_TRUE(playback->titleLabel()->text().contains(u"08:02:00"_s));
        const auto carCell = [group]() -> QWidget * {
            return group && group->view() ? group->view()->carCell() : nullptr;
        };
        ASSERT_NO_FATAL_FAILURE(tapFound(carCell));
        ASSERT_NO_FATAL_FAILURE(playsTrio(rearTrio, u"后视"_s));
        QToolButton *back = firstShown<QToolButton>(playback, u"groupPlaybackBack"_s);
        ASSERT_NO_FATAL_FAILURE(tap(back));
        ASSERT_TRUE(waitUntil([&] { return !firstShown<MediaGroupPlaybackPage>(window) && homeShell(); }, kScreenMs))
            << "back did not return to the recordings";
    }
    {
        SCOPED_TRACE("step: the device's settings show its values");
        ASSERT_NO_FATAL_FAILURE(tapNav(1));
        DeviceCard *online = nullptr;
        for (DeviceCard *card : homeShell()->devicesSection()->cardWidgets())
            if (card->card().uid.trimmed().toUpper() == kOnlineUid) online = card;
        ASSERT_TRUE(online);
        ASSERT_NO_FATAL_FAILURE(tap(online->settingsButton()));
        DeviceSettingsPage *settings = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (settings = firstShown<DeviceSettingsPage>(window)); }, kScreenMs))
            << "no settings screen";
        const auto rowValue = [&](const QString &row) {
            auto *r = settings->findChild<SettingsRow *>(row);
            return r && r->isVisible() && r->value() ? r->value()->text() : QString();
        };
        const bool loaded = waitUntil(
            [&] { return rowValue(u"ownerRow"_s) == u"本账号"_s && rowValue(u"firmwareRow"_s) == u"1.8.0"_s; },
            kNetworkMs);
        shot(u"device_settings"_s);
        ASSERT_TRUE(loaded) << "owner: " << rowValue(u"ownerRow"_s).toStdString()
                            << "; firmware: " << rowValue(u"firmwareRow"_s).toStdString();
        EXPECT_EQ(settings->findChild<QLabel *>(u"deviceName"_s)->text(), onlineName);
        EXPECT_EQ(settings->findChild<QLabel *>(u"deviceNumber"_s)->text(), u"设备号: "_s + kOnlineUid);
        // The device password, once its eye is opened.
        auto *passwordRow = settings->findChild<SettingsRow *>(u"passwordRow"_s);
        ASSERT_TRUE(passwordRow && passwordRow->isVisible()) << "the owner sees no password row";
        EXPECT_EQ(passwordRow->subtitle()->text(), u"••••••"_s);
        ASSERT_NO_FATAL_FAILURE(tap(settings->findChild<QWidget *>(u"passwordEye"_s)));
        EXPECT_TRUE(waitUntil([&] { return passwordRow->subtitle()->text() == u"demo-device-1"_s; }, kScreenMs))
            << "the password row shows " << passwordRow->subtitle()->text().toStdString();
        shot(u"device_settings_password"_s);
        ASSERT_NO_FATAL_FAILURE(tap(firstShown<QPushButton>(settings, u"backButton"_s)));
        ASSERT_TRUE(waitUntil([&] { return !firstShown<DeviceSettingsPage>(window) && homeShell(); }, kScreenMs));
    }
    {
        SCOPED_TRACE("step: English and Traditional Chinese, and the recordings again");
        struct Language {
            QString name;  // as the language screen lists it
            QStringList tabs;
            QString word;
        };
        for (const Language &language : {Language{u"English"_s, {u"Recent"_s, u"Saved"_s, u"Sentry"_s}, u"en"_s},
                                         Language{u"繁體中文"_s, {u"循環"_s, u"鎖存"_s, u"哨兵"_s}, u"hant"_s},
                                         Language{u"简体中文"_s, {u"循环"_s, u"锁存"_s, u"哨兵"_s}, u"hans"_s}}) {
            SCOPED_TRACE("language " + language.name.toStdString());
            ASSERT_NO_FATAL_FAILURE(tapNav(3));
            ASSERT_NO_FATAL_FAILURE(tap(homeShell()->mePage()->findChild<QWidget *>(u"meLanguageItem"_s)));
            LanguagePage *languages = nullptr;
            ASSERT_TRUE(waitUntil([&] { return (languages = firstShown<LanguagePage>(window)); }, kScreenMs));
            QWidget *row = nullptr;
            for (QWidget *r : shown<QWidget>(languages, u"languageRow"_s))
                if (showsText(language.name, r)) row = r;
            ASSERT_NO_FATAL_FAILURE(tap(row));
            ASSERT_TRUE(waitUntil([&] { return row->property("selected").toBool(); }, kScreenMs));
            shot(u"language_"_s + language.word);
            ASSERT_NO_FATAL_FAILURE(tap(firstShown<QPushButton>(languages, u"backButton"_s)));
            ASSERT_TRUE(waitUntil([&] { return !firstShown<LanguagePage>(window) && homeShell(); }, kScreenMs));
            ASSERT_NO_FATAL_FAILURE(tapNav(0));
            ASSERT_NO_FATAL_FAILURE(
                walkTheTabs(language.tabs[0], language.tabs[1], language.tabs[2], u"recordings_"_s + language.word));
            if (language.word == u"en"_s) {
                QStringList chinese;
                for (const QString &text : textsShown(homeShell()))
                    if (hasHan(text)) chinese << text;
                EXPECT_TRUE(chinese.isEmpty()) << "Chinese in English: " << chinese.join(u" | "_s).toStdString();
            }
        }
    }
    {
        SCOPED_TRACE("step: sign out");
        ASSERT_NO_FATAL_FAILURE(tapNav(3));
        ASSERT_NO_FATAL_FAILURE(tap(homeShell()->mePage()->findChild<QWidget *>(u"meSecurityItem"_s)));
        QPushButton *logout = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (logout = firstShown<QPushButton>(window, u"homeLogoutButton"_s)); },
                              kScreenMs));
        EXPECT_EQ(logout->text(), u"退出登录"_s);
        ASSERT_NO_FATAL_FAILURE(tap(logout));
        QPushButton *confirm = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (confirm = firstShown<QPushButton>(nullptr, u"logoutConfirm"_s)); },
                              kScreenMs));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(confirm->window()));
        shot(u"sign_out_question"_s, confirm->window());
        ASSERT_NO_FATAL_FAILURE(tap(confirm));
        ASSERT_TRUE(waitUntil([&] { return firstShown<LoginPage>(window) && !homeShell(); }, kNetworkMs))
            << "not back at the sign-in screen: " << textsShown(window).join(u" | "_s).toStdString();
        shot(u"signed_out"_s);
        EXPECT_FALSE(AppAuthApi::signedIn());
    }
    {
        SCOPED_TRACE("step: a start with an expired sign-in");
        ASSERT_TRUE(session.has_value());
        quitApp();
        freshProcessState();
        // What an earlier run left on this computer: a sign-in whose token
        // the cloud no longer honours.
        AppAuthApi::saveSession(AppUserSession(session->userToken() + u"0"_s, session->username(),
                                               session->displayName(), session->role(), session->boundUids(),
                                               session->membership()));
        AppAuthApi::setCurrent(std::nullopt);
        ASSERT_NO_FATAL_FAILURE(startApp());
        const QString notice = u"登录已失效，请重新登录"_s;
        const auto noticeShown = [&] {
            for (QLabel *label : shown<QLabel>(nullptr))
                if (label->text() == notice) return true;
            return false;
        };
        // The notice says why the user is back at sign-in, so it is still in
        // sight once the sign-in screen is.
        const bool atSignIn = waitUntil([&] { return firstShown<LoginPage>(window) && !homeShell(); }, kNetworkMs);
        const bool told = atSignIn && noticeShown();
        shot(u"expired_sign_in"_s);
        EXPECT_TRUE(atSignIn) << "not at the sign-in screen: " << textsShown(window).join(u" | "_s).toStdString();
        EXPECT_TRUE(told) << "the notice \"" << notice.toStdString()
                          << "\" is not on screen over the sign-in screen; the window shows: "
                          << textsShown(window).join(u" | "_s).toStdString();
        EXPECT_FALSE(AppAuthApi::signedIn());
    }
}

// ---- the cloud's lane ----------------------------------------------------------------------

// The online device without its peer side: a download goes through the
// cloud's upload job, and its lines say so.
class CloudLaneJourney : public PeerLinkJourney {};

TEST_F(CloudLaneJourney, ARecordingDownloadsThroughTheCloudsUploadJobAndTheLiveViewPlaysFromTheCloud) {
    ASSERT_NO_FATAL_FAILURE(startPeers(/*peerSide=*/false));
    ASSERT_NO_FATAL_FAILURE(startApp());
    {
        SCOPED_TRACE("step: sign in");
        ASSERT_NO_FATAL_FAILURE(signIn());
    }
    {
        SCOPED_TRACE("step: the device list shows one device online and one offline");
        ASSERT_NO_FATAL_FAILURE(deviceList());
    }
    {
        SCOPED_TRACE("step: a recording downloads through the cloud's upload job");
        ASSERT_NO_FATAL_FAILURE(tapNav(0));
        const QStringList seen = downloadGroup(u"_08-01-00"_s);
        ASSERT_FALSE(HasFailure());
        MediaFilelistPage *page = qobject_cast<MediaFilelistPage *>(homeShell()->videoStack()->currentWidget());
        ASSERT_TRUE(page);
        QWidget *card = groupCard(page, u"_08-01-00"_s);
        ASSERT_TRUE(card);
        EXPECT_TRUE(shown<QWidget>(card, u"p2pBadge"_s).isEmpty()) << "the peer link's mark on a cloud download";
        EXPECT_FALSE(seen.contains(u"[P]"_s)) << "the peer link's mark showed meanwhile";
        // The device's upload to the cloud, then the copy from there.
        EXPECT_TRUE(seen.join(u'|').contains(u"上传中"_s))
            << "the device's upload was never shown: " << seen.join(u" | "_s).toStdString();
        ASSERT_NO_FATAL_FAILURE(sameBytesAsTheDevice(u"_08-01-00"_s));
        QFile deviceOut(demoHome.path() + u"/run/device-online.out"_s);
        ASSERT_TRUE(deviceOut.open(QIODevice::ReadOnly));
        const QByteArray uploads = deviceOut.readAll();
        EXPECT_EQ(uploads.count(" done "), 2) << uploads.toStdString();
    }
    {
        SCOPED_TRACE("step: the clip downloaded through the cloud plays from its action sheet");
        ASSERT_NO_FATAL_FAILURE(playFromItsSheet(u"_08-01-00"_s));
    }
    {
        SCOPED_TRACE("step: the live view over the cloud");
        ASSERT_NO_FATAL_FAILURE(watchLive(/*peerLink=*/false));
    }
}

}  // namespace
