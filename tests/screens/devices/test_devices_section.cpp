// The Devices section on screen: its three bodies in every language and two
// window sizes, the count line, what a tap and the settings button do, and
// the long-press drag that reorders the cards, with the arrows of the lifted
// card; the pull gestures that refresh the list.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "models/app_settings_store.h"
#include "screens/devices/device_card.h"
#include "screens/devices/devices_section.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/marquee_text.h"
#include "screens/widgets/navigator.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QToolButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// These UIDs key the server maps, the Sentry states and the signal notes, so a device and the
// entries meant for it must be built from the same constant. A mismatch would not fail to compile:
// the card would simply show no notice or Sentry line.
const QString kDevicesSectionUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kDevicesSectionUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kUidC = u"00112233445566778899AABBCCDDEEFF"_s;
// English comes last, so a loop over this array leaves the program in English. Tests that build
// another case after such a loop set zhHans again first.
const AppLanguage kDevicesSectionLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// A test calls make or makeThreeCards, changes the controller's fields directly, then lets the
// section catch up by calling rebuild or emitting changed. The stores behind the cards are
// process-wide statics, so they are reset on both sides of a test.
class DevicesSectionTest : public ::testing::Test {
protected:
    // The fixture's members already exist when SetUp runs, so these resets happen with the
    // temporary home and the fake clock in place.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();  // not signed in: a refresh asks no cloud
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        HomeServerMaps::resetForTests();
    }
    void TearDown() override {
        // The section goes before the controller it was built on, and events still queued get a
        // chance to run before the stores under them are cleared. After a test that released the
        // section the pointer is null and the reset does nothing.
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
        // The section of an earlier make must be gone by now: this assignment destroys the
        // previous controller, which that section still refers to. Tests that call make in a loop
        // therefore reset section and then state at the end of a pass.
        state = std::make_unique<HomePageState>(HomePage{.session = session}, HomeCollaborators::recording(journal));
        // With no devices filled in, this flag and the bound list choose the body: one bound UID
        // and true gives the waiting body, an empty list and false gives the empty one.
        state->_loadingBoundDevices = loading;
        section = std::make_unique<DevicesSection>(*state);
        // The section is also the connection's context object, so Qt drops the connection when the
        // section is destroyed and the lambda is not called with a dead pointer.
        QObject::connect(state.get(), &HomePageState::changed, section.get(), [s = section.get()] { s->rebuild(); });
    }

    // Three cards: the current one online and throttled, one offline with a
    // notice, one still connecting.
    void makeThreeCards() {
        make({kDevicesSectionUidA, kDevicesSectionUidB, kUidC}, false);
        // Past the connect grace, so the cloud's offline word counts.
        (void)DeviceStorageApi::inConnectGrace();
        // One second beyond the grace, on the fake clock, so the test does not sit through it.
        clock.advance(DeviceStorageApi::kConnectGraceMs + 1'000);
        DeviceMember member;
        member.throttled = true;
        member.limitLabel = u"2Mbps"_s;
        // The first card is the crowded one: a name too long for a 420 px window, a speed limit, a
        // disk warning and a Sentry line. It gives the layout checks something to squeeze.
        DeviceItem a =
            DeviceItem::forBoundDevice(u"dev-001"_s, u"车库里的 Model Y 长名字长名字长名字长名字长名字"_s,
                                       kDevicesSectionUidA, {.mcuVersion = u"V1.4.2_20261120"_s, .member = member});
        // copyWith hands back the changed item, so the result has to be assigned. The card and
        // bridge values are set along with their Known flags.
        a = a.copyWith({.tfCardPresent = true, .tfCardKnown = true, .bridgeMode = u"tf"_s, .bridgeModeKnown = true,
                        .isConnected = true, .isRegistered = true, .diskWarn = u"tf"_s});
        SentryState sentry;
        sentry.newCount = 2;
        sentry.cardText = u"哨兵模式拍到 2 段新视频，车辆周围有人靠近，请及时查看"_s;
        SentryAlerts::replaceAll({{kDevicesSectionUidA, sentry}});
        DeviceItem b = DeviceItem::forBoundDevice(u"dev-002"_s, u"Veyra_543210"_s, kDevicesSectionUidB);
        DeviceItem c = DeviceItem::forBoundDevice(u"dev-003"_s, u"家用车"_s, kUidC, {.mcuVersion = u"V1.3.0"_s});
        // Registered and online to the cloud below, but never marked isConnected: that combination
        // makes this the card that is still connecting.
        c = c.copyWith({.isRegistered = true});
        HomeServerMaps::_serverOnlineByUid = {{kDevicesSectionUidA, true}, {kDevicesSectionUidB, false}, {kUidC, true}};
        HomeServerMaps::_serverNoticesByUid.insert(
            kDevicesSectionUidB,
            {DeviceNotice{
                .text = u"流量即将用完，请及时续费，以免影响远程查看"_s, .level = u"warn"_s, .when = u"offline"_s}});
        state->_devices = {a, b, c};
        state->_currentDeviceId = a.id;
        // Fields written directly emit no changed signal, so the section has to be told to read
        // them.
        section->rebuild();
    }

    // The order held by the controller, not the order on screen. During a drag the two differ,
    // because the widgets move with the gap before the drop is committed.
    QStringList ids() const {
        QStringList out;
        for (const DeviceItem &d : state->_devices) out << d.id;
        return out;
    }

    // A point inside the card's body, away from its buttons.
    static QPoint bodyPoint(DeviceCard *card) { return QPoint(card->width() / 3, card->height() - 24); }

    // Holds the left button on the card until it lifts.
    LiftedDeviceCard *longPress(DeviceCard *card) {
        // The button stays down on return, so the caller has to send the matching mouseRelease on
        // the same card to end the lift.
        QTest::mousePress(card, Qt::LeftButton, {}, bodyPoint(card));
        EXPECT_TRUE(waitUntil([&] { return section->liftedCard() != nullptr; }, 3000));
        // Null when nothing was lifted within three seconds. The expectation above records the
        // failure but does not stop the test, so callers assert on the pointer before using it.
        return section->liftedCard();
    }

    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    // Home and clock are declared ahead of state and section. Members are destroyed in reverse
    // order, so both outlast the objects that may still use them.
    TempHome home;
    FakeClock clock;
    std::unique_ptr<HomePageState> state;
    std::unique_ptr<DevicesSection> section;
};

// Every visible plain label shows its whole text (elided ones excepted).
void expectSectionLabelsFit(QWidget &root, const QString &where) {
    for (QLabel *label : root.findChildren<QLabel *>()) {
        // isVisibleTo asks whether the label would show if root were shown, so the check does not
        // depend on root being on screen. Rich text is left out because its text() includes the
        // markup, which would be measured as if it were words.
        if (!label->isVisibleTo(&root) || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
        if (qobject_cast<ElidedLabel *>(label)) continue;
        if (label->wordWrap()) {
            // A wrapped label is limited by its height: the lines it needs at its present width
            // must fit in the height the layout gave it.
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << where.toStdString() << ": " << label->text().toStdString();
        } else {
            // A label on one line is limited by its width, with one pixel of tolerance.
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width() + 1)
                << where.toStdString() << ": " << label->text().toStdString();
        }
    }
}

// Every visible part lies inside the section across its width, and what is
// inside the list inside the list's viewport: nothing is pushed past an edge.
void expectNothingOverflows(DevicesSection &section, const QString &where) {
    QWidget *viewport = section.scrollArea()->viewport();
    QWidget *list = section.scrollArea()->widget();
    // The viewport's rectangle is brought into the section's coordinates, the same system the
    // widgets are mapped to below, so the edges can be compared directly.
    const QRect viewportRect(viewport->mapTo(&section, QPoint(0, 0)), viewport->size());
    for (QWidget *w : section.findChildren<QWidget *>()) {
        // Hidden widgets may keep stale geometry, and windows have a position of their own, so
        // neither says anything about the section's layout.
        if (!w->isVisibleTo(&section) || w->isWindow()) continue;
        const QRect r(w->mapTo(&section, QPoint(0, 0)), w->size());
        // isAncestorOf is false for the list itself, so the list, like the header, is measured
        // against the section's edges and only its descendants against the viewport.
        const bool inList = list->isAncestorOf(w);
        const int left = inList ? viewportRect.left() : 0;
        // QRect::right() is left + width - 1, hence the - 1 here: in a 420 px section the last
        // permitted column is 419.
        const int right = inList ? viewportRect.right() : section.width() - 1;
        EXPECT_GE(r.left(), left) << where.toStdString() << ": " << w->metaObject()->className() << " "
                                  << w->objectName().toStdString();
        EXPECT_LE(r.right(), right) << where.toStdString() << ": " << w->metaObject()->className() << " "
                                    << w->objectName().toStdString() << " right " << r.right() << " > " << right;
    }
    // A card is as high as its contents need at its width: no facts line cut
    // off, no room added below them.
    for (DeviceCard *card : section.cardWidgets()) {
        EXPECT_EQ(card->height(), card->heightForWidth(card->width()))
            << where.toStdString() << ": " << card->cardId().toStdString();
        DeviceFactsText *facts = card->factsText();
        // A card without a facts text, or with a hidden one, has no lines that could be cut off.
        if (!facts || !facts->isVisibleTo(card)) continue;
        EXPECT_GE(facts->height(), facts->heightForWidth(facts->width()))
            << where.toStdString() << ": " << card->cardId().toStdString() << " "
            << facts->shownLines().join(u" / "_s).toStdString();
    }
}

TEST_F(DevicesSectionTest, RendersWaitingEmptyAndCardsInEveryLanguage) {
    const QSize sizes[] = {QSize(420, 800), QSize(1280, 720)};
    // The set-up is stored as a function and run inside the loop, because the cases share the
    // fixture's single state and section and can only exist one after another.
    struct Case {
        QString name;
        std::function<void()> setUp;
        DevicesSection::Body body;
    };
    const QList<Case> cases{
        {u"waiting"_s, [this] { make({kDevicesSectionUidA}, true); }, DevicesSection::Body::waiting},
        {u"empty"_s, [this] { make({}, false); }, DevicesSection::Body::empty},
        {u"cards"_s, [this] { makeThreeCards(); }, DevicesSection::Body::cards},
    };
    for (const Case &c : cases) {
        c.setUp();
        EXPECT_EQ(section->body(), c.body) << c.name.toStdString();
        for (const QSize size : sizes) {
            for (const AppLanguage language : kDevicesSectionLanguages) {
                // The name holds the case and the width, as in devices_section_cards_420, while
                // the language goes to renderScreen separately. The text for failure messages adds
                // the language, so a failing combination can be told apart.
                const QString name = u"devices_section_%1_%2"_s.arg(c.name).arg(size.width());
                ASSERT_TRUE(renderScreen(*section, name, language, size)) << name.toStdString();
                const QString where = name + u" "_s + storedWord(language);
                expectSectionLabelsFit(*section, where);
                expectNothingOverflows(*section, where);
                // No card is wider than the list: nothing is cut at its edge.
                for (DeviceCard *card : section->cardWidgets())
                    EXPECT_LE(card->width(), section->scrollArea()->viewport()->width()) << where.toStdString();
            }
        }
        section.reset();
        state.reset();
        // The language loop ended in English; the next case is built in Chinese again, as the
        // first one was.
        L10n::setLanguage(AppLanguage::zhHans);
    }
}

TEST_F(DevicesSectionTest, CountLineAndCurrentName) {
    makeThreeCards();
    EXPECT_EQ(section->countLabel()->text(), u"设备数 3/16"_s);
    // fullText is the whole string whatever the width, while text() is what is drawn. The cut
    // version is therefore checked only after the section has been given a size and shown.
    EXPECT_EQ(section->currentLabel()->fullText(), u"当前：车库里的 Model Y 长名字长名字长名字长名字长名字"_s);
    section->resize(420, 800);
    section->show();
    pumpEvents();
    // Too long for the line: cut, never wrapped or overflowing.
    EXPECT_TRUE(section->currentLabel()->text().endsWith(u"…"_s)) << section->currentLabel()->text().toStdString();
    EXPECT_EQ(section->cardWidgets().size(), 3);
    EXPECT_TRUE(section->cardWidget(u"dev-001"_s)->isCurrent());

    // No changed signal follows, so the next check also proves that the section updates its texts
    // on a language change by itself.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(section->countLabel()->text(), u"Devices 3/16"_s);
    // A name is the user's words, even when they match a text of the program.
    state->_devices[0] = state->_devices[0].copyWith({.name = u"设置"_s});
    // The replaced name is the Chinese word for settings, and the expected line keeps it inside an
    // English sentence: the prefix is translated, the name is not.
    emit state->changed();
    EXPECT_EQ(section->currentLabel()->fullText(), u"Current: 设置"_s);

    state->_devices.removeLast();
    emit state->changed();
    EXPECT_EQ(section->countLabel()->text(), u"Devices 2/16"_s);
    EXPECT_EQ(section->cardWidgets().size(), 2);

    // The current id is cleared together with the list, so it does not point at a device that is
    // gone. The label is then hidden, not left with an empty name.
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
    DeviceCard *a = section->cardWidget(u"dev-001"_s);
    DeviceCard *b = section->cardWidget(u"dev-002"_s);
    // builds() counts how often the card rebuilt its contents. Comparing counts shows whether a
    // card was touched, which its appearance alone would not tell.
    const int buildsOfA = a->builds();

    // The spy must exist before the click, since it records only signals emitted after its
    // creation.
    QSignalSpy settings(state.get(), &HomePageState::deviceSettingsRequested);
    QTest::mouseClick(b->settingsButton(), Qt::LeftButton);
    ASSERT_EQ(settings.size(), 1);
    EXPECT_EQ(settings.at(0).at(0).toString(), u"dev-002"_s);
    EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s) << "the settings button is not a tap on the card";

    // This click lands on the card's body instead of a child button, so it is the one that counts
    // as a tap and changes the current device.
    QTest::mouseClick(b, Qt::LeftButton, {}, bodyPoint(b));
    EXPECT_EQ(state->_currentDeviceId, u"dev-002"_s);
    // The same widgets show the new state.
    EXPECT_EQ(section->cardWidget(u"dev-002"_s), b);
    EXPECT_TRUE(b->isCurrent());
    EXPECT_FALSE(a->isCurrent());
    EXPECT_EQ(b->findChild<QLabel *>(u"currentDeviceTag"_s) != nullptr, true);

    // A rebuild that changes nothing on a card leaves its widgets alone.
    const int buildsNow = a->builds();
    EXPECT_GT(buildsNow, buildsOfA);  // it lost its current tag
    // Nothing changed since the count was taken, so this rebuild must leave the card's contents
    // alone although the section itself goes through its update.
    section->rebuild();
    EXPECT_EQ(a->builds(), buildsNow);
}

TEST_F(DevicesSectionTest, BothHotspotLinksOpenTheHotspotPage) {
    // The empty body is needed here because it has a hotspot button of its own; together with the
    // one in the header that makes two ways to the same page.
    make({}, false);
    Navigator navigator;
    // release leaves the fixture's section pointer null, so the test reaches the screen through
    // the navigator from here on. The navigator is local and is destroyed when the test body ends,
    // before TearDown destroys the controller the screen refers to.
    navigator.replace(section.release());  // the navigator owns its screens
    navigator.resize(420, 800);
    navigator.show();
    pumpEvents();
    auto *root = navigator.root();
    for (const QString &name : {u"hotspotButton"_s, u"emptyHotspotButton"_s}) {
        auto *button = root->findChild<QAbstractButton *>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        pumpEvents();
        // Depth 2 is the section plus the page just opened. Without the pop at the end of the pass
        // the second button would be clicked underneath the first page and the depth would no
        // longer be 2.
        ASSERT_EQ(navigator.depth(), 2) << name.toStdString();
        EXPECT_EQ(navigator.top()->objectName(), u"HotspotPairPage"_s);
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
    // The arrows follow from the position: the first of three can only go down, the middle one
    // both ways, the last only up, and a single card nowhere.
    const Case cases[] = {{3, 0, false, true}, {3, 1, true, true}, {3, 2, true, false}, {1, 0, false, false}};
    for (const Case &c : cases) {
        makeThreeCards();
        // mid(0, n) keeps the first n devices, so dev-001 is present and current in every case,
        // including the one with a single card.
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
        // The arrows blink, and the phase at this moment depends on timing, so only its range is
        // checked.
        EXPECT_GE(lifted->blink(), 0.0);
        EXPECT_LE(lifted->blink(), 1.0);
        // The release comes at the point of the press with no move between, so the card is lifted
        // and dropped without ever being dragged.
        QTest::mouseRelease(card, Qt::LeftButton, {}, bodyPoint(card));
        pumpEvents();
        EXPECT_EQ(section->liftedCard(), nullptr);
        // Dropped where it was lifted: no reorder, and no tap either.
        EXPECT_EQ(ids(), before);
        // When the second or third card was lifted, a release mistaken for a tap would have made
        // that card current, so this would no longer be dev-001.
        EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s);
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
    // Both ends of the path are taken before the first move. Once the gap starts to travel the
    // cards shift, and the third card's position would no longer be where it was when the drag was
    // planned.
    const QPoint start = first->mapTo(section.get(), bodyPoint(first));
    const QPoint end(start.x(), cards[2]->mapTo(section.get(), QPoint(0, cards[2]->height() - 8)).y());
    // The pointer goes down in steps of 20 px, and every point is mapped again because the
    // receiving widget may have moved since the last one. The loop stops short of the end, so a
    // last move puts the pointer exactly there.
    for (int y = start.y(); y < end.y(); y += 20) QTest::mouseMove(first, at(QPoint(start.x(), y)));
    QTest::mouseMove(first, at(end));
    pumpEvents();
    EXPECT_EQ(section->cardWidgets().indexOf(first), 2) << "the gap follows the pointer";
    // The button is still held, so this picture shows the section with a card in the air.
    ASSERT_TRUE(renderScreen(*section, u"devices_section_dragging"_s, AppLanguage::zhHans, section->size()));
    QTest::mouseRelease(first, Qt::LeftButton, {}, at(end));
    pumpEvents();
    EXPECT_EQ(section->liftedCard(), nullptr);
    // Taking dev-001 from the front and putting it at the end turns 1, 2, 3 into 2, 3, 1. The
    // controller's list is checked here, so the drop has reached the data and not just the
    // widgets.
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
    QSignalSpy started(section.get(), &DevicesSection::refreshStarted);
    QSignalSpy finished(section.get(), &DevicesSection::refreshFinished);
    QWidget *list = section->scrollArea()->widget();

    // A short pull springs back without refreshing.
    QTest::mousePress(list, Qt::LeftButton, {}, QPoint(40, 40));
    // This pull covers 40 px, from 40 to 80, and the next one 200 px, from 40 to 240. The distance
    // that triggers a refresh lies between the two; changing it beyond either bound breaks one of
    // the checks.
    for (int y = 40; y <= 80; y += 10) QTest::mouseMove(list, QPoint(40, y));
    QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(40, 80));
    EXPECT_EQ(started.size(), 0);

    // Far enough: the refresh runs to its end.
    QTest::mousePress(list, Qt::LeftButton, {}, QPoint(40, 40));
    for (int y = 40; y <= 240; y += 10) QTest::mouseMove(list, QPoint(40, y));
    QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(40, 240));
    // Checked without running the event loop, so the refresh must start within the release itself.
    // Its end comes later and is waited for.
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 1; }, 3000));
    EXPECT_FALSE(section->refreshing());

    // Three wheel steps up at the top.
    QWidget *viewport = section->scrollArea()->viewport();
    for (int i = 0; i < 3; ++i) {
        // Qt counts wheel angles in eighths of a degree, so 120 is one ordinary notch of 15
        // degrees, and a positive y means scrolling up.
        QWheelEvent wheel(QPointF(40, 40), viewport->mapToGlobal(QPointF(40, 40)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    // The count went from 1 to 2: three steps together make one refresh, not one each.
    EXPECT_EQ(started.size(), 2);
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 2; }, 3000));

    section->pullRefresh();  // what F5 runs
    EXPECT_EQ(started.size(), 3);
    EXPECT_TRUE(waitUntil([&] { return finished.size() == 3; }, 3000));
}

// What a row of the alert slot shows: its name, and its text when it has one.
QString describeRow(QWidget *row) {
    // A row's text sits in either an elided label or a running line, so both kinds are tried. For
    // the elided label the full text is read, which makes the result independent of the card's
    // width.
    QString text;
    if (auto *label = row->findChild<ElidedLabel *>()) text = label->fullText();
    else if (auto *line = row->findChild<MarqueeText *>()) text = line->text();
    // A row kept empty gives just its name: "sentryHint" stands for the row without words,
    // "sentryHint: ..." for the hint being shown.
    return text.isEmpty() ? row->objectName() : row->objectName() + u": "_s + text;
}

// The rows of a card's alert slot, top to bottom.
QStringList describeSlot(QWidget *slot) {
    // A missing slot becomes an ordinary entry, so a comparison fails with a readable difference
    // instead of a crash.
    if (!slot) return {u"(no slot)"_s};
    // The slot has two shapes: a container named cardAlerts with several rows in its layout, or a
    // single row standing in the slot directly. Both come out as a list of rows.
    if (slot->objectName() != u"cardAlerts"_s) return {describeRow(slot)};
    QStringList out;
    for (int i = 0; i < slot->layout()->count(); ++i)
        if (QWidget *row = slot->layout()->itemAt(i)->widget()) out << describeRow(row);
    return out;
}

TEST_F(DevicesSectionTest, TheAlertSlotShowsTheHintNoticesSentryLineAndStorageRowAsTheCardsStateAsks) {
    const QString hint = u"sentryHint: 请确认哨兵模式已经开启"_s;
    const QString sentryText = u"哨兵模式拍到 3 段新视频"_s;
    const QString sentryRow = u"sentryLine: "_s + sentryText;
    const QString offlineNotice = u"设备离线超过 3 天，请检查供电"_s;
    const QString onlineNotice = u"云存储将于 3 天后到期"_s;
    const QString anyNotice = u"系统维护通知"_s;
    const QString storageText = u"TF卡读写异常，录像可能损坏，请更换TF卡"_s;
    enum class Link { connected, connecting, offline, weak, hotspot };
    // Designated initializers must follow the order of declaration, so moving a field here means
    // reordering the cases below.
    struct Case {
        const char *name;
        Link link = Link::offline;
        QStringList noticeWhens{};  // "offline", "online" or "any", in this order
        bool sentry = false;
        bool storageAlert = false;
        QStringList expected{};
    };
    // The table fixes these rules. A storage alert comes first, then the Sentry line, then the
    // notices that suit the link, in the order they were sent. The hint appears only when the
    // device is offline without a matching notice. With nothing to show, one empty row remains:
    // the storage row when connected, the hint row otherwise.
    const std::vector<Case> cases{
        {.name = "offline, nothing to say", .expected = {hint}},
        {.name = "offline with an offline notice", .noticeWhens = {u"offline"_s},
         .expected = {u"noticeLine: "_s + offlineNotice}},
        {.name = "offline: notices for an online device are left out", .noticeWhens = {u"online"_s},
         .expected = {hint}},
        {.name = "offline: the offline and any notices in order", .noticeWhens = {u"any"_s, u"online"_s, u"offline"_s},
         .expected = {u"noticeLine: "_s + anyNotice, u"noticeLine: "_s + offlineNotice}},
        {.name = "offline with a Sentry line and no notices", .sentry = true, .expected = {sentryRow, hint}},
        {.name = "offline with a Sentry line and a notice", .noticeWhens = {u"offline"_s}, .sentry = true,
         .expected = {sentryRow, u"noticeLine: "_s + offlineNotice}},
        {.name = "connecting: no hint, no notices", .link = Link::connecting, .noticeWhens = {u"offline"_s},
         .expected = {u"sentryHint"_s}},
        {.name = "connecting with a Sentry line", .link = Link::connecting, .sentry = true, .expected = {sentryRow}},
        {.name = "on a weak signal: no hint", .link = Link::weak, .expected = {u"sentryHint"_s}},
        {.name = "over the hotspot: no hint", .link = Link::hotspot, .noticeWhens = {u"offline"_s},
         .expected = {u"sentryHint"_s}},
        {.name = "connected: storage row, Sentry line, then the notices", .link = Link::connected,
         .noticeWhens = {u"online"_s, u"offline"_s, u"any"_s}, .sentry = true, .storageAlert = true,
         .expected = {u"storageAlert: "_s + storageText, sentryRow, u"noticeLine: "_s + onlineNotice,
                      u"noticeLine: "_s + anyNotice}},
        {.name = "connected with a storage alert alone", .link = Link::connected, .noticeWhens = {u"offline"_s},
         .storageAlert = true, .expected = {u"storageAlert: "_s + storageText}},
        {.name = "connected without any alert: the empty storage row", .link = Link::connected,
         .expected = {u"storageAlert"_s}},
        {.name = "connected with a notice and no storage alert: no empty storage row", .link = Link::connected,
         .noticeWhens = {u"online"_s}, .expected = {u"noticeLine: "_s + onlineNotice}},
    };
    // One controller serves all the cases, and its device list stays empty: what differs from case
    // to case lives in the static stores and in the item handed to the card.
    make({kDevicesSectionUidA}, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeServerMaps::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        DeviceStorageApi::startConnectGrace();
        // A connecting device stays inside the grace just started. For the other links the clock
        // moves past it, so that the cloud's word is taken into account.
        if (c.link != Link::connecting) clock.advance(DeviceStorageApi::kConnectGraceMs + 1'000);
        // Weak and hotspot devices are marked offline in the cloud too. They differ from a plainly
        // offline one only by the signal or the local link noted next, so that is what must
        // suppress the hint.
        if (c.link != Link::connected && c.link != Link::connecting)
            HomeServerMaps::_serverOnlineByUid.insert(kDevicesSectionUidA, false);
        if (c.link == Link::weak) DeviceStorageApi::noteSignal(kDevicesSectionUidA, 10);
        if (c.link == Link::hotspot) LocalDeviceLink::noteSuccess(kDevicesSectionUidA);
        QList<DeviceNotice> notices;
        for (const QString &when : c.noticeWhens) {
            const QString text = when == u"offline"_s ? offlineNotice : when == u"online"_s ? onlineNotice : anyNotice;
            notices << DeviceNotice{.text = text, .level = u"warn"_s, .when = when};
        }
        // Without notices the map gets no entry for the device at all, which is a different input
        // from an empty list.
        if (!notices.isEmpty()) HomeServerMaps::_serverNoticesByUid.insert(kDevicesSectionUidA, notices);
        if (c.sentry) {
            SentryState sentry;
            sentry.newCount = 3;
            sentry.cardText = sentryText;
            SentryAlerts::replaceAll({{kDevicesSectionUidA, sentry}});
        }
        DeviceItem d =
            DeviceItem::forBoundDevice(u"dev-001"_s, u"我的车"_s, kDevicesSectionUidA, {.mcuVersion = u"V1.4.2"_s});
        d = d.copyWith({.isConnected = c.link == Link::connected, .isRegistered = true});
        if (c.storageAlert) d = d.copyWith({.diskWarn = u"tf"_s});
        // The card stands alone, outside any section, and receives its item through showCard, so
        // no list, scroll area or section rebuild takes part in the result.
        DeviceCard card(*state, d.id);
        card.showCard(d);
        card.resize(400, card.sizeHint().height());
        EXPECT_EQ(describeSlot(card.alertSlot()), c.expected);
    }
}

TEST_F(DevicesSectionTest, TheFactsBreakOnlyBetweenTheirParts) {
    make({kDevicesSectionUidA}, false);
    (void)DeviceStorageApi::inConnectGrace();
    clock.advance(DeviceStorageApi::kConnectGraceMs + 1'000);
    DeviceItem connected = DeviceItem::forBoundDevice(u"dev-001"_s, u"我的车"_s, kDevicesSectionUidA,
                                                      {.mcuVersion = u"20261214093015"_s, .vehicleModel = u"tesla"_s});
    connected = connected.copyWith({.usbStoragePresent = true, .usbStorageKnown = true, .bridgeMode = u"usb"_s,
                                    .bridgeModeKnown = true, .bridgePrefer = u"tf"_s, .isConnected = true,
                                    .isRegistered = true, .diskWarn = u"tf!"_s});
    // The same device with only isConnected turned off. The two map entries below are keyed by UID
    // and so are present for both items.
    DeviceItem offline = connected.copyWith({.isConnected = false});
    HomeServerMaps::_serverOnlineByUid.insert(kDevicesSectionUidA, false);
    HomeServerMaps::_simBlockMsgByUid.insert(kDevicesSectionUidA, u"SIM 卡已停机，请联系客服恢复后再使用远程查看"_s);
    for (const AppLanguage language : kDevicesSectionLanguages) {
        L10n::setLanguage(language);
        for (const DeviceItem &d : {connected, offline}) {
            const QString facts = state->_deviceSpecificInfo(d);
            const QString first = facts.section(u'\n', 0, 0);
            const QStringList parts = first.split(u" · "_s);
            // With fewer than three parts there would hardly be a choice of where to break, and
            // the width loop would prove little.
            ASSERT_GE(parts.size(), 3);
            DeviceCard card(*state, d.id);
            card.showCard(d);
            DeviceFactsText *text = card.factsText();
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->facts(), facts);
            // Narrower than its widest part, that part alone is broken.
            int widest = 0;
            // The widest part sets the limit: any width above it can hold each part whole, so a
            // break inside a part is then an error.
            for (const QString &part : parts) widest = std::max(widest, text->fontMetrics().horizontalAdvance(part));
            const QStringList narrow = text->linesFor(widest - 10);
            // At 10 px less than the widest part a break inside it is unavoidable, so only the
            // characters are compared. Spaces, dots and newlines are dropped on both sides: "A ·
            // B" over "C" and the same text broken elsewhere both give "ABC".
            EXPECT_EQ(narrow.join(QString()).remove(u' ').remove(u"·"_s), QString(facts).remove(u' ').remove(u'\n').remove(u"·"_s));
            for (int width = widest + 1; width <= 700; width += 20) {
                const QString where = storedWord(language) + u" width "_s + QString::number(width);
                const QStringList lines = text->linesFor(width);
                // The first line's parts come back whole, each line a run of
                // them; the second line follows.
                QStringList rebuilt;
                // i counts the lines used up by the first line of facts. With parts A, B, C and
                // room for two, the lines "A · B" and "C" rebuild the list and leave i at 2, where
                // the lines of the second part of the facts begin.
                int i = 0;
                for (; i < lines.size() && rebuilt.size() < parts.size(); ++i) {
                    const QStringList onLine = lines[i].split(u" · "_s);
                    for (const QString &part : onLine)
                        EXPECT_TRUE(parts.contains(part)) << where.toStdString() << ": " << lines[i].toStdString();
                    EXPECT_LE(text->fontMetrics().horizontalAdvance(lines[i]), width) << where.toStdString();
                    rebuilt << onLine;
                }
                // Comparing whole lists also catches a part that was lost, repeated or moved,
                // which the contains check above would let through.
                EXPECT_EQ(rebuilt, parts) << where.toStdString();
                // Spaces are removed on both sides because the second line may be wrapped at a
                // space, and joining the pieces does not bring that space back.
                EXPECT_EQ(lines.mid(i).join(QString()).remove(u' '), facts.section(u'\n', 1).remove(u' '))
                    << where.toStdString();
            }
            // The card gives the facts the height their lines need.
            card.resize(380, card.sizeHint().height());
            card.show();
            pumpEvents();
            // heightForWidth is negative when a widget's height does not depend on its width; the
            // size hint is used in that case.
            card.resize(card.width(), card.heightForWidth(card.width()) > 0 ? card.heightForWidth(card.width())
                                                                           : card.sizeHint().height());
            pumpEvents();
            EXPECT_GE(text->height(), text->heightForWidth(text->width())) << storedWord(language).toStdString();
        }
    }
}

TEST_F(DevicesSectionTest, TheEmptyStateIconsRouterHidesThePhoneBehindIt) {
    // Drawn at 24 px with a pixel ratio of 1.0, so a pixel's coordinates are the icon's own. Only
    // the alpha is read, so the colour does not matter.
    const QImage icon = deviceIcon(DeviceIcon::devices, Qt::black, 24, 1.0).toImage();
    // The phone's left edge (x 13) above the router, and where it would run
    // on inside the router's body.
    EXPECT_GT(qAlpha(icon.pixel(13, 8)), 128);
    // Exactly 0, not merely faint: the phone's outline must be left out inside the router, because
    // anything drawn there would show through the router's hollow body.
    EXPECT_EQ(qAlpha(icon.pixel(13, 16)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(15, 16)), 0);
}

TEST_F(DevicesSectionTest, WithAScrollBarTheCardsStillEndWhereTheHeaderEnds) {
    makeThreeCards();
    // Six more devices make nine. The padding keeps the ids in the form of the others: for 4 the
    // id is dev-004 and the UID is 31 zeros followed by a 4.
    for (int i = 4; i <= 9; ++i)
        state->_devices << DeviceItem::forBoundDevice(u"dev-%1"_s.arg(i, 3, 10, QChar(u'0')), u"车 %1"_s.arg(i),
                                                      u"%1"_s.arg(i, 32, 16, QChar(u'0')).toUpper());
    section->rebuild();
    section->resize(420, 800);
    section->show();
    pumpEvents();
    ASSERT_TRUE(renderScreen(*section, u"devices_section_scrolling_420"_s, AppLanguage::zhHans, section->size()));
    QScrollBar *bar = section->scrollBar();
    ASSERT_TRUE(bar->isVisible()) << "nine cards are taller than 800 px";
    // The column of a widget's last pixel in the section's coordinates, which makes widgets with
    // different parents comparable.
    const auto rightOf = [&](QWidget *w) { return w->mapTo(section.get(), QPoint(w->width() - 1, 0)).x(); };
    const int headerRight = rightOf(section->findChild<QWidget *>(u"addDeviceButton"_s));
    EXPECT_EQ(rightOf(section->currentLabel()), headerRight);
    for (DeviceCard *card : section->cardWidgets()) EXPECT_EQ(rightOf(card), headerRight) << card->cardId().toStdString();
    // The bar runs beside the cards, not over them.
    EXPECT_GT(bar->mapTo(section.get(), QPoint(0, 0)).x(), headerRight);
    EXPECT_LE(rightOf(bar), section->width() - 1);
    // In a wide window too the bar keeps close to the cards.
    section->resize(1280, 600);
    pumpEvents();
    // The bar's visibility depends on the layout at the new size, which may need more than one
    // round of events.
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    const int wideRight = rightOf(section->findChild<QWidget *>(u"addDeviceButton"_s));
    EXPECT_EQ(rightOf(section->cardWidgets().front()), wideRight);
    const int barLeft = bar->mapTo(section.get(), QPoint(0, 0)).x();
    EXPECT_GT(barLeft, wideRight);
    // wideRight + 1 is the first column beyond the cards, so the gap up to the bar is at most
    // kSpaceXs. Without this bound a bar at the far edge of the 1280 px window would pass as well.
    EXPECT_LE(barLeft, wideRight + 1 + AppTheme::kSpaceXs);
    section->resize(420, 800);
    pumpEvents();
    // It moves the list, and follows it.
    bar->setValue(bar->maximum());
    // Here the bar drives the list; the next two lines go the other way, from the list to the bar.
    // Both directions have to work, since wheel scrolling moves the list's own scroll bar.
    EXPECT_EQ(section->scrollArea()->verticalScrollBar()->value(), section->scrollArea()->verticalScrollBar()->maximum());
    section->scrollArea()->verticalScrollBar()->setValue(0);
    EXPECT_EQ(bar->value(), 0);

    // Few cards: no bar (once the layout has settled, which can take more
    // than one pass of the event loop on a busy machine).
    state->_devices = state->_devices.mid(0, 1);
    // The list was cut directly in the controller, so this signal is what makes the section drop
    // the extra cards.
    emit state->changed();
    EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }));
}

TEST_F(DevicesSectionTest, TheSectionNarrowsToAPhoneWidthWindowAfterAWideOne) {
    struct Case {
        QString name;
        std::function<void()> setUp;
    };
    const QList<Case> cases{
        {u"waiting"_s, [this] { make({kDevicesSectionUidA}, true); }},
        {u"empty"_s, [this] { make({}, false); }},
        {u"one card"_s,
         [this] {
             makeThreeCards();
             state->_devices = state->_devices.mid(0, 1);
             section->rebuild();
         }},
        {u"three cards"_s, [this] { makeThreeCards(); }},
    };
    for (const Case &c : cases) {
        c.setUp();
        for (const AppLanguage language : kDevicesSectionLanguages) {
            const QString where = c.name + u" "_s + storedWord(language);
            // The wide rendering comes first on purpose of the check: a width fixed while there
            // was plenty of room would keep the section from shrinking afterwards.
            ASSERT_TRUE(renderScreen(*section, u"devices_section_wide"_s, language, QSize(1280, 720)));
            // A layout does not let a window become narrower than the minimum its contents ask
            // for, so a larger value here would already rule out a 360 px window.
            EXPECT_LE(section->minimumSizeHint().width(), 360) << where.toStdString();
            // Inside a window's layout, as in the home screen.
            QWidget host;
            auto *layout = new QVBoxLayout(&host);
            layout->setContentsMargins(0, 0, 0, 0);
            // Adding the section to the layout makes it a child of host, although the fixture's
            // unique_ptr still owns it.
            layout->addWidget(section.get());
            EXPECT_LE(host.minimumSizeHint().width(), 360) << where.toStdString();
            // The section must leave host before host is destroyed at the end of the pass, or it
            // would be deleted as a child and again by the unique_ptr. For the same reason no
            // ASSERT, which returns at once, may stand between addWidget and this line.
            section->setParent(nullptr);
            // The replacement turns the spaces of a case name into underscores, so "one card"
            // gives devices_section_narrow_one_card.
            ASSERT_TRUE(renderScreen(*section, u"devices_section_narrow_%1"_s.arg(c.name).replace(u' ', u'_'),
                                     language, QSize(360, 720)));
            // Checked for equality, since a widget whose minimum is larger than the requested size
            // would stay wider than 360.
            EXPECT_EQ(section->width(), 360) << where.toStdString();
            expectSectionLabelsFit(*section, where);
            expectNothingOverflows(*section, where);
        }
        section.reset();
        state.reset();
        L10n::setLanguage(AppLanguage::zhHans);
    }
}

}  // namespace
