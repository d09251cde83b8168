/*
 * Shows the newest footage of the selected device, or a start card while there is no session to
 * show, next to a top view of the car for choosing a camera. The state object holds what is
 * running; its `changed` signal leads to refresh(), which pushes texts, handlers and visibility
 * into widgets built once in the constructor. Taps travel the other way, into coroutines of the
 * state that are started detached. refresh() updates the player first, then the overlays, then the
 * layout, because each step places or covers what the one before it made. The main area and the
 * player card have no box layout: an event filter on their resizes positions their children by
 * hand.
 */
#include "screens/player/live_monitor_page.h"

#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "models/device_storage_source.h"
#include "p2p/p2p_live_receiver.h"
#include "screens/devices/device_reboot_flow.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/side_scroll_strip.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/tesla_car_stage.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/cell_signal_badge.h"
#include "screens/widgets/p2p_badge.h"
#include "screens/widgets/plain_text.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QRgb kBlue = 0xFF2196F3;
constexpr QRgb kOrange = 0xFFEF6C00;
// Pixels between neighbours in the hand-made layouts: stage and video, the items at the top right,
// and overlays that had to make way for each other.
constexpr int kGap = 8;

// The transparent background lets the panel or pill painted by the parent show through. A later
// setStyleSheet() on the label replaces this sheet as a whole, so such a call has to name the
// colour again.
QLabel *label(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name) {
    auto *out = new QLabel(parent);
    out->setObjectName(name);
    // The page shows device names and the device's and the cloud's messages.
    out->setTextFormat(Qt::PlainText);
    out->setFont(AppTheme::font(pixels, weight));
    out->setStyleSheet(u"color: %1; background: transparent;"_s.arg(AppTheme::css(colour)));
    return out;
}

// Small painted icons: fonts may lack the symbols, and an icon is never a
// box.
class PaintedIcon : public QWidget {
public:
    enum class Kind { camera, cast, sync, wifiOff, aim, stop };
    PaintedIcon(Kind kind, int size, QColor colour, QWidget *parent)
        : QWidget(parent), _kind(kind), _colour(colour) {
        setFixedSize(size, size);
        // The icons sit on top of buttons and the start card. Without this attribute a click on
        // the picture would land on the icon instead of the control below it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(Kind kind, QColor colour) {
        _kind = kind;
        _colour = colour;
        update();
    }

protected:
    // Every shape is given in fractions of the width, which works because the constructor fixes
    // the widget to a square. A new kind should keep to that, as the sizes used here run from 14
    // to 64 pixels.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = width();
        // The stroke grows with the icon but never gets thinner than 1.4 pixels: at size 64 it is
        // about 4.6, while at 16 the quotient is about 1.1 and the lower limit applies.
        QPen pen(_colour, std::max<qreal>(1.4, s / 14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        switch (_kind) {
            case Kind::camera: {
                p.setPen(Qt::NoPen);
                p.setBrush(_colour);
                p.drawRoundedRect(QRectF(s * 0.08, s * 0.28, s * 0.58, s * 0.44), s * 0.08, s * 0.08);
                QPolygonF lens{{s * 0.70, s * 0.44}, {s * 0.94, s * 0.30}, {s * 0.94, s * 0.70}, {s * 0.70, s * 0.56}};
                p.drawPolygon(lens);
                break;
            }
            case Kind::cast: {
                p.drawRoundedRect(QRectF(s * 0.10, s * 0.18, s * 0.80, s * 0.58), s * 0.06, s * 0.06);
                // drawArc() counts in sixteenths of a degree, anticlockwise from three o'clock, so
                // this is the upper right quarter. Both arcs share the centre (0.18, 0.78) of the
                // size; changing one rectangle alone would make them run askew.
                p.drawArc(QRectF(s * 0.02, s * 0.62, s * 0.32, s * 0.32), 0, 90 * 16);
                p.drawArc(QRectF(-s * 0.12, s * 0.48, s * 0.60, s * 0.60), 0, 90 * 16);
                p.setPen(Qt::NoPen);
                p.setBrush(_colour);
                p.drawEllipse(QPointF(s * 0.12, s * 0.86), s * 0.05, s * 0.05);
                break;
            }
            case Kind::sync: {
                // Two arcs of 150 degrees, from 30 to 180 and from 210 to 360, leave two gaps of
                // 30 degrees opposite each other.
                p.drawArc(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), 30 * 16, 150 * 16);
                p.drawArc(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), 210 * 16, 150 * 16);
                break;
            }
            case Kind::wifiOff: {
                // The arcs have radii of 0.18, 0.34 and 0.50 of the size around one point near the
                // bottom, and each covers the 90 degrees that face upwards. The line after the
                // loop strikes them through.
                for (int i = 0; i < 3; ++i) {
                    const qreal r = s * (0.18 + 0.16 * i);
                    p.drawArc(QRectF(s / 2 - r, s * 0.78 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
                }
                p.drawLine(QPointF(s * 0.16, s * 0.14), QPointF(s * 0.84, s * 0.86));
                break;
            }
            case Kind::aim: {
                p.drawEllipse(QPointF(s / 2, s / 2), s * 0.32, s * 0.32);
                p.drawLine(QPointF(s / 2, s * 0.04), QPointF(s / 2, s * 0.28));
                p.drawLine(QPointF(s / 2, s * 0.72), QPointF(s / 2, s * 0.96));
                p.drawLine(QPointF(s * 0.04, s / 2), QPointF(s * 0.28, s / 2));
                p.drawLine(QPointF(s * 0.72, s / 2), QPointF(s * 0.96, s / 2));
                break;
            }
            case Kind::stop: {
                p.setPen(Qt::NoPen);
                p.setBrush(_colour);
                p.drawRoundedRect(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56), s * 0.08, s * 0.08);
                break;
            }
        }
    }

private:
    Kind _kind;
    QColor _colour;
};

// The camera pill's dot, with a soft glow of its colour.
class GlowDot : public QWidget {
public:
    explicit GlowDot(QWidget *parent) : QWidget(parent) { setFixedSize(13, 13); }
    void setColour(QColor colour) {
        _colour = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor glow = _colour;
        // setAlphaF() replaces the alpha of the copy, giving a halo of about 0.32 opacity; the
        // core is then painted with the unchanged colour.
        glow.setAlphaF(0.7 * 0.45);
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(rect().adjusted(0, 0, -1, -1));
        p.setBrush(_colour);
        p.drawEllipse(QPointF(6.5, 6.5), 3.5, 3.5);
    }

private:
    QColor _colour = Qt::gray;
};

// A pill of translucent dark behind white content.
class DarkPill : public QWidget {
public:
    DarkPill(QWidget *parent, qreal radius) : QWidget(parent), _radius(radius) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        // The radius is capped at half the height, so a low pill gets fully round ends: with
        // radius 14 and a height of 24, 12 is used.
        p.drawRoundedRect(QRectF(rect()), std::min(_radius, height() / 2.0), std::min(_radius, height() / 2.0));
    }

private:
    qreal _radius;
};

// Rounded panels drawn by the widget behind their children.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(QWidget *parent, QColor fill, qreal radius) : QWidget(parent), _fill(fill), _radius(radius) {}
    void setLook(QColor fill, qreal radius, bool shadow) {
        _fill = fill;
        _radius = radius;
        _shadow = shadow;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // A widget cannot paint outside its own rectangle, so with a shadow the panel itself
        // shrinks by 2 pixels at the sides, 1 at the top and 3 at the bottom. The widest shadow
        // layer reaches 1.8 pixels sideways and 2.7 down, which fits into that margin.
        const QRectF r = QRectF(rect()).adjusted(_shadow ? 2 : 0, _shadow ? 1 : 0, _shadow ? -2 : 0, _shadow ? -3 : 0);
        if (_shadow) {
            // Painted from the widest and faintest layer to the narrowest and darkest, with alphas
            // of 14, 28 and 42. They add up where they overlap, so the shadow fades outwards.
            for (int i = 3; i >= 1; --i) {
                p.setBrush(QColor(0, 0, 0, 14 * (4 - i)));
                p.drawRoundedRect(r.adjusted(-i * 0.6, -i * 0.2 + i, i * 0.6, i * 0.9), _radius + i, _radius + i);
            }
        }
        p.setBrush(_fill);
        p.drawRoundedRect(r, _radius, _radius);
    }

private:
    QColor _fill;
    qreal _radius;
    bool _shadow = false;
};

// Sums up what a chip depends on: id, name, uid and whether it is selected. Control characters
// separate the fields and the devices, so ordinary names cannot run into each other. As the
// selection is part of it, choosing another device also changes the signature and makes
// refreshChips() rebuild the row.
QString chipSignature(const QList<DeviceItem> &devices, const std::optional<QString> &selected) {
    QStringList parts;
    for (const DeviceItem &card : devices)
        parts << card.id + QChar(0x1f) + card.name + QChar(0x1f) + card.uid + QChar(0x1f) +
                     (selected && *selected == card.id ? u"1"_s : u"0"_s);
    return parts.join(QChar(0x1e)) + u"#"_s + QString::number(devices.size());
}

QString stopStyle(bool onDark) {
    return onDark ? u"QPushButton { color: white; background: transparent; border: none; padding: 0 10px 0 4px; }"_s
                  : u"QPushButton { color: %1; background: transparent; border: none; padding: 4px 8px; }"_s.arg(
                        AppTheme::css(QColor(kBlue)));
}

}  // namespace

// ---- LiveStartCard -----------------------------------------------------------------

LiveStartCard::LiveStartCard(QWidget *parent) : QWidget(parent) {
    setObjectName(u"liveStartCard"_s);
    setCursor(Qt::PointingHandCursor);
    // Lets the card take the focus by Tab and by click, which keyPressEvent() needs to receive
    // Space and Return.
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    column->setSpacing(6);
    // This stretch and the one at the end share the spare height equally, which keeps the contents
    // centred while the hint and the note come and go.
    column->addStretch(1);
    _icon = new PaintedIcon(PaintedIcon::Kind::camera, 64, QColor(kBlue), this);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    column->addSpacing(6);
    _title = label(this, 17, QFont::DemiBold, AppTheme::textPrimary(), u"liveStartTitle"_s);
    _subtitle = label(this, 13, QFont::Normal, AppTheme::textSecondary(), u"liveStartSubtitle"_s);
    _hint = label(this, 13, QFont::DemiBold, QColor(kBlue), u"liveStartHint"_s);
    _note = label(this, 12, QFont::Normal, AppTheme::textSecondary(), u"liveStartNote"_s);
    for (QLabel *l : {_title, _subtitle, _hint, _note}) {
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        // Presses on the texts go through to the card, so its whole area acts as one button.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(l);
    }
    column->addStretch(1);
}

// Replaces the whole set of values, the tap handler included; nothing of the previous set remains.
// The values are kept because the event handlers call `onTap` from them and titleText() reads them
// back.
void LiveStartCard::setValues(Values values) {
    _values = std::move(values);
    static_cast<PaintedIcon *>(_icon)->set(_values.active ? PaintedIcon::Kind::cast : PaintedIcon::Kind::camera,
                                           _values.enabled ? QColor(kBlue) : AppTheme::textMuted());
    _title->setText(_values.title);
    _title->setStyleSheet(u"color: %1; background: transparent;"_s.arg(
        AppTheme::css(_values.enabled ? AppTheme::textPrimary() : AppTheme::textSecondary())));
    _subtitle->setText(_values.subtitle);
    // An unset hint and an empty one are treated alike. The label is hidden rather than left
    // blank, so that the column gives it no height.
    const bool hint = _values.hint && !_values.hint->isEmpty();
    _hint->setText(hint ? *_values.hint : QString());
    _hint->setVisible(hint);
    _note->setText(_values.note);
    _note->setVisible(!_values.note.isEmpty());
    setAccessibleName(_values.title);
    update();
}

void LiveStartCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(AppTheme::divider(), 1));
    p.setBrush(AppTheme::surface());
    // The inset of half a pixel puts the one-pixel border on pixel centres; on whole coordinates
    // antialiasing would smear it over two rows and cut off its outer half.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

void LiveStartCard::mouseReleaseEvent(QMouseEvent *event) {
    // The tap counts on release, and only inside the card, so dragging off before letting go
    // cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _values.onTap)
        _values.onTap();
}

void LiveStartCard::keyPressEvent(QKeyEvent *event) {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        _values.onTap) {
        _values.onTap();
        return;
    }
    // Keys the card has no use for go to the base class, which leaves them unaccepted, so a parent
    // can still react to them.
    QWidget::keyPressEvent(event);
}

// ---- LiveMonitorPage ---------------------------------------------------------------

LiveMonitorPage::LiveMonitorPage(AppLanguage language, QList<DeviceItem> devices,
                                 std::optional<QString> selectedCardId,
                                 std::function<void(const QString &)> onSelectDevice, VehicleModel vehicle,
                                 bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                                 QString idleText, QWidget *parent)
    : QWidget(parent), _idleText(std::move(idleText)) {
    Q_UNUSED(extraFlag);
    setObjectName(u"LiveMonitorPage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    // The page keeps its own copy of the configuration. configure() and the chips change this copy
    // and pass it on whole through updateConfig(), so a field left stale here would be handed to
    // the state again the next time.
    _config.language = language;
    _config.devices = std::move(devices);
    _config.selectedId = std::move(selectedCardId);
    _config.onSelectDevice = std::move(onSelectDevice);
    _config.vehicle = vehicle;
    _config.hasDevices = hasDevices;
    _config.yieldToStorage = yieldToStorage;
    _config.onLive = onLiveTab;
    _state = new LiveMonitorPageState(_config, this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);

    // The connection banner.
    _banner = new RoundedPanel(this, QColor(kBlue), 10);
    _banner->setObjectName(u"liveBanner"_s);
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
    bannerRow->setSpacing(AppTheme::kSpaceS);
    _bannerIcon = new PaintedIcon(PaintedIcon::Kind::sync, 18, Qt::white, _banner);
    bannerRow->addWidget(_bannerIcon, 0, Qt::AlignVCenter);
    _bannerText = label(_banner, AppTheme::kTextSmall, QFont::DemiBold, Qt::white, u"liveBannerText"_s);
    _bannerText->setWordWrap(true);
    bannerRow->addWidget(_bannerText, 1);
    column->addWidget(_banner);

    // The title row.
    _titleRow = new QWidget(this);
    _titleRow->setObjectName(u"liveTitleRow"_s);
    auto *titleRow = new QHBoxLayout(_titleRow);
    titleRow->setContentsMargins(0, 0, 0, 0);
    _title = label(_titleRow, AppTheme::kTextLarge, QFont::Bold, AppTheme::textPrimary(), u"liveTitle"_s);
    titleRow->addWidget(_title, 1);
    _titleStop = new QPushButton(_titleRow);
    _titleStop->setObjectName(u"liveTitleStop"_s);
    _titleStop->setCursor(Qt::PointingHandCursor);
    _titleStop->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _titleStop->setStyleSheet(stopStyle(false));
    // The buttons that end the view never take the focus: a button with the
    // focus takes Space as a click, and Space never stops a running view.
    _titleStop->setFocusPolicy(Qt::NoFocus);
    {
        auto *row = new QHBoxLayout(_titleStop);
        row->setContentsMargins(6, 0, 0, 0);
        auto *icon = new PaintedIcon(PaintedIcon::Kind::stop, 18, QColor(kBlue), _titleStop);
        row->addWidget(icon, 0, Qt::AlignVCenter | Qt::AlignLeft);
        row->addStretch(1);
    }
    // A click handler cannot wait for a coroutine, so the stop runs detached. Its outcome comes
    // back through the state's `changed` signal, which refreshes the page.
    connect(_titleStop, &QPushButton::clicked, this, [this] { startDetached(_state->_stopEmbedded()); });
    titleRow->addWidget(_titleStop);
    column->addWidget(_titleRow);

    // The device chooser: one button per device, the selected one filled.
    // Many devices make a row wider than a narrow window: it scrolls.
    _chipScroll = new SideScrollStrip(this);
    _chipScroll->setObjectName(u"liveDeviceChips"_s);
    _chips = new QWidget;
    AppTheme::fillBackground(_chips, AppTheme::background());
    _chipRow = new QHBoxLayout(_chips);
    _chipRow->setContentsMargins(0, 0, 0, 0);
    _chipRow->setSpacing(AppTheme::kSpaceS);
    _chipScroll->setRow(_chips);
    column->addWidget(_chipScroll);

    // The main area: laid out by hand from the room it gets.
    _main = new QWidget(this);
    _main->setObjectName(u"liveMain"_s);
    // `_main` gets no layout of its own. Its resizes reach layoutMain() through this filter, and
    // without it the stage and the video area would keep their old geometry.
    _main->installEventFilter(this);
    column->addWidget(_main, 1);

    _videoArea = new QWidget(_main);
    _videoArea->setObjectName(u"liveVideoArea"_s);
    // Shows one of two pages, the start card or the player card; refreshPlayer() alone decides
    // which. The hidden page stays alive, so overlays on the player card can be updated while the
    // start card shows.
    _videoStack = new QStackedLayout(_videoArea);
    _startCard = new LiveStartCard(_videoArea);
    _videoStack->addWidget(_startCard);
    _playerCard = new RoundedPanel(_videoArea, Qt::black, 14);
    _playerCard->setObjectName(u"livePlayerCard"_s);
    _playerCard->installEventFilter(this);
    _videoStack->addWidget(_playerCard);

    // Overlays of the player card; the player goes under them.
    _camPill = new DarkPill(_playerCard, 14);
    _camPill->setObjectName(u"liveCameraPill"_s);
    {
        auto *row = new QHBoxLayout(_camPill);
        row->setContentsMargins(8, 4, 10, 4);
        row->setSpacing(6);
        // The dot must stay the first widget created inside the pill. refreshOverlays() looks for
        // the first direct child widget and casts it to GlowDot without a check, so putting a
        // label before it would make that cast wrong.
        row->addWidget(new GlowDot(_camPill), 0, Qt::AlignVCenter);
        _camPillText = label(_camPill, AppTheme::kTextSmall, QFont::DemiBold, Qt::white, u"liveCameraPillText"_s);
        row->addWidget(_camPillText);
    }
    _clipClock = label(_playerCard, AppTheme::kTextSmall, QFont::DemiBold, Qt::white, u"liveClipClock"_s);
    {
        // Figures of equal width: the clock does not jitter as it runs.
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPixelSize(AppTheme::kTextSmall);
        f.setWeight(QFont::DemiBold);
        _clipClock->setFont(f);
        _clipClock->setStyleSheet(u"color: white; background: rgba(0,0,0,140); border-radius: 6px; padding: 2px 6px;"_s);
    }
    _waitBanner = label(_playerCard, AppTheme::kTextSmall, QFont::Normal, Qt::white, u"liveWaitBanner"_s);
    _waitBanner->setWordWrap(true);
    _waitBanner->setAlignment(Qt::AlignCenter);
    _waitBanner->setStyleSheet(u"color: white; background: rgba(0,0,0,150); border-radius: 8px; padding: 6px 10px;"_s);
    _rebootHint = new DarkPill(_playerCard, 16);
    _rebootHint->setObjectName(u"liveRebootHint"_s);
    {
        auto *row = new QHBoxLayout(_rebootHint);
        row->setContentsMargins(12, 4, 6, 4);
        row->setSpacing(6);
        _rebootText = label(_rebootHint, AppTheme::kTextSmall, QFont::Normal, Qt::white, u"liveRebootText"_s);
        row->addWidget(_rebootText);
        _rebootButton = new QPushButton(_rebootHint);
        _rebootButton->setObjectName(u"liveRebootButton"_s);
        _rebootButton->setCursor(Qt::PointingHandCursor);
        _rebootButton->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::DemiBold));
        _rebootButton->setStyleSheet(u"QPushButton { color: #64B5F6; background: transparent; border: none; }"_s);
        // It stops the view before the restart is asked for.
        _rebootButton->setFocusPolicy(Qt::NoFocus);
        row->addWidget(_rebootButton);
        _rebootClose = new QToolButton(_rebootHint);
        _rebootClose->setObjectName(u"liveRebootClose"_s);
        _rebootClose->setText(u"×"_s);
        _rebootClose->setCursor(Qt::PointingHandCursor);
        _rebootClose->setStyleSheet(u"QToolButton { color: white; background: transparent; border: none; }"_s);
        row->addWidget(_rebootClose);
        connect(_rebootButton, &QPushButton::clicked, this,
                [this] { startDetached(restartDevice(QPointer<LiveMonitorPage>(this))); });
        connect(_rebootClose, &QToolButton::clicked, this, [this] {
            // Closing is noted twice: refreshOverlays() tests the page's own flag, and the state
            // gets its copy. The refresh then hides the pill at once instead of waiting for the
            // next tick.
            _rebootHintDismissed = true;
            _state->_rebootHintDismissed = true;
            refreshOverlays();
        });
    }
    _topRight = new QWidget(_playerCard);
    _topRight->setObjectName(u"liveTopRight"_s);
    _topRightRow = new QHBoxLayout(_topRight);
    _topRightRow->setContentsMargins(0, 0, 0, 0);
    _topRightRow->setSpacing(kGap);
    _stopPill = new QPushButton(_topRight);
    _stopPill->setObjectName(u"liveStopPill"_s);
    _stopPill->setCursor(Qt::PointingHandCursor);
    _stopPill->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::DemiBold));
    _stopPill->setFocusPolicy(Qt::NoFocus);
    _stopPill->setStyleSheet(
        u"QPushButton { color: white; background: rgba(0,0,0,140); border: none; border-radius: 14px; "
        u"padding: 5px 12px 5px 28px; }"_s);
    {
        auto *icon = new PaintedIcon(PaintedIcon::Kind::stop, 16, Qt::white, _stopPill);
        // The icon is placed by hand, not by a layout. It covers x from 9 to 25, and the left
        // padding of 28 in the style sheet keeps the text clear of it; the two have to be changed
        // together.
        icon->move(9, 6);
    }
    connect(_stopPill, &QPushButton::clicked, this, [this] { startDetached(_state->_stopEmbedded()); });
    _topRightRow->addWidget(_stopPill);

    // The stage panel.
    _stagePanel = new RoundedPanel(_main, QColor(0xF3, 0xF5, 0xF8), 14);
    _stagePanel->setObjectName(u"liveStagePanel"_s);
    auto *stageColumn = new QVBoxLayout(_stagePanel);
    stageColumn->setContentsMargins(AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS);
    stageColumn->setSpacing(4);
    _stageHint = new QWidget(_stagePanel);
    {
        auto *row = new QHBoxLayout(_stageHint);
        row->setContentsMargins(2, 0, 2, 0);
        row->setSpacing(4);
        row->addWidget(new PaintedIcon(PaintedIcon::Kind::aim, 14, AppTheme::textSecondary(), _stageHint), 0,
                       Qt::AlignVCenter);
        _stageHintText = label(_stageHint, 12, QFont::Normal, AppTheme::textSecondary(), u"liveStageHint"_s);
        // An explicit minimum overrides the one the label derives from its text. Otherwise a long
        // hint would keep the layout from making the panel's contents narrower than the sentence;
        // refresh() shortens the text to fit.
        _stageHintText->setMinimumWidth(10);
        row->addWidget(_stageHintText, 1);
    }
    stageColumn->addWidget(_stageHint);
    // Starts with an empty configuration; the refresh() at the end of the constructor gives it the
    // car model, the labels and the handlers.
    _stage = new TeslaCarStage({}, _stagePanel);
    _stage->setObjectName(u"liveStage"_s);
    stageColumn->addWidget(_stage, 1);

    connect(_state, &LiveMonitorPageState::changed, this, &LiveMonitorPage::refresh);
    connect(_state, &LiveMonitorPageState::notice, this, &LiveMonitorPage::showNotice);
    connect(&DeviceStorageApi::teslaLiveUiTick(), &EpochNotifier::changed, this, [this](qint64) { refresh(); });
    // A signal tick concerns the badges and the restart hint, so it refreshes the overlays alone
    // and leaves the player's configuration and the start card untouched.
    connect(&DeviceStorageApi::signalTick(), &EpochNotifier::changed, this, [this](qint64) { refreshOverlays(); });
    // Started after the connections are made, so that a change it reports reaches the page. The
    // refresh() that follows fills the widgets even if nothing is reported, and it needs all of
    // them to exist already.
    _state->start();
    refresh();
}

LiveMonitorPage::~LiveMonitorPage() {
    // Stopping the view while the page goes moves the hub's ticks and the
    // state; none of it may reach this page, which is half gone by then.
    QObject::disconnect(&DeviceStorageApi::teslaLiveUiTick(), nullptr, this, nullptr);
    QObject::disconnect(&DeviceStorageApi::signalTick(), nullptr, this, nullptr);
    QObject::disconnect(_state, nullptr, this, nullptr);
    // The player goes first: it may still call back into the state.
    delete _player.data();
    _state->dispose();
}

// Takes the same arguments as the constructor and replaces every field of the configuration. The
// selection given here also overwrites the one a chip tap stored, so the caller has to pass the
// device it now considers selected.
void LiveMonitorPage::configure(AppLanguage language, QList<DeviceItem> devices,
                                std::optional<QString> selectedCardId,
                                std::function<void(const QString &)> onSelectDevice, VehicleModel vehicle,
                                bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                                QString idleText) {
    Q_UNUSED(extraFlag);
    _idleText = std::move(idleText);
    _config.language = language;
    _config.devices = std::move(devices);
    _config.selectedId = std::move(selectedCardId);
    _config.onSelectDevice = std::move(onSelectDevice);
    _config.vehicle = vehicle;
    _config.hasDevices = hasDevices;
    _config.yieldToStorage = yieldToStorage;
    _config.onLive = onLiveTab;
    _state->updateConfig(_config);
    refresh();
}

QString LiveMonitorPage::deviceName() const {
    const std::optional<DeviceItem> device = _state->_selectedDevice();
    return device ? device->name : QString();
}

// What the start card tells the user: its note if there is one, otherwise its title. It reads the
// card's stored values, so it is as fresh as the last refresh().
QString LiveMonitorPage::titleText() const {
    const QString note = _startCard->values().note;
    return note.isEmpty() ? _startCard->values().title : note;
}

QList<QPushButton *> LiveMonitorPage::deviceChips() const {
    QList<QPushButton *> out;
    for (int i = 0; i < _chipRow->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(_chipRow->itemAt(i)->widget())) out << b;
    return out;
}

// Judged by the whole window, not by this page, which may be shaped differently inside its
// surroundings. A square window counts as portrait.
bool LiveMonitorPage::landscape() const {
    const QWidget *w = window();
    return w && w->width() > w->height();
}

void LiveMonitorPage::refreshChips() {
    // The buttons are made anew only when what they show changes: a button
    // kept across rebuilds keeps its hover and focus, and its tap reads the
    // latest state.
    const QList<DeviceItem> &devices = _config.devices;
    // Fewer than two devices give an empty signature, since there is nothing to choose. Going from
    // two devices to one therefore still counts as a change: the old chips are cleared below, and
    // the function returns before making new ones.
    const QString signature = devices.size() > 1 ? chipSignature(devices, _state->_selectedId) : QString();
    if (signature == _chipSignature) return;
    _chipSignature = signature;
    // The button being tapped may be the one that brought this rebuild: it
    // goes once its click has been handled.
    while (QLayoutItem *item = _chipRow->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden at once, because the deferred deletion would otherwise leave the old chips
            // standing among the new ones for a while.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting it does not delete the widget
        // it refers to.
        delete item;
    }
    if (devices.size() < 2) return;
    for (const DeviceItem &card : devices) {
        auto *chip = new QPushButton(_chips);
        chip->setObjectName(u"liveDeviceChip"_s);
        chip->setCursor(Qt::PointingHandCursor);
        // The font comes before the text, because the cut to 180 pixels is measured with the
        // chip's own font metrics. The tooltip carries the full name.
        chip->setFont(AppTheme::font(AppTheme::kTextSmall));
        // One line, cut with an ellipsis.
        chip->setText(chip->fontMetrics().elidedText(card.name, Qt::ElideRight, 180));
        chip->setToolTip(plainToolTip(card.name));
        const bool selected = _state->_selectedId && card.id == *_state->_selectedId;
        chip->setStyleSheet(u"QPushButton { border-radius: 14px; padding: 5px 14px; background: %1; color: %2; "
                            u"border: 1px solid %3; }"_s.arg(
                                selected ? AppTheme::css(AppTheme::accent()) : AppTheme::css(AppTheme::surface()),
                                selected ? u"white"_s : AppTheme::css(AppTheme::textPrimary()),
                                AppTheme::css(selected ? AppTheme::accent() : AppTheme::divider())));
        // `card` refers to an element of a list that configure() replaces, so the handler keeps
        // its own copy of the id.
        const QString id = card.id;
        connect(chip, &QPushButton::clicked, this, [this, id] {
            if (_state->_selectedId == id) return;
            // The stop is started while the state still has the old device selected; only then is
            // the selection moved to the new one.
            if (_state->_monitoring || _state->_starting) startDetached(_state->_stopEmbedded());
            _config.selectedId = id;
            _state->_selectedId = id;
            _state->updateConfig(_config);
            // This rebuilds the row, the tapped chip included, while its handler is still running.
            // The captured `id` is used again below and stays valid because refreshChips() deletes
            // old buttons with deleteLater().
            refresh();
            // The call rebuilds the home screen, which hands this screen a
            // new callback: the one called must outlive that.
            const std::function<void(const QString &)> select = _config.onSelectDevice;
            if (select) select(id);
        });
        _chipRow->addWidget(chip);
        _chipScroll->watch(chip);
        // A child made without show() counts as hidden, and layouts leave hidden widgets out of
        // their size. Without this call the sizeHint() below would miss the new chips.
        chip->show();
    }
    // The row is fixed to its full natural width, so it does not get squeezed into the window, and
    // the strip takes over its height.
    _chips->setFixedSize(_chipRow->sizeHint());
    _chipScroll->setFixedHeight(_chips->height());
}

// Brings all widgets in line with the state and the window's shape. It is called for state
// changes, ticks, resizes, showing and new configurations, so it has to give the same result when
// repeated and must not start or stop anything itself.
void LiveMonitorPage::refresh() {
    LiveMonitorPageState &s = *_state;
    const bool wide = landscape();
    const std::optional<DeviceItem> device = s._selectedDevice();
    const bool reachable = s.reachable();
    const bool connecting = s.connecting();
    QString status = s.statusText();
    if (!device && !_idleText.isEmpty()) status = _idleText;

    // Portrait: banner, title row, chooser; landscape: the main area alone.
    const bool bannerShown = !wide && device && !reachable;
    _banner->setVisible(bannerShown);
    if (bannerShown) {
        static_cast<RoundedPanel *>(_banner)->setLook(QColor(connecting ? kBlue : kOrange), 10, false);
        static_cast<PaintedIcon *>(_bannerIcon)
            ->set(connecting ? PaintedIcon::Kind::sync : PaintedIcon::Kind::wifiOff, Qt::white);
        _bannerText->setText(status);
    }
    _titleRow->setVisible(!wide);
    _title->setText(s._t(u"Latest video"_s, u"最新视频"_s, u"最新視頻"_s));
    // The four leading spaces make room for the stop icon that lies over the button's left edge;
    // every translation needs them.
    _titleStop->setText(u"    "_s + s._t(u"Stop"_s, u"停止"_s, u"停止"_s));
    _titleStop->setVisible(s._monitoring || s._starting);
    refreshChips();
    _chipScroll->setVisible(!wide && _config.devices.size() > 1);
    if (auto *column = qobject_cast<QVBoxLayout *>(layout())) {
        if (wide)
            column->setContentsMargins(AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS);
        else
            column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceL);
    }

    // The start card.
    const bool canStart = s.canStart();
    // The time between the tap and the running view counts as active too, so the stop button is
    // there while a start is still under way.
    const bool active = s._monitoring || s._starting;
    LiveStartCard::Values card;
    card.enabled = canStart;
    card.active = active;
    card.note = status;
    card.subtitle = s._viewLabel();
    card.title = active ? s._t(u"Playing…"_s, u"播放中…"_s, u"播放中…"_s)
                        : s._t(u"Play latest video"_s, u"播放最新视频"_s, u"播放最新視頻"_s);
    if (s.otherLive())
        card.hint = s._t(u"Another device is streaming now; wait for it to finish"_s,
                         u"另一台终端正在直播,等它结束后才能开播"_s, u"另一台終端正在直播,等它結束後才能開播"_s);
    QPointer<LiveMonitorPageState> state(_state);
    // The card gets a handler in both cases. When a start is not possible, the tap goes to the
    // state with the status text the card showed at that moment, so the user gets an answer
    // instead of a dead button.
    if (canStart)
        card.onTap = [state] {
            if (state) startDetached(state->_startVideoMonitor(false));
        };
    else
        card.onTap = [state, status] {
            if (state) state->_onStartCardBlocked(status);
        };
    _startCard->setValues(std::move(card));

    // The stage.
    _stagePanel->setVisible(!s._isLeap());
    _stageHint->setVisible(!wide);
    const QString hint = s._t(u"Tap a camera or its name on the car"_s, u"点车上的点或机位名看这一路"_s,
                              u"點車上的點或機位名看這一路"_s);
    _stageHintText->setToolTip(hint);
    // The room for the text is the panel's width less the column's two margins and 22 pixels: 14
    // for the icon, 4 for the spacing and 2 at each end of the row. The lower limit of 10 matches
    // the label's minimum width.
    _stageHintText->setText(_stageHintText->fontMetrics().elidedText(
        hint, Qt::ElideRight, std::max(10, _stagePanel->width() - 2 * AppTheme::kSpaceS - 22)));
    TeslaCarStage::Config stage;
    stage.model = s._isLi() ? &CarTopModel::li() : &CarTopModel::tesla();
    stage.labelFor = [state](TeslaCamera camera) { return state ? state->_camLabel(camera) : QString(); };
    stage.selected = s._camera;
    // `canStart` is captured by value, so a tap uses the answer from the last refresh. The stage
    // is therefore configured anew on every pass.
    stage.onTap = [state, canStart](TeslaCamera camera) {
        if (state) state->_onCameraTap(camera, canStart);
    };
    stage.present = s._camsPresent();
    stage.playState = s._selectedPlayState();
    stage.sideways = !wide;
    _stage->configure(std::move(stage));

    // The player has to exist before refreshOverlays(), which ends in layoutPlayerCard() and gives
    // it its geometry below the raised overlays. layoutMain() comes last, and a size it changes
    // brings another pass over the card through the event filter.
    refreshPlayer();
    refreshOverlays();
    layoutMain();
}

// Translates the running session into the player's configuration. It dereferences the session, so
// it may be called only while there is one; refreshPlayer() checks that first.
DeviceVideoPlayerPage LiveMonitorPage::playerConfig() {
    LiveMonitorPageState &s = *_state;
    DeviceVideoPlayerPage c;
    const QString view = s._viewLabel();
    if (s._sessionIsP2p())
        c.title = trf(u"{0} · P2P 直连"_s, {verbatim(view)});
    else if (s._sessionIsLocal())
        c.title = trf(u"{0} · 热点直连"_s, {verbatim(view)});
    else
        c.title = view;
    const MonitorStartResult &r = s._session->result;
    c.url = r.uri;
    const std::optional<DeviceItem> device = s._selectedDevice();
    // The session's own device takes precedence, so the player stays with the device the session
    // belongs to even if the selection has moved on. The selected device is the fallback when the
    // session names none.
    c.uid = s._sessionUid ? s._sessionUid : (device ? std::optional(device->uid) : std::nullopt);
    c.live = true;
    // Empty strings mean the start result had no such value. The field then keeps its default, so
    // the player can tell "none" from a real job or address.
    if (!r.jobId.isEmpty()) c.monitorJobId = r.jobId;
    c.monitorMediaSeq = int(r.mediaSeq);
    if (!r.rtmpUrl.isEmpty()) c.monitorRtmpUrl = r.rtmpUrl;
    if (!s._isLeap()) c.camera = s._camera;
    c.embedded = true;
    c.direct = s.direct();
    c.viaCellular = s.viaCellular();
    c.leapQuad = s._isLeap();
    QPointer<LiveMonitorPageState> state(_state);
    c.onStopLive = [state] {
        if (state) startDetached(state->_stopEmbedded());
    };
    // The callbacks look up the receiver on each call instead of capturing it, because the player
    // can outlast it and may run without one. An empty result tells the player that there is no
    // figure, which is not the same as zero.
    c.liveEdgeMs = [state]() -> std::optional<qint64> {
        if (!state || !state->_p2pReceiver) return std::nullopt;
        return state->_p2pReceiver->clientFedMs();
    };
    c.deviceBufferMs = [state]() -> std::optional<qint64> {
        if (!state || !state->_p2pReceiver) return std::nullopt;
        return state->_p2pReceiver->deviceBufMs;
    };
    // The reverse direction: the player reports its position, and the receiver is told of it for
    // as long as it exists.
    c.onPlayerPosition = [state](qint64 ms) {
        if (state && state->_p2pReceiver) state->_p2pReceiver->notePlayerPos(ms);
    };
    return c;
}

void LiveMonitorPage::refreshPlayer() {
    LiveMonitorPageState &s = *_state;
    const bool running = s._session.has_value() && s._selectedDevice().has_value();
    // Counts sessions by the step from a refresh without a session to one with a session. If the
    // first session made the count 1 and its player was tagged 1, the next start makes it 2, and
    // the differing tag below brings a new player.
    if (s._session && !_hadSession) ++_sessionCount;
    _hadSession = s._session.has_value();
    if (!running) {
        if (_player) {
            // A stop asked for by the player itself can lead here while one of its calls is still
            // running. It therefore disappears at once but is deleted later from the event loop,
            // and the cleared pointer keeps the layout code away from it.
            _player->hide();
            _player->deleteLater();
            _player = nullptr;
        }
        _videoStack->setCurrentWidget(_startCard);
        return;
    }
    // One player per session: a new session (another source, another
    // device) gets a new one; rebuilds of the same session reconfigure it.
    if (_player && _playerSession != _sessionCount) {
        _player->hide();
        _player->deleteLater();
        _player = nullptr;
    }
    if (!_player) {
        _playerSession = _sessionCount;
        _player = new DeviceVideoPlayerPageView(playerConfig(), _playerCard);
        _player->setObjectName(u"liveEmbeddedPlayer"_s);
        // A child added to a parent that is already visible stays hidden until shown. lower() then
        // puts it beneath the overlays, which were created before it and would otherwise be
        // covered.
        _player->show();
        _player->lower();
    } else {
        _player->setConfig(playerConfig());
    }
    _videoStack->setCurrentWidget(_playerCard);
}

// Updates what lies on top of the picture. It also runs on its own for signal ticks, so it relies
// on nothing refresh() worked out. Each overlay gets its visibility, then its text, then its size,
// as the placement at the end needs the final sizes.
void LiveMonitorPage::refreshOverlays() {
    LiveMonitorPageState &s = *_state;
    const bool wide = landscape();
    // The radius has to match the clipping mask in layoutPlayerCard(), 12 in landscape and 14 in
    // portrait. The shadow is for portrait alone.
    static_cast<RoundedPanel *>(_playerCard)->setLook(Qt::black, wide ? 12 : 14, !wide);

    _camPill->setVisible(!s._isLeap());
    if (!s._isLeap()) {
        if (auto *dot = _camPill->findChild<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            static_cast<GlowDot *>(dot)->setColour(QColor::fromRgba(teslaCamPlayStateColor(s._selectedPlayState())));
        _camPillText->setText(s._camLabel(s._camera));
        _camPill->adjustSize();
    }

    const std::optional<QDateTime> clock = s._clipWallClock();
    _clipClock->setVisible(clock.has_value());
    if (clock) {
        _clipClock->setText(formatClipClock(*clock));
        _clipClock->adjustSize();
    }

    _waitBanner->setVisible(s._noNewFootage());
    if (s._noNewFootage())
        _waitBanner->setText(s._carNotRecording()
                                 ? ::tr(u"车端暂无新录像(车没在录制),画面停在最后一段;有新片段会自动接上"_s)
                                 : ::tr(u"等待车辆新录像…"_s));

    const std::optional<DeviceItem> device = s._selectedDevice();
    // The hint needs a selected device for which a restart is being suggested. It is left out in a
    // local session and after the user has closed it.
    const bool hint = !s._sessionIsLocal() && !_rebootHintDismissed && device &&
                      DeviceStorageApi::rebootHint(device->uid);
    _rebootHint->setVisible(hint);
    if (hint) {
        _rebootText->setText(::tr(u"画面一直出不来？"_s));
        _rebootButton->setText(::tr(u"重启设备"_s));
        _rebootHint->adjustSize();
    }

    _stopPill->setVisible(wide && (s._monitoring || s._starting));
    _stopPill->setText(s._t(u"Stop"_s, u"停止"_s, u"停止"_s));

    // The transport badge and the signal badge are made anew when what they
    // show changes.
    const QString uid = device ? device->uid : QString();
    const std::optional<qint64> csq = uid.isEmpty() ? std::nullopt : DeviceStorageApi::lastCsq(uid);
    const bool poor = !uid.isEmpty() && DeviceStorageApi::linkPoor(uid);
    const bool local = s._sessionIsLocal();
    const QString letter = s.badgeLetter();
    // Everything the badges show goes into one string, with "-" for a missing reading. Letter P
    // with a reading of 18 and all four flags off gives "P|18|0|0|0|0". Any further input to the
    // badges has to be added here, or a change in it would not show.
    const QString signature = u"%1|%2|%3|%4|%5|%6"_s.arg(letter, csq ? QString::number(*csq) : u"-"_s)
                                  .arg(int(poor))
                                  .arg(int(DeviceStorageApi::showSignalValue))
                                  .arg(int(s._isLeap()))
                                  .arg(int(local));
    if (signature != _badgeSignature) {
        _badgeSignature = signature;
        // A compact signal badge owns the transport badge it carries.
        delete _signal.data();
        // In the compact form the signal badge has just taken this one with it; the guarded
        // pointer then reads null and the delete does nothing. Deleting in this order covers both
        // arrangements.
        delete _p2p.data();
        const std::optional<int> level = csq ? std::optional<int>(int(*csq)) : std::nullopt;
        // Here the transport badge stands in the row by itself. A local session has no signal
        // badge beside it, since `_signal` stays null after the deletion above.
        if (!s._isLeap() || local) {
            _p2p = new P2pBadge(letter, 16, _topRight);
            _p2p->setObjectName(u"liveP2pBadge"_s);
            _topRightRow->addWidget(_p2p, 0, Qt::AlignVCenter);
            if (!local) {
                _signal = new CellSignalBadge(level, poor, nullptr, DeviceStorageApi::showSignalValue, false, _topRight);
                _topRightRow->addWidget(_signal, 0, Qt::AlignVCenter);
            }
        } else {
            // A Leap recorder without a hotspot session: the compact signal
            // badge carries the transport badge.
            _p2p = new P2pBadge(letter, 16);
            _p2p->setObjectName(u"liveP2pBadge"_s);
            _signal = new CellSignalBadge(level, poor, _p2p, DeviceStorageApi::showSignalValue, true, _topRight);
            _topRightRow->addWidget(_signal, 0, Qt::AlignVCenter);
        }
        if (_signal) _signal->setObjectName(u"liveSignalBadge"_s);
        // Made while the card is hidden (the start card shows), a badge
        // counts as hidden to the row until the card shows: the row would
        // be sized without it and stay that size.
        if (_p2p && _p2p->parentWidget() == _topRight) _p2p->show();
        if (_signal) _signal->show();
    }
    _topRight->adjustSize();
    layoutPlayerCard();
}

void LiveMonitorPage::layoutMain() {
    const int maxWidth = _main->width();
    const int maxHeight = _main->height();
    // Before the first layout the area may have no size yet. The resize event that gives it one
    // calls this function again.
    if (maxWidth <= 0 || maxHeight <= 0) return;
    if (_state->_isLeap()) {
        _videoArea->setGeometry(0, 0, maxWidth, maxHeight);
        return;
    }
    if (maxWidth >= 560 && maxWidth > maxHeight) {
        // The stage takes 72% of the height as its width, but at least 110 pixels and at most 30%
        // of the total. An area of 1000 by 500 asks for 360 and gets 300, which leaves the video
        // 692 from x = 308. The inner max() keeps the upper limit from falling below the lower
        // one, which std::clamp() requires.
        const int stageWidth = int(std::clamp(maxHeight * 0.72, 110.0, std::max(110.0, maxWidth * 0.3)));
        _stagePanel->setGeometry(0, 0, stageWidth, maxHeight);
        _videoArea->setGeometry(stageWidth + kGap, 0, std::max(0, maxWidth - stageWidth - kGap), maxHeight);
    } else {
        // Stacked, the stage gets 38% of the height within 150 to 210 pixels. At a height of 600
        // that is 228, cut to 210, and the video above it keeps 382. In a very low area the video
        // shrinks to zero instead of going negative.
        const int stageHeight = int(std::clamp(maxHeight * 0.38, 150.0, 210.0));
        const int videoHeight = std::max(0, maxHeight - stageHeight - kGap);
        _videoArea->setGeometry(0, 0, maxWidth, videoHeight);
        _stagePanel->setGeometry(0, videoHeight + kGap, maxWidth, stageHeight);
    }
}

void LiveMonitorPage::layoutPlayerCard() {
    const QRect r = _playerCard->rect();
    if (_player) _player->setGeometry(r);
    // The card clips what it holds to its rounded corners.
    const qreal radius = landscape() ? 12 : 14;
    QPainterPath path;
    path.addRoundedRect(QRectF(r), radius, radius);
    // The mask also cuts the child widgets, the player included, which a rounded background alone
    // would not do. With an empty rectangle the previous mask is kept.
    if (!r.isEmpty()) _playerCard->setMask(QRegion(path.toFillPolygon().toPolygon()));
    constexpr int m = 10;
    // Placed also while the card is hidden (the start card shows), so that
    // it shows right at once.
    _camPill->move(m, m);
    // The group is aligned by its right edge, so its width has to be settled first: on a card 600
    // wide, a group of 90 starts at x = 500.
    _topRight->adjustSize();
    _topRight->move(r.width() - _topRight->width() - m, m);
    // isVisibleTo() tells whether the clock would show once the card does. isVisible() would be
    // false behind the start card, and the clock would then come up in its old place.
    if (_clipClock->isVisibleTo(_playerCard)) _clipClock->move(m, r.height() - _clipClock->height() - m);
    if (_waitBanner->isVisibleTo(_playerCard)) {
        const int w = std::min(r.width() - 2 * m, 420);
        // Width before height: the text wraps, so adjustSize() can find the right height only once
        // the width is fixed. A card 360 wide gives 340, and a wide one stops at 420.
        _waitBanner->setFixedWidth(std::max(40, w));
        _waitBanner->adjustSize();
        // Under the top row; below a badge it would run into (the signal
        // badge with its words stands taller than the camera pill).
        QRect banner(QPoint((r.width() - _waitBanner->width()) / 2, m + 36), _waitBanner->size());
        for (const QWidget *above : {_camPill, _topRight}) {
            const QRect a = above->geometry();
            // Two horizontal ranges overlap if each starts before the other ends. The banner
            // starts at y = 46; a badge from y = 10 with a height of 44 ends at 53 and pushes it
            // to 61. Taking the larger value means the second overlay can only move it further
            // down, never back up into the first.
            if (above->isVisibleTo(_playerCard) && a.left() <= banner.right() && banner.left() <= a.right())
                banner.moveTop(std::max(banner.top(), a.bottom() + kGap));
        }
        _waitBanner->move(banner.topLeft());
    }
    if (_rebootHint->isVisibleTo(_playerCard)) {
        QRect hint(QPoint((r.width() - _rebootHint->width()) / 2, r.height() - _rebootHint->height() - m),
                   _rebootHint->size());
        // On a narrow card the centred hint would cover the clip's clock:
        // it then stands centred just above it.
        if (_clipClock->isVisibleTo(_playerCard) && hint.intersects(_clipClock->geometry()))
            hint.moveBottom(_clipClock->geometry().top() - kGap);
        _rebootHint->move(hint.topLeft());
    }
    // Each raise() puts its widget above those before it, so the last in the list, the group with
    // the stop button, ends on top and stays clickable where overlays meet.
    for (QWidget *w : {static_cast<QWidget *>(_camPill), static_cast<QWidget *>(_clipClock),
                       static_cast<QWidget *>(_waitBanner), _rebootHint, _topRight})
        w->raise();
}

void LiveMonitorPage::showNotice(const QString &text) {
    // Made at the first notice and used again for later ones, so a new text replaces the old one
    // instead of adding another bar.
    if (!_snack) _snack = new HomeSnackBar(this);
    _snack->showNotice(text, HomeSnackBar::kDefaultMs);
}

// A static coroutine that takes its pointer by value: the page can be destroyed while it waits,
// and a `this` would then dangle, whereas the guarded copy in the coroutine turns null.
QCoro::Task<> LiveMonitorPage::restartDevice(QPointer<LiveMonitorPage> self) {
    if (!self) co_return;
    const std::optional<DeviceItem> device = self->_state->_selectedDevice();
    if (!device) co_return;
    // Copied before the wait, as the selection may change while the view is stopping; the restart
    // must concern the device chosen at the time of the click.
    const QString uid = device->uid;
    co_await self->_state->_stopEmbedded();
    // The page may have gone during the stop, so the pointer is tested again before it serves as
    // the parent screen for the restart dialogue.
    if (!self) co_return;
    QWidget *screen = self;
    co_await showDeviceRebootFlow(screen, uid);
}

bool LiveMonitorPage::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Resize) {
        if (watched == _main) layoutMain();
        if (watched == _playerCard) layoutPlayerCard();
    }
    // The resize is only observed. Passing it on lets the watched widgets handle it as usual.
    return QWidget::eventFilter(watched, event);
}

void LiveMonitorPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A full refresh rather than a mere layout, because a new size can turn portrait into
    // landscape, and that changes the margins, the banner, the title row, the chips and the stop
    // buttons.
    refresh();
}

void LiveMonitorPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // While the page was hidden its window may have changed shape, so the orientation is worked
    // out again as it appears.
    refresh();
}

void LiveMonitorPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // The signatures do not contain the language, so without clearing them the chips and
        // badges would count as unchanged and be kept. A cleared badge signature never equals a
        // real one, which always contains separators.
        _chipSignature.clear();
        _badgeSignature.clear();
        refresh();
    }
    QWidget::changeEvent(event);
}
