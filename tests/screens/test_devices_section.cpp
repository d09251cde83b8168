// The Devices section on screen: its three bodies in every language and two
// window sizes, the count line, what a tap and the settings button do, and
// the long-press drag that reorders the cards, with the arrows of the lifted
// card; the pull gestures that refresh the list.

#include "core/app_auth_api.h"
#include "core/app_settings_store.h"
#include "core/device_storage_api.h"
#include "core/l10n.h"
#include "core/sentry_alerts.h"
#include "home/home_page_state.h"
#include "screens/device_card.h"
#include "screens/devices_section.h"
#include "screens/navigator.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QToolButton>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kUidC = u"00112233445566778899AABBCCDDEEFF"_s;
const AppLanguage kLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

class DevicesSectionTest : public ::testing::Test {
protected:
    // The resets clear state that outlives a single test, such as the signed-in account, the
    // sentry alerts, the settings and the server maps, so each test starts the same whatever ran
    // before it.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();  // not signed in: a refresh asks no cloud
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        HomeServerMaps::resetForTests();
    }
    // The order matters: the section holds a reference to the state, so it goes first. The event
    // pump then lets pending deletions and queued calls run before the stores they may touch are
    // reset.
    void TearDown() override {
        section.reset();
        state.reset();
        pumpEvents(20);
        HomeServerMaps::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        AppSettingsStore::resetForTests();
        L10n::resetForTests();
    }

    // An unstarted controller (its fields set by hand) and the section over
    // it, rebuilt on every change as the home shell does.
    void make(QStringList bound, bool loading) {
        const AppUserSession session(u"token"_s, u"13800138000"_s, u"张三"_s, u"user"_s, bound,
                                     AppMembership::defaults());
        state = std::make_unique<HomePageState>(HomePage{.session = session}, HomeCollaborators::recording(journal));
        // The flag is written before the section is constructed because nothing here calls rebuild
        // afterwards; the render test reads body() right after this helper returns.
        state->_loadingBoundDevices = loading;
        section = std::make_unique<DevicesSection>(*state);
        // The section is the context object of the connection, so Qt drops the connection when the
        // section dies and the captured raw pointer is not used after that. This also holds once a
        // test hands the section over to a navigator.
        QObject::connect(state.get(), &HomePageState::changed, section.get(), [s = section.get()] { s->rebuild(); });
    }

    // Three cards: the current one online and throttled, one offline with a
    // notice, one still connecting.
    void makeThreeCards() {
        make({kUidA, kUidB, kUidC}, false);
        // Past the connect grace, so the cloud's offline word counts.
        (void)DeviceStorageApi::inConnectGrace();
        // One second more than the grace period, moved on the fake clock, so no test really waits
        // for it. The grace query comes before this step and its answer is dropped; it is called
        // only for its effect.
        clock.advance(DeviceStorageApi::kConnectGraceMs + 1'000);
        DeviceMember member;
        member.throttled = true;
        member.limitLabel = u"2Mbps"_s;
        // The name is long on purpose: CountLineAndCurrentName relies on it not fitting a window
        // 420 wide.
        DeviceItem a = DeviceItem::forBoundDevice(u"dev-001"_s, u"车库里的 Model Y 长名字长名字长名字长名字长名字"_s, kUidA,
                                                  {.mcuVersion = u"V1.4.2_20261120"_s, .member = member});
        // copyWith gives back a changed item, so its result has to be assigned. The card and
        // bridge values are set together with their "known" flags.
        a = a.copyWith({.tfCardPresent = true, .tfCardKnown = true, .bridgeMode = u"tf"_s, .bridgeModeKnown = true,
                        .isConnected = true, .isRegistered = true, .diskWarn = u"tf"_s});
        SentryState sentry;
        sentry.newCount = 2;
        sentry.cardText = u"哨兵模式拍到 2 段新视频，车辆周围有人靠近，请及时查看"_s;
        SentryAlerts::replaceAll({{kUidA, sentry}});
        DeviceItem b = DeviceItem::forBoundDevice(u"dev-002"_s, u"Veyra_543210"_s, kUidB);
        DeviceItem c = DeviceItem::forBoundDevice(u"dev-003"_s, u"家用车"_s, kUidC, {.mcuVersion = u"V1.3.0"_s});
        // Registered and online for the server, yet without isConnected as the first device has
        // it: this combination makes the card that is still connecting.
        c = c.copyWith({.isRegistered = true});
        // Both maps are keyed by the device's uid, not by its "dev-00x" id, and are written
        // directly, so no server is asked.
        HomeServerMaps::_serverOnlineByUid = {{kUidA, true}, {kUidB, false}, {kUidC, true}};
        HomeServerMaps::_serverNoticesByUid.insert(
            kUidB, {DeviceNotice{.text = u"流量即将用完，请及时续费，以免影响远程查看"_s, .level = u"warn"_s,
                                 .when = u"offline"_s}});
        // Writing these fields emits no signal. The section learns of them from the explicit
        // rebuild below, so that call has to stay last.
        state->_devices = {a, b, c};
        state->_currentDeviceId = a.id;
        section->rebuild();
    }

    // Reads the order from the state, not from the widgets, so a test can tell a committed reorder
    // from a gap that merely moved on screen.
    QStringList ids() const {
        QStringList out;
        for (const DeviceItem &d : state->_devices) out << d.id;
        return out;
    }

    // A point inside the card's body, away from its buttons.
    static QPoint bodyPoint(DeviceCard *card) { return QPoint(card->width() / 3, card->height() - 24); }

    // Holds the left button on the card until it lifts.
    LiftedDeviceCard *longPress(DeviceCard *card) {
        // The button stays down when this helper returns, so the caller must send the release to
        // the same card. The drag test sends its moves in between.
        QTest::mousePress(card, Qt::LeftButton, {}, bodyPoint(card));
        // The lift comes from a timer, so events must run while waiting. ASSERT cannot be used in
        // a function that returns a value; on a timeout the result is null and the callers assert
        // on that.
        EXPECT_TRUE(waitUntil([&] { return section->liftedCard() != nullptr; }, 3000));
        return section->liftedCard();
    }

    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    TempHome home;
    FakeClock clock;
    // The state is declared before the section, so that even without TearDown the members are
    // destroyed in the needed order: section first, then state.
    std::unique_ptr<HomePageState> state;
    std::unique_ptr<DevicesSection> section;
};

// Every visible plain label shows its whole text (elided ones excepted).
void expectLabelsFit(QWidget &root, const QString &where) {
    for (QLabel *label : root.findChildren<QLabel *>()) {
        // Visibility is asked relative to the root, so the check also works when the root itself
        // is not shown. Rich text is left out because text() would return its markup, whose width
        // says nothing about what is drawn.
        if (!label->isVisibleTo(&root) || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
        if (qobject_cast<ElidedLabel *>(label)) continue;
        // A wrapped label can only run out of height, a single-line label only out of width, so
        // each kind gets its own measure.
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << where.toStdString() << ": " << label->text().toStdString();
        } else {
            // One pixel of slack allows for rounding of the text width.
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width() + 1)
                << where.toStdString() << ": " << label->text().toStdString();
        }
    }
}

// Three bodies, two sizes and three languages make 18 renders. The body is checked once per case
// before rendering, since it depends on the state and not on size or language.
TEST_F(DevicesSectionTest, RendersWaitingEmptyAndCardsInEveryLanguage) {
    const QSize sizes[] = {QSize(420, 800), QSize(1280, 720)};
    struct Case {
        QString name;
        // The closures run inside the loop, not when the list is built, so each case builds its
        // own state and section just before it is used.
        std::function<void()> setUp;
        DevicesSection::Body body;
    };
    const QList<Case> cases{
        {u"waiting"_s, [this] { make({kUidA}, true); }, DevicesSection::Body::waiting},
        {u"empty"_s, [this] { make({}, false); }, DevicesSection::Body::empty},
        {u"cards"_s, [this] { makeThreeCards(); }, DevicesSection::Body::cards},
    };
    for (const Case &c : cases) {
        c.setUp();
        EXPECT_EQ(section->body(), c.body) << c.name.toStdString();
        for (const QSize size : sizes) {
            for (const AppLanguage language : kLanguages) {
                // The name carries the body and the width, for example devices_section_cards_420.
                // The language goes to renderScreen separately and is added to the name only for
                // failure messages.
                const QString name = u"devices_section_%1_%2"_s.arg(c.name).arg(size.width());
                ASSERT_TRUE(renderScreen(*section, name, language, size)) << name.toStdString();
                const QString where = name + u" "_s + storedWord(language);
                expectLabelsFit(*section, where);
                // No card is wider than the list: nothing is cut at its edge.
                for (DeviceCard *card : section->cardWidgets())
                    EXPECT_LE(card->width(), section->scrollArea()->viewport()->width()) << where.toStdString();
            }
        }
        // The section must go before the next case calls make, which replaces the state first: an
        // old section would then still refer to a destroyed state.
        section.reset();
        state.reset();
        // The loop ends with English, so the language is put back for the next case.
        L10n::setLanguage(AppLanguage::zhHans);
    }
}

TEST_F(DevicesSectionTest, CountLineAndCurrentName) {
    makeThreeCards();
    EXPECT_EQ(section->countLabel()->text(), u"设备数 3/16"_s);
    // fullText() keeps the whole string while text() holds what is drawn after the cut, so the
    // test can check the content here and the ellipsis below.
    EXPECT_EQ(section->currentLabel()->fullText(), u"当前：车库里的 Model Y 长名字长名字长名字长名字长名字"_s);
    section->resize(420, 800);
    section->show();
    pumpEvents();
    // Too long for the line: cut, never wrapped or overflowing.
    EXPECT_TRUE(section->currentLabel()->text().endsWith(u"…"_s)) << section->currentLabel()->text().toStdString();
    EXPECT_EQ(section->cardWidgets().size(), 3);
    EXPECT_TRUE(section->cardWidget(u"dev-001"_s)->isCurrent());

    // No changed signal is emitted here: switching the language alone must be enough to update the
    // line.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(section->countLabel()->text(), u"Devices 3/16"_s);
    // A name is the user's words, even when they match a text of the program.
    state->_devices[0] = state->_devices[0].copyWith({.name = u"设置"_s});
    // Fields edited by hand announce nothing, so the test emits the signal itself and goes through
    // the connection made in make().
    emit state->changed();
    EXPECT_EQ(section->currentLabel()->fullText(), u"Current: 设置"_s);

    state->_devices.removeLast();
    emit state->changed();
    EXPECT_EQ(section->countLabel()->text(), u"Devices 2/16"_s);
    EXPECT_EQ(section->cardWidgets().size(), 2);

    // The current id is cleared together with the list, so it does not name a device that is gone.
    // The line for the current device must then be hidden, not just empty.
    state->_currentDeviceId.reset();
    state->_devices.clear();
    emit state->changed();
    EXPECT_EQ(section->countLabel()->text(), u"Devices 0/16"_s);
    EXPECT_FALSE(section->currentLabel()->isVisibleTo(section.get()));
    EXPECT_EQ(section->cardWidgets().size(), 0);
    EXPECT_EQ(section->body(), DevicesSection::Body::empty);
}

TEST_F(DevicesSectionTest, TapSelectsTheCardAndSettingsAsksForTheSettingsScreen) {
    makeThreeCards();
    section->resize(420, 800);
    section->show();
    pumpEvents();
    // These pointers are kept across the selection below on purpose: the test needs the cards to
    // be updated in place, not replaced.
    DeviceCard *a = section->cardWidget(u"dev-001"_s);
    DeviceCard *b = section->cardWidget(u"dev-002"_s);
    // The baseline of the build counter. Losing the current tag must raise it, while a later
    // rebuild without changes must not.
    const int buildsOfA = a->builds();

    QSignalSpy settings(state.get(), &HomePageState::deviceSettingsRequested);
    QTest::mouseClick(b->settingsButton(), Qt::LeftButton);
    ASSERT_EQ(settings.size(), 1);
    // The first argument of the first emission is the device id. It belongs to the second card
    // although the first is current, so the button acts on its own card.
    EXPECT_EQ(settings.at(0).at(0).toString(), u"dev-002"_s);
    EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s) << "the settings button is not a tap on the card";

    QTest::mouseClick(b, Qt::LeftButton, {}, bodyPoint(b));
    EXPECT_EQ(state->_currentDeviceId, u"dev-002"_s);
    // The same widgets show the new state.
    EXPECT_EQ(section->cardWidget(u"dev-002"_s), b);
    EXPECT_TRUE(b->isCurrent());
    EXPECT_FALSE(a->isCurrent());
    // The tag is looked up by object name, so its presence is checked apart from the isCurrent()
    // flag.
    EXPECT_EQ(b->findChild<QLabel *>(u"currentDeviceTag"_s) != nullptr, true);

    // A rebuild that changes nothing on a card leaves its widgets alone.
    const int buildsNow = a->builds();
    EXPECT_GT(buildsNow, buildsOfA);  // it lost its current tag
    section->rebuild();
    EXPECT_EQ(a->builds(), buildsNow);
}

TEST_F(DevicesSectionTest, BothHotspotLinksOpenTheHotspotPage) {
    make({}, false);
    Navigator navigator;
    // After release() the fixture's pointer is null, so the rest of the test reaches the section
    // through navigator.root(). The navigator is a local, so it destroys the section before
    // TearDown destroys the state.
    navigator.replace(section.release());  // the navigator owns its screens
    navigator.resize(420, 800);
    navigator.show();
    pumpEvents();
    auto *root = navigator.root();
    // With no devices the section has both links at once: the one always looked up by
    // "hotspotButton" and the one of the empty body.
    for (const QString &name : {u"hotspotButton"_s, u"emptyHotspotButton"_s}) {
        auto *button = root->findChild<QAbstractButton *>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        pumpEvents();
        // The depth counts the root too, so 2 means exactly one page was opened. The pop below
        // brings it back to 1, which lets the second button be checked against the same number.
        ASSERT_EQ(navigator.depth(), 2) << name.toStdString();
        EXPECT_EQ(navigator.top()->objectName(), u"HotspotPairStandInPage"_s);
        navigator.pop();
    }
    EXPECT_EQ(root->findChild<QToolButton *>(u"hotspotButton"_s)->toolTip(), u"热点直连"_s);
}

TEST_F(DevicesSectionTest, LiftedCardShowsArrowsOnlyWhereTheCardCanMove) {
    struct Case {
        int cards;
        int lifted;
        bool up;
        bool down;
    };
    // Up needs a card above and down needs one below: index 1 of 3 has both, index 0 only down,
    // index 2 only up, and a single card neither.
    const Case cases[] = {{3, 0, false, true}, {3, 1, true, true}, {3, 2, true, false}, {1, 0, false, false}};
    for (const Case &c : cases) {
        makeThreeCards();
        // The list is cut from its end, so dev-001, the current device, remains in every case.
        state->_devices = state->_devices.mid(0, c.cards);
        section->rebuild();
        section->resize(420, 800);
        section->show();
        pumpEvents();
        const QList<DeviceCard *> cards = section->cardWidgets();
        ASSERT_EQ(cards.size(), c.cards);
        const QStringList before = ids();
        DeviceCard *card = cards[c.lifted];
        LiftedDeviceCard *lifted = longPress(card);
        ASSERT_NE(lifted, nullptr);
        EXPECT_EQ(lifted->showUp(), c.up) << c.cards << " cards, lifted " << c.lifted;
        EXPECT_EQ(lifted->showDown(), c.down) << c.cards << " cards, lifted " << c.lifted;
        // The blink value changes with time, so only its range is checked and no exact value.
        EXPECT_GE(lifted->blink(), 0.0);
        EXPECT_LE(lifted->blink(), 1.0);
        // The release goes to the pressed card, not to the lifted copy, and at the point of the
        // press, so the pointer has not moved between the two.
        QTest::mouseRelease(card, Qt::LeftButton, {}, bodyPoint(card));
        pumpEvents();
        EXPECT_EQ(section->liftedCard(), nullptr);
        // Dropped where it was lifted: no reorder, and no tap either.
        EXPECT_EQ(ids(), before);
        EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s);
        // Same order as in TearDown, needed because the next round's make() replaces the state
        // before the section.
        section.reset();
        state.reset();
    }
}

TEST_F(DevicesSectionTest, LongPressDragFromFirstToLastReorders) {
    makeThreeCards();
    section->resize(420, 1000);
    section->show();
    pumpEvents();
    QList<DeviceCard *> cards = section->cardWidgets();
    ASSERT_EQ(cards.size(), 3);
    DeviceCard *first = cards[0];
    ASSERT_NE(longPress(first), nullptr);
    // Events keep going to the lifted card's widget, which moves in the list
    // as the gap does: the path is planned in the section's coordinates.
    const auto at = [&](QPoint inSection) { return first->mapFrom(section.get(), inSection); };
    // Both ends are fixed in the section's coordinates before the first move. Worked out later,
    // they would shift along with the card.
    const QPoint start = first->mapTo(section.get(), bodyPoint(first));
    // The end keeps the x of the start and lies 8 pixels above the last card's lower edge, deep
    // enough in that card to pass it.
    const QPoint end(start.x(), cards[2]->mapTo(section.get(), QPoint(0, cards[2]->height() - 8)).y());
    // Steps of 20 pixels imitate a real drag instead of one jump. From y 100 to 450 the moves
    // would be 100, 120 and so on to 440, and the line below adds the exact end. Each point is
    // mapped anew because the card may have moved since the last one.
    for (int y = start.y(); y < end.y(); y += 20) QTest::mouseMove(first, at(QPoint(start.x(), y)));
    QTest::mouseMove(first, at(end));
    pumpEvents();
    EXPECT_EQ(section->cardWidgets().indexOf(first), 2) << "the gap follows the pointer";
    ASSERT_TRUE(renderScreen(*section, u"devices_section_dragging"_s, AppLanguage::zhHans, section->size()));
    QTest::mouseRelease(first, Qt::LeftButton, {}, at(end));
    pumpEvents();
    EXPECT_EQ(section->liftedCard(), nullptr);
    // The dragged device is taken out and put at the end; the other two keep their order. The
    // state is compared only after the release.
    EXPECT_EQ(ids(), (QStringList{u"dev-002"_s, u"dev-003"_s, u"dev-001"_s}));
    const QList<DeviceCard *> after = section->cardWidgets();
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[2], first) << "the same widget, now last";
    EXPECT_EQ(after[0]->cardId(), u"dev-002"_s);
    EXPECT_EQ(first->graphicsEffect(), nullptr) << "the dropped card is drawn again";
    EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s) << "a drag is not a tap";
}

TEST_F(DevicesSectionTest, PullingDownOrScrollingUpAtTheTopRefreshes) {
    make({}, false);
    section->resize(420, 800);
    section->show();
    pumpEvents();
    ASSERT_EQ(section->body(), DevicesSection::Body::empty);
    // Both signals are counted over the whole test and never cleared, so the expected counts grow
    // 1, 2, 3 with each way of refreshing.
    QSignalSpy started(section.get(), &DevicesSection::refreshStarted);
    QSignalSpy finished(section.get(), &DevicesSection::refreshFinished);
    QWidget *list = section->scrollArea()->widget();

    // A short pull springs back without refreshing.
    QTest::mousePress(list, Qt::LeftButton, {}, QPoint(40, 40));
    // This pull covers 40 pixels and the next one 200. The test fixes only that the threshold lies
    // between them, so it can change within that range without breaking anything here.
    for (int y = 40; y <= 80; y += 10) QTest::mouseMove(list, QPoint(40, y));
    QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(40, 80));
    EXPECT_EQ(started.size(), 0);

    // Far enough: the refresh runs to its end.
    QTest::mousePress(list, Qt::LeftButton, {}, QPoint(40, 40));
    for (int y = 40; y <= 240; y += 10) QTest::mouseMove(list, QPoint(40, y));
    QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(40, 240));
    EXPECT_EQ(started.size(), 1);
    // Waiting for the end matters for the next step too, which should start from an idle section.
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 1; }, 3000));
    EXPECT_FALSE(section->refreshing());

    // Three wheel steps up at the top.
    QWidget *viewport = section->scrollArea()->viewport();
    // An angle delta of 120 is one notch of a usual wheel, and a positive y means scrolling up.
    // Three notches must start one refresh, not three: the count goes from 1 to 2.
    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(QPointF(40, 40), viewport->mapToGlobal(QPointF(40, 40)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    EXPECT_EQ(started.size(), 2);
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 2; }, 3000));

    section->pullRefresh();  // what F5 runs
    EXPECT_EQ(started.size(), 3);
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 3; }, 3000));
}

}  // namespace
