#include "screens/me/log_view_page.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/live_switching_cam.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/player/zoom_views.h"

#include "core/l10n.h"
#include "models/app_settings_store.h"
#include "models/device_storage_source.h"
#include "playback/mpv_player.h"
#include "screens/widgets/navigator.h"
#include "support/fake_clock.h"
#include "support/focus_walk.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mpv_answers.h"
#include "support/screen_shot.h"
#include "support/temp_home.h"
#include "support/touch_fingers.h"

#include "file_host.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QSlider>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include <QToolButton>

#include <cmath>
#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const AppLanguage kPlayerScreenLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

bool spinPlayerUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void gesture(QWidget *target, Qt::NativeGestureType type, QPointF at, double value = 0) {
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at, target->mapToGlobal(at), value,
                              QPointF());
    QApplication::sendEvent(target, &event);
}

// The mouse events that reach a widget, whoever took them on the way.
class MouseLog : public QObject {
public:
    explicit MouseLog(QWidget *on) { on->installEventFilter(this); }
    QList<QEvent::Type> seen;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: seen << event->type(); break;
        default: break;
        }
        return false;
    }
};

// A plain child records where the zoom puts it; the host is the part
// underneath.
struct Zoomed {
    QWidget host;
    PinchZoom *zoom;
    ZoomNotifier notifier;
    MouseLog underneath{&host};
    explicit Zoomed(bool withNotifier) {
        zoom = new PinchZoom(new QWidget, 5, withNotifier ? &notifier : nullptr, Qt::AlignTop | Qt::AlignHCenter, &host);
        zoom->resize(400, 300);
        host.resize(400, 300);
    }
};

// The two ways a picture is pressed: the mouse, or one finger on a touch
// screen.
enum class Input { mouse, touch };

const char *inputName(Input input) { return input == Input::mouse ? "mouse" : "touch"; }

class Hand {
public:
    Hand(Input input, QWidget *on) : _input(input), _on(on), _fingers(on) {}
    void press(QPoint at) {
        if (_input == Input::touch) return _fingers.press(1, at).commit();
        send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    }
    void move(QPoint at) {
        if (_input == Input::touch) return _fingers.move(1, at).commit();
        send(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
    }
    void release(QPoint at) {
        if (_input == Input::touch) return _fingers.release(1, at).commit();
        send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    void tap(QPoint down, QPoint up) {
        press(down);
        if (up != down) move(up);
        release(up);
    }
    void doubleTap(QPoint at) {
        if (_input == Input::touch) {
            _fingers.tap(1, at);
            _fingers.tap(1, at);
            return;
        }
        QTest::mouseDClick(_on, Qt::LeftButton, {}, at);
    }

private:
    void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, _on->mapToGlobal(QPointF(at)), button, buttons, {});
        QApplication::sendEvent(_on, &event);
    }
    Input _input;
    QWidget *_on;
    TouchFingers _fingers;
};

QString clip1448() {
    const QString path = media::workDir() + u"/2024-05-01_10-00-00-front.mp4"_s;
    if (QFile::exists(path)) return path;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1448x938:rate=25"_s,
                      u"-frames:v"_s, u"50"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s,
                      u"5"_s, u"-pix_fmt"_s, u"yuv420p"_s, path});
    return run.ok() ? path : QString();
}

// Two seconds of ffmpeg's moving test picture, for playing to the end.
QString shortClip() {
    const QString path = media::workDir() + u"/2024-05-01_10-05-00-front.mp4"_s;
    if (QFile::exists(path)) return path;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                      u"-frames:v"_s, u"50"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s,
                      u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, path + u".part.mp4"_s});
    return run.ok() && QFile::rename(path + u".part.mp4"_s, path) ? path : QString();
}

// Four seconds whose pictures carry their own number in a band along the top
// (the live checks' band: bit i white in block i from the left), so that a
// picture tells the time it belongs to: its number times 40 ms.
QString numberedFileClip() {
    const QString path = media::workDir() + u"/2024-05-01_10-10-00-front.mp4"_s;
    if (QFile::exists(path)) return path;
    const QString band = u"geq=lum='if(lt(Y,%1),if(bitand(floor(N/pow(2,floor(X/%2))),1),235,16),128)':cb=128:cr=128"_s
                             .arg(livecheck::kBandHeight)
                             .arg(livecheck::kBlockWidth);
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                      u"color=c=gray:size=%1x%2:rate=25"_s.arg(livecheck::kWidth).arg(livecheck::kHeight),
                      u"-frames:v"_s, u"100"_s, u"-vf"_s, band, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s,
                      u"-g"_s, u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, path + u".part.mp4"_s});
    return run.ok() && QFile::rename(path + u".part.mp4"_s, path) ? path : QString();
}

// The number a picture of that clip carries (scaled back to the clip's size
// first); -1 when it cannot be read.
int pictureNumber(const QImage &picture) {
    if (picture.isNull()) return -1;
    const QImage grey = picture.scaled(livecheck::kWidth, livecheck::kHeight, Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    QByteArray luma(grey.width() * grey.height(), '\0');
    for (int y = 0; y < grey.height(); ++y)
        memcpy(luma.data() + y * grey.width(), grey.constScanLine(y), size_t(grey.width()));
    return livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), grey.width());
}

// A decoded picture of the test pattern, not an empty or one-coloured one:
// the pattern has many colours.
bool showsAPicture(const QImage &frame) {
    if (frame.isNull()) return false;
    QSet<QRgb> colours;
    for (int y = 0; y < frame.height(); y += 8)
        for (int x = 0; x < frame.width(); x += 8) colours.insert(frame.pixel(x, y) & 0xF0F0F0);
    return colours.size() >= 8;
}

}  // namespace

TEST(PinchZoomView, NativeZoomGestureSteps) {
    struct Step {
        const char *what;
        Qt::NativeGestureType type;
        QPointF at;
        double value;
        double scale;
        QPointF offset;
    };
    // Each event is one pinch step about its position: scale x (1 + value),
    // within 1 to 5; the point under the fingers stays under them.
    const Step steps[] = {
        {"zoom in about the centre", Qt::ZoomNativeGesture, {200, 150}, 1.0, 2.0, {-200, -150}},
        {"again about the top left", Qt::ZoomNativeGesture, {0, 0}, 0.5, 3.0, {-300, -225}},
        {"far out stops at 5", Qt::ZoomNativeGesture, {200, 150}, 10.0, 5.0, {200 - 5 * 500.0 / 3, -475}},
        {"far in stops at 1", Qt::ZoomNativeGesture, {200, 150}, -0.9, 1.0, {0, 0}},
        {"a small step", Qt::ZoomNativeGesture, {200, 150}, 0.03, 1.03, {-6, -4.5}},
        {"ending below 1.05 snaps back", Qt::EndNativeGesture, {200, 150}, 0, 1.0, {0, 0}},
        {"a step to 1.05", Qt::ZoomNativeGesture, {0, 0}, 0.05, 1.05, {0, 0}},
        {"ending at 1.05 keeps the zoom", Qt::EndNativeGesture, {0, 0}, 0, 1.05, {0, 0}},
    };
    Zoomed z(true);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        gesture(z.zoom, step.type, step.at, step.value);
        EXPECT_NEAR(z.zoom->scale(), step.scale, 1e-9);
        EXPECT_NEAR(z.zoom->offset().x(), step.offset.x(), 1e-6);
        EXPECT_NEAR(z.zoom->offset().y(), step.offset.y(), 1e-6);
        EXPECT_NEAR(z.notifier.value(), step.scale, 1e-9);
        // The picture always covers the view.
        EXPECT_GE(z.zoom->offset().x(), 400 * (1 - z.zoom->scale()) - 1e-9);
        EXPECT_LE(z.zoom->offset().x(), 0);
    }
}

TEST(PinchZoomView, TouchPinchSteps) {
    enum Kind { down, move, up };
    struct Finger {
        Kind kind;
        int id;
        QPoint at;
    };
    struct Step {
        const char *what;
        std::vector<Finger> fingers;
        double scale;
        QPointF offset;
    };
    // One touch event per step, in a 400 x 300 view. Fingers 1 and 2 go down
    // first; finger 0 comes third, so that the order of the ids is not the
    // order in which they went down.
    const Step steps[] = {
        {"one finger", {{down, 1, {100, 150}}}, 1, {0, 0}},
        {"a second finger", {{down, 2, {300, 150}}}, 1, {0, 0}},
        {"twice as far apart: twice about the middle", {{move, 1, {0, 150}}, {move, 2, {400, 150}}}, 2, {-200, -150}},
        {"both fingers move: the picture follows, no drag", {{move, 1, {0, 100}}, {move, 2, {400, 100}}}, 2,
         {-200, -200}},
        {"closer than at the start stops at 1", {{move, 1, {190, 100}}, {move, 2, {210, 100}}}, 1, {0, 0}},
        {"far apart stops at 5", {{move, 1, {-300, 150}}, {move, 2, {700, 150}}}, 5, {-800, -600}},
        {"a third finger starts the pinch anew", {{down, 0, {300, 150}}}, 5, {-800, -600}},
        {"the third finger does not pinch", {{move, 0, {350, 150}}}, 5, {-800, -600}},
        {"the second finger up: the first and the third pinch", {{up, 2, {700, 150}}}, 5, {-800, -600}},
        {"half as far apart", {{move, 0, {25, 150}}}, 2.5, {-550, -225}},
        {"the third finger up: the zoom stays", {{up, 0, {25, 150}}}, 2.5, {-550, -225}},
        {"the finger left drags the picture", {{move, 1, {-250, 170}}}, 2.5, {-500, -205}},
        {"the last finger up", {{up, 1, {-250, 170}}}, 2.5, {-500, -205}},
        {"two fingers at once", {{down, 1, {100, 150}}, {down, 2, {300, 150}}}, 2.5, {-500, -205}},
        {"pinched to the whole picture", {{move, 2, {120, 150}}}, 1, {0, 0}},
        {"both up", {{up, 1, {100, 150}}, {up, 2, {120, 150}}}, 1, {0, 0}},
        {"two fingers again", {{down, 1, {100, 150}}, {down, 2, {300, 150}}}, 1, {0, 0}},
        {"to 1.03", {{move, 2, {306, 150}}}, 1.03, {-3, -4.5}},
        {"the second-last finger up below 1.05 snaps back", {{up, 2, {306, 150}}}, 1, {0, 0}},
        {"a second finger again", {{down, 2, {300, 150}}}, 1, {0, 0}},
        {"to 1.05", {{move, 2, {310, 150}}}, 1.05, {-5, -7.5}},
        {"up at 1.05 keeps the zoom", {{up, 2, {310, 150}}}, 1.05, {-5, -7.5}},
        {"the last finger up", {{up, 1, {100, 150}}}, 1.05, {-5, -7.5}},
        {"two fingers on one spot", {{down, 1, {200, 150}}, {down, 2, {200, 150}}}, 1.05, {-5, -7.5}},
        {"do not pinch", {{move, 2, {300, 150}}}, 1.05, {-5, -7.5}},
        {"until a third finger starts it anew", {{down, 0, {100, 150}}}, 1.05, {-5, -7.5}},
        {"then they do", {{move, 2, {400, 150}}}, 2.1, {-210, -165}},
    };
    Zoomed z(true);
    z.host.show();
    TouchFingers fingers(z.zoom);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        for (const Finger &finger : step.fingers) {
            if (finger.kind == down) fingers.press(finger.id, finger.at);
            else if (finger.kind == move) fingers.move(finger.id, finger.at);
            else fingers.release(finger.id, finger.at);
        }
        fingers.commit();
        EXPECT_NEAR(z.zoom->scale(), step.scale, 1e-9);
        EXPECT_NEAR(z.zoom->offset().x(), step.offset.x(), 1e-6);
        EXPECT_NEAR(z.zoom->offset().y(), step.offset.y(), 1e-6);
        EXPECT_NEAR(z.notifier.value(), step.scale, 1e-9);
        EXPECT_GE(z.zoom->offset().y(), 300 * (1 - z.zoom->scale()) - 1e-9);
        EXPECT_LE(z.zoom->offset().y(), 0);
    }
}

TEST(PinchZoomView, DragsAndDoubleTapsOnlyWhileZoomed) {
    using T = QEvent::Type;
    FakeClock clock;  // a finger's two taps come within the double-click time
    for (const Input input : {Input::mouse, Input::touch}) {
        SCOPED_TRACE(inputName(input));
        Zoomed z(false);
        z.host.show();
        Hand hand(input, z.zoom);
        // At scale 1 a drag and a double tap pass to the parts underneath.
        hand.tap({100, 100}, {150, 150});
        EXPECT_EQ(z.zoom->offset(), QPointF(0, 0));
        EXPECT_EQ(z.underneath.seen, (QList<T>{T::MouseButtonPress, T::MouseMove, T::MouseButtonRelease}));
        z.underneath.seen.clear();
        hand.doubleTap({10, 10});
        EXPECT_EQ(z.zoom->scale(), 1.0);
        EXPECT_TRUE(z.underneath.seen.contains(T::MouseButtonDblClick));
        z.underneath.seen.clear();
        gesture(z.zoom, Qt::ZoomNativeGesture, {200, 150}, 1.0);
        ASSERT_EQ(z.zoom->scale(), 2.0);
        // Its own badge shows without a notifier; no reset hint below 480 wide.
        auto *badge = z.zoom->findChild<ZoomBadge *>();
        ASSERT_NE(badge, nullptr);
        EXPECT_TRUE(badge->isVisibleTo(z.zoom));
        EXPECT_FALSE(badge->wide());
        EXPECT_DOUBLE_EQ(badge->fill(), 0.25);
        // A drag moves the picture and stops at the edges: -400..0, -300..0.
        hand.press({100, 100});
        hand.move({900, -500});
        EXPECT_EQ(z.zoom->offset(), QPointF(0, -300));
        hand.release({900, -500});
        EXPECT_TRUE(z.underneath.seen.isEmpty());
        hand.doubleTap({10, 10});
        EXPECT_EQ(z.zoom->scale(), 1.0);
        EXPECT_EQ(z.zoom->offset(), QPointF(0, 0));
        EXPECT_FALSE(badge->isVisibleTo(z.zoom));
    }
}

TEST(PinchZoomView, ADoubleTapIsTwoQuickTapsOfOneFinger) {
    struct Row {
        const char *what;
        bool pinchFirst;  // the first touch is two fingers
        QPoint first;
        bool slow;        // the second tap comes after the double-click time
        QPoint second;
        bool resets;
    };
    const int reach = QGuiApplication::styleHints()->touchDoubleTapDistance();
    const Row rows[] = {
        {"two quick taps", false, {100, 100}, false, {104, 103}, true},
        {"too slow", false, {100, 100}, true, {100, 100}, false},
        {"too far apart", false, {100, 100}, false, {100 + reach + 10, 100}, false},
        {"a pinch, then a tap", true, {100, 100}, false, {100, 100}, false},
    };
    FakeClock clock;
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Zoomed z(false);
        z.host.show();
        gesture(z.zoom, Qt::ZoomNativeGesture, {200, 150}, 1.0);
        ASSERT_EQ(z.zoom->scale(), 2.0);
        TouchFingers fingers(z.zoom);
        if (row.pinchFirst) {
            fingers.press(1, row.first).commit();
            fingers.press(2, row.first + QPoint(100, 0)).commit();
            fingers.release(2, row.first + QPoint(100, 0)).release(1, row.first).commit();
        } else {
            fingers.tap(1, row.first);
        }
        clock.advance(row.slow ? interval + 1 : interval - 1);
        fingers.tap(1, row.second);
        EXPECT_EQ(z.zoom->scale(), row.resets ? 1.0 : 2.0);
    }
}

TEST(QuadRegionView, TapsChooseAndLeaveQuadrants) {
    struct Tap {
        const char *what;
        bool enabled;
        QPoint down, up;
        std::optional<QuadRegion> expected;
    };
    const Tap taps[] = {
        {"top left", true, {10, 10}, {12, 12}, QuadRegion::topLeft},
        {"any tap returns to the mosaic", true, {390, 290}, {390, 290}, std::nullopt},
        {"the vertical centre line is right", true, {200, 10}, {200, 10}, QuadRegion::topRight},
        {"back", true, {5, 5}, {5, 5}, std::nullopt},
        {"a drag of more than 18 chooses nothing", true, {10, 10}, {30, 10}, std::nullopt},
        {"the horizontal centre line is bottom", true, {10, 150}, {10, 150}, QuadRegion::bottomLeft},
        {"not enabled, focused: a tap still returns", false, {300, 200}, {300, 200}, std::nullopt},
        {"not enabled: nothing", false, {300, 200}, {300, 200}, std::nullopt},
        {"enabled again: bottom right", true, {300, 200}, {300, 200}, QuadRegion::bottomRight},
    };
    L10n::setLanguage(AppLanguage::zhHans);
    for (const Input input : {Input::mouse, Input::touch}) {
        SCOPED_TRACE(inputName(input));
        // The player's arrangement: the zoom inside the viewport.
        QWidget host;
        ZoomNotifier notifier;
        auto *zoom = new PinchZoom(new QWidget, 5, &notifier);
        QuadRegionViewport quad(zoom, u"点一路放大"_s, u"四画面"_s, true, &host);
        quad.resize(400, 300);
        host.resize(400, 300);
        host.show();
        // The mouse is pressed on the zoom; a finger lands wherever it lands.
        Hand mouse(Input::mouse, zoom);
        TouchFingers fingers(&quad);
        for (const Tap &tap : taps) {
            SCOPED_TRACE(tap.what);
            quad.setEnabledForTaps(tap.enabled);
            if (input == Input::touch) fingers.tap(1, tap.down, tap.up);
            else mouse.tap(zoom->mapFrom(&quad, tap.down), zoom->mapFrom(&quad, tap.up));
            EXPECT_EQ(quad._effective(), tap.expected);
            if (tap.expected) {
                EXPECT_TRUE(quad.chipText().contains(u"四画面"_s));
                // The chosen quadrant fills the view: the picture is doubled.
                EXPECT_EQ(zoom->size(), QSize(800, 600));
            } else {
                EXPECT_EQ(zoom->geometry(), QRect(0, 0, 400, 300));
                EXPECT_EQ(quad.chipText().contains(u"点一路放大"_s), tap.enabled);
            }
            // Taps do not zoom.
            EXPECT_EQ(zoom->scale(), 1.0);
        }
    }
    EXPECT_EQ(quadRegionText(QuadRegion::bottomRight), u"QuadRegion.bottomRight"_s);
}

TEST(QuadRegionView, APinchInsideIsNoTap) {
    QWidget host;
    ZoomNotifier notifier;
    auto *zoom = new PinchZoom(new QWidget, 5, &notifier);
    QuadRegionViewport quad(zoom, u"点一路放大"_s, u"四画面"_s, true, &host);
    auto *badge = new PinchZoomBadge(&notifier, 5, Qt::AlignTop | Qt::AlignHCenter, &host);
    quad.resize(400, 300);
    badge->resize(400, 300);
    host.resize(400, 300);
    host.show();
    TouchFingers fingers(&quad);
    // The first finger stays where it went down, as a tap's would.
    fingers.press(1, {100, 100}).commit();
    fingers.press(2, {200, 100}).commit();
    fingers.move(2, {300, 100}).commit();
    EXPECT_NEAR(zoom->scale(), 2, 1e-9);
    EXPECT_TRUE(badge->badge()->isVisibleTo(&host));
    fingers.release(2, {300, 100}).commit();
    fingers.release(1, {100, 100}).commit();
    EXPECT_EQ(quad._effective(), std::nullopt);
    EXPECT_NEAR(zoom->scale(), 2, 1e-9);
    // The system taking the touch away ends a press without a tap.
    fingers.press(1, {100, 100}).commit();
    QTouchEvent cancel(QEvent::TouchCancel, testTouchScreen());
    QApplication::sendEvent(zoom, &cancel);
    fingers.release(1, {100, 100}).commit();
    EXPECT_EQ(quad._effective(), std::nullopt);
    // A tap afterwards chooses.
    fingers.tap(1, {300, 250});
    EXPECT_EQ(quad._effective(), QuadRegion::bottomRight);
}

TEST(LiveSwitchingCamView, SizesAndPaints) {
    LiveSwitchingCam small(28, false);
    EXPECT_EQ(small.sizeHint(), QSize(28, 24));  // 23.8 rounded up
    LiveSwitchingCam big(104, true);
    big.freeze(0.25);
    QImage first(big.size(), QImage::Format_ARGB32_Premultiplied);
    first.fill(Qt::transparent);
    big.render(&first);
    big.freeze(0.75);
    QImage second(big.size(), QImage::Format_ARGB32_Premultiplied);
    second.fill(Qt::transparent);
    big.render(&second);
    // The eye looks the other way and the lamp changes colour.
    EXPECT_NE(first, second);
    // The lamp: bright green in the first half, pale green in the second.
    const QPoint lamp(int((50 + 17) * 1.04), int((45 - 13.5 - 1.4) * 1.04));
    EXPECT_GT(qGreen(first.pixel(lamp)), qRed(first.pixel(lamp)) + 80);
    EXPECT_GT(qRed(second.pixel(lamp)), 100);
}

class PlayerScreen : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(PlayerScreen, FileScreenFitLetterboxAndScreenshots) {
    const QString clip = clip1448();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    DeviceVideoPlayerPage page;
    page.title = QFileInfo(clip).fileName();
    page.file = clip;
    DeviceVideoPlayerPageView view(page);
    view.resize(960, 600);
    view.show();
    DeviceVideoPlayerPageState &state = view.state();
    ASSERT_TRUE(spinPlayerUntil([&] { return state._hasFrame; })) << state._error.value_or(u""_s).toStdString();
    auto *surface = qobject_cast<MpvSoftwareSurface *>(view.surface());
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(spinPlayerUntil([&] { return surface->framesShown() > 0; }));
    // The fit toggle names the mode a tap switches to, and is stored.
    auto *fit = view.findChild<QPushButton *>(u"FitToggle"_s);
    ASSERT_NE(fit, nullptr);
    ASSERT_TRUE(fit->isVisible());
    const bool before = state._curFitContain();
    fit->click();
    EXPECT_EQ(state._curFitContain(), !before);
    EXPECT_EQ(AppSettingsStore::loadFileFitContain(), !before);
    // Not a quad mosaic: never letterboxed, the view takes the whole area.
    EXPECT_FALSE(state.letterbox());
    EXPECT_EQ(view.videoBox()->size(), view.videoBox()->parentWidget()->size());
    state._player->setPaused(true);
    ASSERT_TRUE(spinPlayerUntil([&] { return !state._playing; }));
    // The capture time of the name, shown over the picture.
    ASSERT_TRUE(state._captureTime.has_value());
    for (const AppLanguage language : kPlayerScreenLanguages) {
        SCOPED_TRACE(storedWord(language).toStdString());
        L10n::setLanguage(language);
        ASSERT_TRUE(renderScreen(view, u"player_file"_s, language, QSize(960, 600)));
    }
    L10n::setLanguage(AppLanguage::en);
    QApplication::processEvents();
    EXPECT_TRUE(fit->text().contains(u"Fill screen"_s) || fit->text().contains(u"Original ratio"_s));

    // A Leap quad clip with the whole picture chosen is letterboxed.
    DeviceVideoPlayerPage quadPage;
    quadPage.title = u"2024-05-01_100000Z_60.mp4"_s;
    quadPage.file = home.root() + u"/"_s + quadPage.title;
    ASSERT_TRUE(QFile::copy(clip, *quadPage.file));
    AppSettingsStore::saveFileFitContain(true);
    DeviceVideoPlayerPageView quad(quadPage);
    quad.resize(960, 600);
    quad.show();
    ASSERT_TRUE(spinPlayerUntil([&] { return quad.state()._hasFrame; }));
    ASSERT_TRUE(quad.state()._isQuadMosaic());
    {
        EXPECT_TRUE(quad.state().letterbox());
        ASSERT_NE(quad.quadViewport(), nullptr);
        // The box takes the letterboxed shape at the next layout, which can
        // come after the first frame on a busy machine.
        const auto ratio = [&] { return double(quad.videoBox()->width()) / quad.videoBox()->height(); };
        spinPlayerUntil([&] { return std::abs(ratio() - 1448.0 / 938.0) <= 0.02; });
        EXPECT_NEAR(ratio(), 1448.0 / 938.0, 0.02);
    }
}

TEST_F(PlayerScreen, AQuadPictureTakesTapsPinchesAndDoubleTapsByTouch) {
    FakeClock clock;  // a finger's two taps come within the double-click time
    const QString clip = clip1448();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    DeviceVideoPlayerPage quadPage;
    quadPage.title = u"2024-05-01_100000Z_60.mp4"_s;
    quadPage.file = home.root() + u"/"_s + quadPage.title;
    ASSERT_TRUE(QFile::copy(clip, *quadPage.file));
    DeviceVideoPlayerPageView quad(quadPage);
    quad.resize(960, 600);
    quad.show();
    ASSERT_TRUE(spinPlayerUntil([&] { return quad.state()._hasFrame; }));
    QuadRegionViewport *viewport = quad.quadViewport();
    ASSERT_NE(viewport, nullptr);
    PinchZoom *zoom = quad.pinchZoom();
    ASSERT_NE(zoom, nullptr);
    auto *badge = quad.findChild<PinchZoomBadge *>();
    ASSERT_NE(badge, nullptr);
    ASSERT_TRUE(spinPlayerUntil([&] { return viewport->chipText().contains(::tr(u"点一路放大"_s)); }));
    TouchFingers fingers(viewport);
    const QPoint mid = viewport->rect().center();
    // A tap chooses a quadrant, and another returns to the mosaic.
    fingers.tap(1, QPoint(viewport->width() / 4, viewport->height() * 3 / 4));
    EXPECT_EQ(viewport->_effective(), QuadRegion::bottomLeft);
    fingers.tap(1, mid);
    EXPECT_EQ(viewport->_effective(), std::nullopt);
    // A pinch magnifies the picture; the badge above the mosaic shows it.
    fingers.press(1, mid - QPoint(50, 0)).commit();
    fingers.press(2, mid + QPoint(50, 0)).commit();
    fingers.move(2, mid + QPoint(150, 0)).commit();
    EXPECT_NEAR(zoom->scale(), 2, 1e-9);
    EXPECT_NEAR(quad.state()._zoom->value(), 2, 1e-9);
    EXPECT_TRUE(badge->badge()->isVisibleTo(&quad));
    fingers.release(2, mid + QPoint(150, 0)).release(1, mid - QPoint(50, 0)).commit();
    EXPECT_EQ(viewport->_effective(), std::nullopt);
    EXPECT_NEAR(zoom->scale(), 2, 1e-9);
    // A double tap returns to the whole picture.
    fingers.tap(1, mid);
    fingers.tap(1, mid);
    EXPECT_EQ(zoom->scale(), 1.0);
    EXPECT_EQ(quad.state()._zoom->value(), 1.0);
    EXPECT_FALSE(badge->badge()->isVisibleTo(&quad));
}

TEST_F(PlayerScreen, TheFaultReportButtonOpensTheLogView) {
    DeviceVideoPlayerPage missing;
    missing.title = u"gone.mp4"_s;
    missing.file = home.root() + u"/gone.mp4"_s;
    {
        Navigator navigator;
        auto *view = new DeviceVideoPlayerPageView(missing);
        navigator.push(view);
        navigator.resize(800, 480);
        navigator.show();
        ASSERT_NE(view->logButton(), nullptr);
        const int depth = navigator.depth();
        view->logButton()->click();
        EXPECT_NE(qobject_cast<LogViewPage *>(navigator.top()), nullptr);
        EXPECT_EQ(navigator.depth(), depth + 1);
    }
    // The player's teardown ends after a short pause of its own.
    QTest::qWait(300);
}

TEST_F(PlayerScreen, ErrorAndWaitingBodiesInEveryLanguage) {
    DeviceVideoPlayerPage missing;
    missing.title = u"gone.mp4"_s;
    missing.file = home.root() + u"/gone.mp4"_s;
    DeviceVideoPlayerPageView view(missing);
    ASSERT_TRUE(spinPlayerUntil([&] { return view.state()._error.has_value(); }));
    for (const AppLanguage language : kPlayerScreenLanguages) {
        SCOPED_TRACE(storedWord(language).toStdString());
        ASSERT_TRUE(renderScreen(view, u"player_missing_file"_s, language, QSize(800, 480)));
        const auto *label = view.findChild<QLabel *>();
        ASSERT_NE(label, nullptr);
    }
    L10n::setLanguage(AppLanguage::en);
    EXPECT_TRUE(view.state().errorText().startsWith(u"Video failed to load: "_s)) << view.state().errorText().toStdString();

    DeviceVideoPlayerPage live;
    live.title = u"front"_s;
    live.live = true;
    live.embedded = true;
    live.direct = true;
    live.url = QUrl(u"http://127.0.0.1:9/live.flv"_s);
    DeviceVideoPlayerPageView liveView(live);
    EXPECT_EQ(liveView.findChild<QWidget *>(u"PlayerBar"_s), nullptr);  // embedded: no bar
    for (const AppLanguage language : kPlayerScreenLanguages)
        ASSERT_TRUE(renderScreen(liveView, u"player_live_waiting"_s, language, QSize(800, 480)));
}

TEST_F(PlayerScreen, TheDumpCheckOpensFromTheBarAndShowsItsStatistics) {
    L10n::setLanguage(AppLanguage::zhHans);
    const QString clip = home.root() + u"/source.ts"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                      u"-frames:v"_s, u"25"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-f"_s,
                      u"mpegts"_s, clip});
    ASSERT_TRUE(made.ok()) << made.err.toStdString();
    cloudsim::FileHost host;
    ASSERT_TRUE(host.listen());
    host.addFile(u"/clip.ts"_s, clip);

    DeviceVideoPlayerPage page;
    page.title = u"2024-05-01_10-00-00-front.ts"_s;
    page.url = host.url(u"/clip.ts"_s);
    page.uid = u"0123456789ABCDEF0123456789ABCDEF"_s;
    QString dumpPath;
    {
        Navigator navigator;
        auto *player = new DeviceVideoPlayerPageView(page);
        navigator.push(player);
        navigator.resize(800, 520);
        navigator.show();
        ASSERT_NE(player->dumpButton(), nullptr);
        ASSERT_TRUE(player->dumpButton()->isVisible());
        const int depth = navigator.depth();
        player->dumpButton()->click();
        auto *check = qobject_cast<DeviceVideoPlayerPageView *>(navigator.top());
        ASSERT_NE(check, nullptr);
        ASSERT_NE(check, player);
        EXPECT_EQ(navigator.depth(), depth + 1);
        const DeviceVideoPlayerPage &cfg = check->state().config();
        EXPECT_TRUE(cfg.verifyDump);
        EXPECT_EQ(cfg.title, u"2024-05-01_10-00-00-front.ts (抓包验证)"_s);
        EXPECT_EQ(cfg.url, page.url);
        EXPECT_EQ(cfg.uid, page.uid);
        EXPECT_FALSE(cfg.live);
        EXPECT_FALSE(check->dumpButton()->isVisible());  // no check of a check
        EXPECT_EQ(check->state()._player, nullptr);
        ASSERT_NE(check->dumpView(), nullptr);
        ASSERT_TRUE(spinPlayerUntil([&] { return check->state()._dumpFinished; }));
        ASSERT_TRUE(spinPlayerUntil([&] {
            return check->dumpLabels().size() == 8 && check->dumpLabels()[1]->text() == u"状态: 流已结束 (EOF)"_s;
        }));
        dumpPath = *check->state()._dumpPath;
        EXPECT_EQ(check->dumpLabels()[2]->text(), u"文件: "_s + dumpPath);
        EXPECT_TRUE(check->dumpLabels()[7]->text().startsWith(u"✓"_s));
        for (const AppLanguage language : kPlayerScreenLanguages) {
            SCOPED_TRACE(storedWord(language).toStdString());
            ASSERT_TRUE(renderScreen(*check, u"player_dump_check"_s, language, QSize(800, 520)));
        }
        L10n::setLanguage(AppLanguage::en);
        QApplication::processEvents();
        EXPECT_TRUE(check->dumpLabels()[1]->text().startsWith(u"Status: Stream ended (EOF)"_s))
            << check->dumpLabels()[1]->text().toStdString();
        L10n::setLanguage(AppLanguage::zhHans);

        // Back: the check leaves like any player screen.
        QTest::keyClick(check, Qt::Key_Escape);
        ASSERT_TRUE(spinPlayerUntil([&] { return navigator.depth() == depth; }));
        EXPECT_EQ(navigator.top(), player);
    }
    QTest::qWait(300);
    EXPECT_EQ(media::readFile(dumpPath), media::readFile(clip));
}

// The surface that draws on a thread of its own (displays whose OpenGL runs
// on the CPU): the picture it shows, the fit through libmpv's aspect rule,
// and its drawing thread stopped before the context goes, whichever side is
// torn down first while pictures are still coming.
TEST(ThreadedVideoSurface, ShowsThePictureFollowsTheFitAndEndsCleanly) {
    const QString clip = media::workDir() + u"/threaded_red_320x240.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-y"_s, u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"color=c=red:size=320x240:rate=25"_s,
                      u"-t"_s, u"4"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-pix_fmt"_s,
                      u"yuv420p"_s, clip});
    ASSERT_TRUE(made.ok()) << made.err.toStdString();
    qputenv("RAVO_SOFTWARE_VIDEO", "1");
    const auto restore = qScopeGuard([] { qunsetenv("RAVO_SOFTWARE_VIDEO"); });
    const auto isRed = [](QRgb c) { return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60; };
    const auto isBlack = [](QRgb c) { return qRed(c) < 30 && qGreen(c) < 30 && qBlue(c) < 30; };

    auto player = std::make_unique<MpvPlayer>();
    ASSERT_TRUE(startNow(*player));
    ASSERT_TRUE(player->ok()) << player->error().toStdString();
    player->setProperty("loop-file", u"inf"_s);
    QWidget host;
    host.resize(400, 200);
    QWidget *surface = MpvVideoSurface::create(player.get(), &host);
    ASSERT_EQ(qobject_cast<MpvSoftwareSurface *>(surface), nullptr);
    ASSERT_TRUE(MpvVideoSurface::of(surface)->surfaceError().isEmpty());
    surface->setGeometry(0, 0, 400, 200);
    host.show();
    ASSERT_TRUE(awaitAnswer(player->open(clip)).isEmpty());
    // A 4:3 picture in a 2:1 surface: red in the middle, bars at the sides.
    ASSERT_TRUE(spinPlayerUntil([&] {
        const QImage shot = surface->grab().toImage();
        return isRed(shot.pixel(200, 100)) && isBlack(shot.pixel(8, 100));
    }));
    MpvVideoSurface::of(surface)->setContain(false);
    EXPECT_TRUE(spinPlayerUntil([&] { return isRed(surface->grab().toImage().pixel(8, 100)); }));

    // The player goes while pictures come: its context is freed only after
    // the drawing thread has ended, and the surface keeps its last picture.
    player->dispose();
    player.reset();
    QTest::qWait(100);
    EXPECT_TRUE(isRed(surface->grab().toImage().pixel(200, 100)));
    delete surface;

    // The surface goes first: the player gets its context back and can
    // give it to a new surface.
    player = std::make_unique<MpvPlayer>();
    ASSERT_TRUE(startNow(*player));
    player->setProperty("loop-file", u"inf"_s);
    surface = MpvVideoSurface::create(player.get(), &host);
    surface->setGeometry(0, 0, 400, 200);
    surface->show();
    ASSERT_TRUE(awaitAnswer(player->open(clip)).isEmpty());
    ASSERT_TRUE(spinPlayerUntil([&] { return isRed(surface->grab().toImage().pixel(200, 100)); }));
    delete surface;
    EXPECT_FALSE(player->hasRenderContext());
    surface = MpvVideoSurface::create(player.get(), &host);
    EXPECT_TRUE(MpvVideoSurface::of(surface)->surfaceError().isEmpty());
    EXPECT_TRUE(player->hasRenderContext());
    delete surface;
}

// The surface that draws on its own thread draws each picture into a buffer
// it already has: one made per frame was a block of megabytes for the
// allocator 25 times a second, which a half-hour of live views left behind
// as heap memory the process kept. A new size needs new buffers.
TEST(ThreadedVideoSurface, DrawsEveryPictureIntoTheBuffersItAlreadyHas) {
    const QString clip = media::workDir() + u"/threaded_bars_320x240.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-y"_s, u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                      u"-t"_s, u"4"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-pix_fmt"_s,
                      u"yuv420p"_s, clip});
    ASSERT_TRUE(made.ok()) << made.err.toStdString();
    qputenv("RAVO_SOFTWARE_VIDEO", "1");
    const auto restore = qScopeGuard([] { qunsetenv("RAVO_SOFTWARE_VIDEO"); });

    auto player = std::make_unique<MpvPlayer>();
    ASSERT_TRUE(startNow(*player));
    ASSERT_TRUE(player->ok()) << player->error().toStdString();
    player->setProperty("loop-file", u"inf"_s);
    QWidget host;
    host.resize(400, 200);
    QWidget *surface = MpvVideoSurface::create(player.get(), &host);
    surface->setGeometry(0, 0, 400, 200);
    host.show();
    int frames = 0;
    QObject::connect(player.get(), &MpvPlayer::frameReady, &host, [&] { ++frames; });
    ASSERT_TRUE(awaitAnswer(player->open(clip)).isEmpty());
    const MpvVideoSurface *drawn = MpvVideoSurface::of(surface);
    ASSERT_TRUE(spinPlayerUntil([&] { return frames >= 40; }));
    // The one on screen, the newest one, the one being drawn and two spares
    // at most; one per frame before.
    EXPECT_LE(drawn->pictureBuffersMade(), 5) << frames << " frames";
    EXPECT_GE(drawn->pictureBuffersMade(), 1);

    const int before = drawn->pictureBuffersMade();
    surface->setGeometry(0, 0, 300, 150);
    const int framesThen = frames;
    ASSERT_TRUE(spinPlayerUntil([&] { return frames >= framesThen + 40; }));
    EXPECT_GT(drawn->pictureBuffersMade(), before) << "no buffer of the new size";
    EXPECT_LE(drawn->pictureBuffersMade(), before + 5) << frames - framesThen << " frames at the new size";
    EXPECT_EQ(surface->grab().toImage().size(), QSize(300, 150));
    delete surface;
}

// The OpenGL surface comes from its own library beside the app library,
// opened when a first one is asked for; the others are made in place.
TEST(VideoSurfaceKinds, TheOpenGlSurfaceComesFromItsLibraryAndTheOthersFromTheAppLibrary) {
    const struct {
        const char *variable;
        bool openGl;
    } cases[] = {{"RAVO_OPENGL_VIDEO", true}, {"RAVO_SOFTWARE_VIDEO", false}, {nullptr, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "offscreen default");
        if (c.variable) qputenv(c.variable, "1");
        const auto restore = qScopeGuard([&] {
            if (c.variable) qunsetenv(c.variable);
        });
        QWidget host;
        std::unique_ptr<QWidget> surface(MpvVideoSurface::create(nullptr, &host));
        ASSERT_NE(MpvVideoSurface::of(surface.get()), nullptr);
        EXPECT_EQ(surface->inherits("QOpenGLWidget"), c.openGl);
        EXPECT_EQ(surface->parentWidget(), &host);
        if (!c.openGl) EXPECT_EQ(MpvVideoSurface::of(surface.get())->framebufferId(), -1);
    }
}

// A camera switch over a running live picture: the notice stands alone in
// the middle of the picture, naming the camera; under the buffering cover
// the cover says it instead; it goes after 2.5 s.
TEST_F(PlayerScreen, TheSwitchingNoticeStandsAloneOverARunningPicture) {
    FakeClock clock;
    const QString flv = home.root() + u"/live.flv"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                      u"-t"_s, u"20"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s, u"25"_s,
                      u"-pix_fmt"_s, u"yuv420p"_s, u"-f"_s, u"flv"_s, flv});
    ASSERT_TRUE(made.ok()) << made.err.toStdString();
    cloudsim::FileHost host;
    ASSERT_TRUE(host.listen());
    host.addFile(u"/live.flv"_s, flv);
    L10n::setLanguage(AppLanguage::zhHans);

    DeviceVideoPlayerPage page;
    page.title = u"前视"_s;
    page.live = true;
    page.embedded = true;
    page.direct = true;
    page.url = host.url(u"/live.flv"_s);
    page.camera = TeslaCamera::front;
    DeviceVideoPlayerPageView view(page);
    view.resize(800, 480);
    view.show();
    DeviceVideoPlayerPageState &state = view.state();
    // The clock keeps pace with real time while the stream opens; the
    // notice's time stands still afterwards.
    QElapsedTimer real;
    real.start();
    qint64 moved = 0;
    while (!(state._hasFrame && !state._buffering) && real.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        const qint64 now = real.elapsed();
        clock.advance(now - moved);
        moved = now;
    }
    ASSERT_TRUE(state._hasFrame) << state._error.value_or(u""_s).toStdString();
    ASSERT_NE(view.switchingNotice(), nullptr);
    EXPECT_FALSE(view.switchingNotice()->isVisible());
    auto *cover = view.findChild<QWidget *>(u"BufferingCover"_s);
    ASSERT_NE(cover, nullptr);

    page.camera = TeslaCamera::back;
    view.setConfig(page);
    QApplication::processEvents();
    ASSERT_EQ(state._switchingTo, std::optional(TeslaCamera::back));
    EXPECT_FALSE(cover->isVisible());
    ASSERT_TRUE(view.switchingNotice()->isVisible());
    EXPECT_EQ(view.switchingText()->text(), u"正在切换到 后视 画面"_s);
    EXPECT_EQ(view.switchingCam()->size(), QSize(28, 24));
    EXPECT_TRUE(view.switchingNotice()->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QRect area = view.switchingNotice()->parentWidget()->rect();
    EXPECT_LE((view.switchingNotice()->geometry().center() - area.center()).manhattanLength(), 2);
    view.switchingCam()->freeze(0.25);
    for (const AppLanguage language : kPlayerScreenLanguages) {
        SCOPED_TRACE(storedWord(language).toStdString());
        ASSERT_TRUE(renderScreen(view, u"player_live_switching"_s, language, QSize(800, 480)));
        EXPECT_TRUE(view.switchingNotice()->isVisible());
        const QLabel *text = view.switchingText();
        EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width()) << text->text().toStdString();
    }
    L10n::setLanguage(AppLanguage::en);
    QApplication::processEvents();
    EXPECT_EQ(view.switchingText()->text(), u"Switching to Rear…"_s);
    L10n::setLanguage(AppLanguage::zhHans);

    // The buffering cover carries the notice itself; the box stays away.
    state._buffering = true;
    emit state.changed();
    QApplication::processEvents();
    EXPECT_TRUE(cover->isVisible());
    EXPECT_FALSE(view.switchingNotice()->isVisible());
    const auto *coverText = cover->findChild<QLabel *>();
    ASSERT_NE(coverText, nullptr);
    EXPECT_EQ(coverText->text(), u"正在切换到 后视 画面"_s);
    // A view that has long had no picture says why instead, in place of
    // the switching words, never under them.
    state._reconnectAttempts = 5;
    emit state.changed();
    QApplication::processEvents();
    EXPECT_EQ(coverText->text(), state._liveStallReasonText());
    EXPECT_FALSE(coverText->text().contains(u"正在切换到"_s));
    state._reconnectAttempts = 0;
    emit state.changed();
    QApplication::processEvents();
    EXPECT_EQ(coverText->text(), u"正在切换到 后视 画面"_s);
    state._buffering = false;
    emit state.changed();
    QApplication::processEvents();
    EXPECT_TRUE(view.switchingNotice()->isVisible());

    // 2.5 s later it is gone.
    clock.advance(2400);
    QApplication::processEvents();
    EXPECT_TRUE(view.switchingNotice()->isVisible());
    clock.advance(100);
    QApplication::processEvents();
    EXPECT_FALSE(state._switchingTo.has_value());
    EXPECT_FALSE(view.switchingNotice()->isVisible());
}

// At the end the clip stays on its last picture, paused; play starts it
// again from the beginning.
TEST_F(PlayerScreen, PlayAtTheEndPlaysAgainFromTheStart) {
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    L10n::setLanguage(AppLanguage::zhHans);
    DeviceVideoPlayerPage page;
    page.title = QFileInfo(clip).fileName();
    page.file = clip;
    DeviceVideoPlayerPageView view(page);
    view.resize(640, 400);
    view.show();
    DeviceVideoPlayerPageState &state = view.state();
    ASSERT_TRUE(spinPlayerUntil([&] { return state._hasFrame; })) << state._error.value_or(u""_s).toStdString();
    MpvPlayer *player = state._player;
    ASSERT_TRUE(spinPlayerUntil([&] { return player->eofReached() && !state._playing; }, 20000));
    EXPECT_GE(state._positionMs, 1800);
    auto *surface = qobject_cast<MpvSoftwareSurface *>(view.surface());
    ASSERT_NE(surface, nullptr);
    auto *play = view.findChild<QToolButton *>(u"PlayPause"_s);
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(play->isVisible());
    EXPECT_EQ(play->text(), u"▶"_s);

    qint64 earliest = state._positionMs;
    QObject::connect(player, &MpvPlayer::positionChanged, &view,
                     [&earliest](qint64 ms) { earliest = std::min(earliest, ms); });
    const int framesBefore = surface->framesShown();
    play->click();
    ASSERT_TRUE(spinPlayerUntil([&] { return state._playing; })) << "still paused at " << state._positionMs;
    EXPECT_EQ(play->text(), u"❚❚"_s);
    ASSERT_TRUE(spinPlayerUntil([&] { return earliest < 1000; })) << earliest;
    // It plays on from there, showing new pictures of the clip.
    ASSERT_TRUE(spinPlayerUntil([&] { return state._positionMs > earliest + 200; })) << state._positionMs;
    ASSERT_TRUE(spinPlayerUntil([&] { return surface->framesShown() > framesBefore + 3; }));
    EXPECT_TRUE(showsAPicture(surface->lastFrame()));
    EXPECT_TRUE(showsAPicture(surface->grab().toImage()));
    // And to the end again.
    EXPECT_TRUE(spinPlayerUntil([&] { return player->eofReached() && !state._playing; }, 20000));
}

// A page pushed over a clip that plays on to its end behind it (the fault
// report, from the bar): back on the player, its time, its slider, its
// capture clock and its picture all tell where the clip is. With each
// surface a display without OpenGL gets: the software renderer drawing on the
// UI thread, and on a thread of its own (Xvfb, where the demo runs).
TEST_F(PlayerScreen, BackFromAPageOverItTheTimeTheSliderAndThePictureAgree) {
    const QString clip = numberedFileClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    L10n::setLanguage(AppLanguage::zhHans);
    struct Surface {
        const char *name;
        bool ownThread;
    };
    for (const Surface kind : {Surface{"on the UI thread", false}, Surface{"on a thread of its own", true}}) {
        SCOPED_TRACE(kind.name);
        if (kind.ownThread) qputenv("RAVO_SOFTWARE_VIDEO", "1");
        const auto restore = qScopeGuard([] { qunsetenv("RAVO_SOFTWARE_VIDEO"); });
        DeviceVideoPlayerPage page;
        page.title = QFileInfo(clip).fileName();
        page.file = clip;
        Navigator navigator(new QWidget);
        navigator.resize(640, 400);
        navigator.show();
        auto *view = new DeviceVideoPlayerPageView(page);
        navigator.push(view);
        DeviceVideoPlayerPageState &state = view->state();
        ASSERT_TRUE(spinPlayerUntil([&] { return state._hasFrame; })) << state._error.value_or(u""_s).toStdString();
        // The picture fills the area, so the whole of it is on the screen.
        if (state._curFitContain()) state.toggleFit();
        MpvPlayer *player = state._player;
        QWidget *surface = view->surface();
        ASSERT_NE(surface, nullptr);
        ASSERT_EQ(qobject_cast<MpvSoftwareSurface *>(surface) == nullptr, kind.ownThread);
        auto *slider = view->findChild<QSlider *>(u"SeekSlider"_s);
        auto *time = view->findChild<QLabel *>(u"SeekPosition"_s);
        auto *clock = view->findChild<QLabel *>(u"CaptureTime"_s);
        auto *play = view->findChild<QToolButton *>(u"PlayPause"_s);
        ASSERT_TRUE(slider && time && clock && play);
        ASSERT_TRUE(spinPlayerUntil([&] { return slider->isVisible() && state._playing; }));

        view->logButton()->click();
        ASSERT_NE(qobject_cast<LogViewPage *>(navigator.top()), nullptr);
        const qint64 coveredAt = state._positionMs;
        ASSERT_TRUE(spinPlayerUntil([&] { return player->eofReached() && !state._playing; }, 20000));
        ASSERT_GE(state._positionMs, coveredAt + 1000) << "it played on behind the page";
        ASSERT_TRUE(navigator.pop());
        ASSERT_EQ(navigator.top(), view);
        QApplication::processEvents();

        const qint64 at = qRound64(player->property("time-pos").toDouble() * 1000);
        EXPECT_GE(at, 3900);
        EXPECT_EQ(state._positionMs, at);
        EXPECT_EQ(slider->value(), at);
        EXPECT_EQ(slider->maximum(), state._effDurationMs());
        EXPECT_EQ(time->text(), DeviceVideoPlayerPageState::_formatDuration(at));
        ASSERT_TRUE(state._captureTime.has_value());
        EXPECT_TRUE(clock->isVisible());
        EXPECT_EQ(clock->text(), formatClipClock(state._captureTime->addMSecs(at)));
        EXPECT_EQ(play->text(), u"▶"_s);
        // The picture drawn on the screen is the one of that time (the
        // threaded surface hands its last picture over at the next paint).
        const int number = int(at / 40);
        EXPECT_TRUE(spinPlayerUntil([&] { return pictureNumber(surface->grab().toImage()) == number; }, 3000))
            << pictureNumber(surface->grab().toImage()) << " drawn, " << number << " at " << at << " ms";
        if (auto *software = qobject_cast<MpvSoftwareSurface *>(surface))
            EXPECT_EQ(pictureNumber(software->lastFrame()), number);
    }
}

// Space leaves a player open wherever the focus is: where the screen puts it
// as it opens over a screen whose button had it, on the controls the mouse
// gives it to, and at every stop of Tab. Escape still leaves.
TEST_F(PlayerScreen, SpaceNeverClosesIt) {
    const QString clip = numberedFileClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    L10n::setLanguage(AppLanguage::zhHans);
    DeviceVideoPlayerPage page;
    page.title = QFileInfo(clip).fileName();
    page.file = clip;
    auto *root = new QWidget;
    auto *below = new QPushButton(u"below"_s, root);
    Navigator navigator(root);
    navigator.resize(640, 400);
    navigator.show();
    navigator.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    below->setFocus();
    auto *view = new DeviceVideoPlayerPageView(page);
    navigator.push(view);
    DeviceVideoPlayerPageState &state = view->state();
    ASSERT_TRUE(spinPlayerUntil([&] { return state._hasFrame; })) << state._error.value_or(u""_s).toStdString();
    auto *slider = view->findChild<QSlider *>(u"SeekSlider"_s);
    auto *fit = view->findChild<QPushButton *>(u"FitToggle"_s);
    ASSERT_TRUE(slider && fit);
    ASSERT_TRUE(spinPlayerUntil([&] { return slider->isVisible(); }));

    const auto spaceLeavesItOpen = [&](const QString &where) {
        SCOPED_TRACE(where.toStdString());
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, Qt::Key_Space);
        QApplication::processEvents();
        // The fault report's button opens its page over the player: back.
        if (qobject_cast<LogViewPage *>(navigator.top())) navigator.pop();
        EXPECT_EQ(navigator.top(), view);
        EXPECT_FALSE(state._exitRequested);
    };
    spaceLeavesItOpen(u"as it opens"_s);
    QTest::mouseClick(slider, Qt::LeftButton, {}, slider->rect().center());
    spaceLeavesItOpen(u"after a click on the slider"_s);
    QTest::mouseClick(fit, Qt::LeftButton);
    spaceLeavesItOpen(u"after a click on the fit toggle"_s);
    const QList<QPointer<QWidget>> stops = walkFocusWithTab(view, [&](QWidget *focus) {
        spaceLeavesItOpen(u"on "_s + focus->metaObject()->className() + u" "_s + focus->objectName());
    });
    EXPECT_GE(stops.size(), 3);
    ASSERT_FALSE(state._exitRequested);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(spinPlayerUntil([&] { return navigator.depth() == 1; }));
}
