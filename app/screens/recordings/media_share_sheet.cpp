/*
 * Shows a modal panel at the bottom of the window from which recordings are handed on: to a chat
 * application, the clipboard, the file manager or the system's share window. showMediaShareSheet
 * drops files that no longer exist, passes the rest through GalleryExport::_wrapRawH264, opens the
 * panel with the result and ends when the panel is destroyed. The panel starts with a busy bar,
 * and _detect replaces it once the search for applications answers. A choice goes through
 * _closeThen, which closes the panel and then starts a detached task. That task works on its own
 * copy of the file list and reports in the snack bar, because the panel may be gone by then.
 */
#include "screens/recordings/media_share_sheet.h"

#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "models/device_storage_source.h"
#include "platform/desktop_share.h"
#include "recordings/gallery_export.h"
#include "recordings/share_sheet_texts.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/flow_layout.h"
#include "screens/widgets/navigator.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>
#include <qcoro/qcorosignal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Milliseconds the hint after a successful copy stays up; the failure notices of the tasks below
// use the snack bar's default.
constexpr qint64 kCopiedHintMs = 8'000;

QColor surfaceContainer() { return QColor(0xFFEFEFF1); }

// The picture of an icon in white (or `ink`) inside `box`.
void paintShareIcon(QPainter &p, ShareIcon icon, const QRectF &box, const QColor &ink) {
    // Paired with the restore at the end, so the pen, brush and render hint set here do not leak
    // into the caller's painting.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke scales with the box: the 24 pixel box of a chat badge gives a 2 pixel line.
    p.setPen(QPen(ink, box.width() / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal w = box.width(), h = box.height();
    const QPointF o = box.topLeft();
    // Shapes are given in fractions of the box, 0 to 1 from its top left corner, so one drawing
    // serves both badge sizes.
    const auto at = [&](qreal x, qreal y) { return o + QPointF(x * w, y * h); };
    // A rounded rectangle with one slanted line as its tail. With the chat icon in a 24 pixel box
    // the body is 16.8 by 12; the tail starts a quarter of the width in from the left on the
    // bottom edge and ends about 2 pixels further left and 3.6 lower.
    const auto bubble = [&](QRectF r, bool tailLeft) {
        QPainterPath path;
        path.addRoundedRect(r, r.height() * 0.35, r.height() * 0.35);
        p.drawPath(path);
        const QPointF base = tailLeft ? QPointF(r.left() + r.width() * 0.25, r.bottom())
                                      : QPointF(r.right() - r.width() * 0.25, r.bottom());
        const QPointF tip = base + QPointF(tailLeft ? -r.width() * 0.12 : r.width() * 0.12, r.height() * 0.3);
        p.drawLine(base, tip);
    };
    switch (icon) {
    case ShareIcon::chat:
        bubble(QRectF(at(0.15, 0.2), at(0.85, 0.7)), true);
        break;
    case ShareIcon::forum:
        bubble(QRectF(at(0.1, 0.15), at(0.62, 0.55)), true);
        bubble(QRectF(at(0.38, 0.42), at(0.9, 0.78)), false);
        break;
    case ShareIcon::send: {
        QPainterPath plane;
        plane.moveTo(at(0.12, 0.5));
        plane.lineTo(at(0.88, 0.18));
        plane.lineTo(at(0.62, 0.85));
        plane.lineTo(at(0.48, 0.56));
        plane.closeSubpath();
        p.drawPath(plane);
        // The fold: from the notch of the outline to its tip at the upper right.
        p.drawLine(at(0.48, 0.56), at(0.88, 0.18));
        break;
    }
    case ShareIcon::copy:
        p.drawRoundedRect(QRectF(at(0.3, 0.3), at(0.82, 0.85)), w * 0.06, w * 0.06);
        // Just the left and top edges of the sheet behind, so no line crosses the front sheet.
        p.drawPolyline(QPolygonF({at(0.18, 0.66), at(0.18, 0.15), at(0.66, 0.15)}));
        break;
    case ShareIcon::folder: {
        QPainterPath folder;
        folder.moveTo(at(0.12, 0.8));
        folder.lineTo(at(0.12, 0.22));
        folder.lineTo(at(0.4, 0.22));
        folder.lineTo(at(0.48, 0.32));
        folder.lineTo(at(0.88, 0.32));
        folder.lineTo(at(0.88, 0.8));
        folder.closeSubpath();
        p.drawPath(folder);
        p.drawLine(at(0.12, 0.44), at(0.88, 0.44));
        break;
    }
    case ShareIcon::apps:
        // Squares start at 0.18 and 0.54 of the box and are 0.26 wide, so the grid ends at 0.80
        // with a gap of 0.10 between them.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 2; ++col)
                p.drawRoundedRect(QRectF(at(0.18 + col * 0.36, 0.18 + row * 0.36), QSizeF(w * 0.26, h * 0.26)), w * 0.05,
                                  w * 0.05);
        break;
    }
    p.restore();
}

// One chat application: a round badge in its colour, its name under it.
class DirectTargetButton : public QAbstractButton {
public:
    DirectTargetButton(ShareTarget target, QWidget *parent) : QAbstractButton(parent), _target(std::move(target)) {
        setFixedSize(76, 84);
        setCursor(Qt::PointingHandCursor);
        // Has Qt repaint the button when the mouse enters or leaves; paintEvent reads underMouse()
        // and would otherwise show a stale highlight.
        setAttribute(Qt::WA_Hover);
        setFont(AppTheme::font(AppTheme::kTextSmall));
        // The label is painted by hand and never set as the button's text, so a screen reader
        // needs it here. It is set once per button; a language change makes new buttons.
        setAccessibleName(::tr(_target.label));
    }
    const ShareTarget &target() const { return _target; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, isDown() ? 30 : 15));
            p.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        // In the 76 by 84 button the badge spans 14 to 62 across and 4 to 52 down, which leaves
        // the text area from 58 clear of it.
        const QRectF circle(width() / 2.0 - 24, 4, 48, 48);
        p.setPen(Qt::NoPen);
        p.setBrush(_target.color);
        p.drawEllipse(circle);
        // Taking 12 off each side of the 48 pixel circle leaves a 24 pixel box for the icon.
        paintShareIcon(p, _target.icon, circle.adjusted(12, 12, -12, -12), Qt::white);
        p.setPen(AppTheme::textPrimary());
        const QRect text(0, 58, width(), height() - 58);
        // A name wider than the button less 4 pixels, that is 72, is cut with an ellipsis; it does
        // not wrap.
        p.drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                   fontMetrics().elidedText(::tr(_target.label), Qt::ElideRight, width() - 4));
    }

private:
    ShareTarget _target;
};

// The round badge of a list row.
class TileBadge : public QWidget {
public:
    TileBadge(ShareIcon icon, QWidget *parent) : QWidget(parent), _icon(icon) {
        setFixedSize(40, 40);
        // The badge lies on top of the row's button; without this it would take the mouse events
        // meant for the row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(surfaceContainer());
        p.drawEllipse(QRectF(rect()));
        paintShareIcon(p, _icon, QRectF(rect()).adjusted(10, 10, -10, -10), AppTheme::textPrimary());
    }

private:
    ShareIcon _icon;
};

// A list row: badge, title and subtitle; the whole row is the button.
QPushButton *_tile(ShareIcon icon, QWidget *parent) {
    // The row is built without texts. setTileTexts fills the two labels, at construction and again
    // after a language change.
    auto *row = new QPushButton(parent);
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(u"QPushButton { text-align: left; border: none; border-radius: 10px; padding: 0; }"
                       " QPushButton:hover { background: rgba(0,0,0,13); }"
                       " QPushButton:pressed { background: rgba(0,0,0,26); }"_s);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(new TileBadge(icon, row));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(row);
    // setTileTexts finds the labels by these object names, so the names must stay the same in both
    // places.
    title->setObjectName(u"title"_s);
    title->setTextFormat(Qt::PlainText);
    title->setFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::setTextColour(title, AppTheme::textPrimary());
    auto *subtitle = new QLabel(row);
    subtitle->setObjectName(u"subtitle"_s);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setWordWrap(true);
    subtitle->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(subtitle, AppTheme::textSecondary());
    // As with the badge, a press on the text has to reach the button beneath.
    for (QLabel *label : {title, subtitle}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    // A floor for the row's height: the 40 pixel badge with margins of 6 above and below needs 52.
    row->setMinimumHeight(56);
    return row;
}

// The row must come from _tile: the labels are looked up by name and used without a null check.
// The title doubles as the accessible name, as the button has no text of its own.
void setTileTexts(QPushButton *row, const QString &title, const QString &subtitle) {
    row->findChild<QLabel *>(u"title"_s)->setText(title);
    row->findChild<QLabel *>(u"subtitle"_s)->setText(subtitle);
    row->setAccessibleName(title);
}

// The bar can be destroyed while a task waits, so the pointer is tested at the moment of the
// notice; without a bar the notice is dropped.
void notify(const QPointer<HomeSnackBar> &messenger, const QString &text, qint64 durationMs = HomeSnackBar::kDefaultMs) {
    if (messenger) messenger->showNotice(text, durationMs);
}

QString flag(bool value) { return value ? u"true"_s : u"false"_s; }

}  // namespace

// Made at each use: the labels follow the language of the moment.
QHash<QString, ShareTarget> _decorations() {
    // Keyed by the application's key, which shareTargetFor looks up. An application missing here
    // still gets a button.
    return {
        {u"wechat"_s, {::tr(u"微信"_s), ShareIcon::chat, QColor(7, 193, 96)}},
        {u"qq"_s, {u"QQ"_s, ShareIcon::forum, QColor(18, 183, 245)}},
    };
}

// A key found in the table gets its own icon, colour and label; for other keys the application's
// own label is used with the send icon and the accent colour.
ShareTarget shareTargetFor(const WindowsShareApp &app) {
    const QHash<QString, ShareTarget> decorations = _decorations();
    const auto found = decorations.constFind(QString::fromStdU16String(app.key));
    if (found != decorations.constEnd()) return *found;
    return {QString::fromStdU16String(app.label), ShareIcon::send, AppTheme::accent()};
}

// Walks from `context` up through its parents and returns the first snack bar that is a direct
// child of one of them, so the nearest wins. Looking at direct children keeps it from picking a
// bar buried in some sibling's subtree. A null context gives null, which notify accepts.
HomeSnackBar *shareMessageArea(QWidget *context) {
    if (!context) return nullptr;
    for (QWidget *w = context; w; w = w->parentWidget())
        if (auto *bar = w->findChild<HomeSnackBar *>(QString(), Qt::FindDirectChildrenOnly)) return bar;
    // None yet: one at the bottom of the screen that holds `context` (the
    // navigator's page, else its window), gone with that screen.
    QWidget *screen = context;
    // Climbs until the parent is the Navigator, or until a window or a widget without a parent is
    // reached.
    while (screen->parentWidget() && !screen->isWindow() && !qobject_cast<Navigator *>(screen->parentWidget()))
        screen = screen->parentWidget();
    return new HomeSnackBar(screen);
}

QRectF fallbackSharePositionOrigin() {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    // Qt's window size is already the physical one over the pixel ratio.
    // Without a window the anchor is that of a window of no size.
    const QSizeF size = windows.isEmpty() ? QSizeF(0, 0) : QSizeF(windows.first()->size());
    // A rectangle of 1 by 1 centred on the window's middle: for 800 by 600 it starts at 399.5,
    // 299.5. Without a window it starts at -0.5, -0.5.
    return QRectF(size.width() / 2 - 0.5, size.height() / 2 - 0.5, 1, 1);
}

QCoro::Task<> showMediaShareSheet(QWidget *context, QStringList files, QString title) {
    // Held weakly because the wrapping below is awaited and the screen may be closed in the
    // meantime. The snack bar is looked up now, while `context` is certain to be there.
    QPointer<QWidget> screen(context);
    QPointer<HomeSnackBar> messenger(shareMessageArea(context));
    QStringList present;
    for (const QString &file : files)
        if (GalleryExport::_fileExists(file)) present << file;
    // Also taken when the caller passes no files at all; no sheet is opened then.
    if (present.isEmpty()) {
        notify(messenger, ::tr(u"本地文件不存在，先下载到本地再分享"_s));
        co_return;
    }
    // Lets the wrapping show and hide notices in the same snack bar. The callbacks hold the weak
    // pointer, so they do nothing once the bar is gone.
    std::optional<GalleryMessenger> wrapNotice = GalleryMessenger{
        [messenger](const QString &text, qint64 durationMs) { notify(messenger, text, durationMs); },
        [messenger] {
            if (messenger) messenger->hide();
        }};
    QCoro::Task<QStringList> wrapping = GalleryExport::_wrapRawH264(present, std::move(wrapNotice));
    const QStringList shared = co_await std::move(wrapping);
    // The window is needed as the sheet's parent below, so a screen that went during the wrapping
    // ends the task without a sheet.
    if (!screen) co_return;
    appPrint(u"[SHARE] 打开分享面板 文件="_s + QString::number(shared.size()) + u" 体积="_s +
             formatStorageSize(_sharedBytes(shared)));
    // Deletes itself on closing or goes with its parent window; this task must not delete it.
    QPointer<WindowsMediaShareSheet> sheet = new WindowsMediaShareSheet(shared, title, messenger, screen->window());
    // Waited for through a notifier of our own: the sheet deletes itself
    // when it closes, and a signal of an object gone is never delivered.
    EpochNotifier closed;
    // `closed` is also the connection's context, so the connection ends with this coroutine's
    // frame and cannot call into a dead notifier.
    QObject::connect(sheet, &QObject::destroyed, &closed, [&closed] { closed.bump(); });
    sheet->open();
    // A sheet already destroyed has sent its signal, and waiting for it now would never end.
    if (sheet) co_await qCoro(&closed, &EpochNotifier::changed);
}

WindowsMediaShareSheet::WindowsMediaShareSheet(QStringList files, QString title, QPointer<HomeSnackBar> messenger,
                                               QWidget *parent)
    : QDialog(parent), _files(std::move(files)), _title(std::move(title)), _messenger(std::move(messenger)) {
    setObjectName(u"WindowsMediaShareSheet"_s);
    // Closing destroys the sheet, and this is what ends the wait in showMediaShareSheet.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    AppTheme::fillBackground(this, AppTheme::surface());

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the sheet's width, and what does not fit in height is scrolled
    // vertically; the horizontal bar is off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    AppTheme::fillBackground(content, AppTheme::surface());
    scroll->setWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, AppTheme::kSpaceL, 20, 20);
    column->setSpacing(AppTheme::kSpaceS);

    _heading = new QLabel(content);
    _heading->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    AppTheme::setTextColour(_heading, AppTheme::textPrimary());
    column->addWidget(_heading);
    _payload = new QLabel(content);
    // The clip's title and the reasons of a failure, as they come.
    _payload->setObjectName(u"payload"_s);
    _payload->setTextFormat(Qt::PlainText);
    _payload->setFont(AppTheme::font(AppTheme::kTextSmall));
    _payload->setWordWrap(true);
    AppTheme::setTextColour(_payload, AppTheme::textSecondary());
    column->addWidget(_payload);
    _hint = new QLabel(content);
    _hint->setObjectName(u"hint"_s);
    _hint->setTextFormat(Qt::PlainText);
    _hint->setFont(AppTheme::font(AppTheme::kTextSmall));
    _hint->setWordWrap(true);
    AppTheme::setTextColour(_hint, AppTheme::danger());
    column->addWidget(_hint);

    _targets = new QWidget(content);
    _targetsColumn = new QVBoxLayout(_targets);
    _targetsColumn->setContentsMargins(0, AppTheme::kSpaceS, 0, AppTheme::kSpaceS);
    column->addWidget(_targets);

    _copyRow = _tile(ShareIcon::copy, content);
    _copyRow->setObjectName(u"copyRow"_s);
    connect(_copyRow, &QPushButton::clicked, this, [this] {
        // Copied out of the sheet first: the detached task may still be running after the sheet is
        // deleted, so its lambda captures the list and not `this`.
        const QStringList shared = _files;
        _closeThen([shared](QPointer<HomeSnackBar> bar) { startDetached(_copyThenOpen(bar, shared, std::nullopt)); });
    });
    column->addWidget(_copyRow);
    _revealRow = _tile(ShareIcon::folder, content);
    _revealRow->setObjectName(u"revealRow"_s);
    connect(_revealRow, &QPushButton::clicked, this, [this] {
        const QStringList shared = _files;
        _closeThen([shared](QPointer<HomeSnackBar> bar) { startDetached(_revealInExplorer(bar, shared)); });
    });
    column->addWidget(_revealRow);
    _systemRow = _tile(ShareIcon::apps, content);
    _systemRow->setObjectName(u"systemShareRow"_s);
    connect(_systemRow, &QPushButton::clicked, this, [this] {
        const QStringList shared = _files;
        _closeThen([shared](QPointer<HomeSnackBar> bar) { startDetached(_systemShare(shared, bar)); });
    });
    column->addWidget(_systemRow);
    _cancel = new QPushButton(content);
    _cancel->setObjectName(u"cancel"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setMinimumHeight(AppTheme::kButtonHeight);
    // Closes without _closeThen, so no task is started and nothing is reported.
    connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
    column->addWidget(_cancel);

    // Set on accept and reject alike. It covers the time between closing and the actual deletion,
    // when a QPointer to the sheet is still non-null.
    connect(this, &QDialog::finished, this, [this] { _closed = true; });
    // A top-level panel: the language change reaches it by the notifier.
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] { _rebuild(); });
    _retranslate();
    _rebuild();
    // Started last: the answer leads to _rebuild, which needs the labels, rows and column made
    // above.
    startDetached(_detect(QPointer<WindowsMediaShareSheet>(this)));
}

// Takes a weak pointer instead of using `this`, as the sheet can be closed and deleted while the
// search is running.
QCoro::Task<> WindowsMediaShareSheet::_detect(QPointer<WindowsMediaShareSheet> self) {
    std::vector<WindowsShareApp> apps = co_await DesktopShare::detectWindowsShareApps();
    // A sheet closed meanwhile drops the answer.
    if (!self || self->_closed) co_return;
    // From here _apps holds a value, possibly an empty list, and _rebuild swaps the busy bar for
    // buttons or for the text that none was found.
    self->_apps = std::move(apps);
    self->_rebuild();
}

void WindowsMediaShareSheet::_closeThen(std::function<void(QPointer<HomeSnackBar>)> action) {
    // One sheet performs one action: a second press, on the same row or another, that arrives
    // before the sheet is gone is ignored.
    if (_acted) return;
    _acted = true;
    // Copied before closing, so the action depends on nothing inside the sheet.
    const QPointer<HomeSnackBar> bar = _messenger;
    // Closes first, so the action's notices do not appear behind a modal sheet. It also sets
    // _closed through the finished signal, and a late answer in _detect is then dropped.
    accept();
    action(bar);
}

void WindowsMediaShareSheet::_retranslate() {
    _heading->setText(::tr(u"分享到"_s));
    setTileTexts(_copyRow, ::tr(u"复制文件"_s), ::tr(u"复制后到任意聊天窗口按 Ctrl+V 发送"_s));
    setTileTexts(_revealRow, ::tr(u"在文件夹中显示"_s), ::tr(u"可直接拖进微信/QQ 窗口，或右键 →「发送到」"_s));
    setTileTexts(_systemRow, ::tr(u"Windows 共享窗口"_s), ::tr(u"只列系统级共享目标，通常不含微信/QQ"_s));
    _cancel->setText(::tr(u"取消"_s));
    // The label exists only while the search has ended with an empty list.
    if (_noApps)
        _noApps->setText(::tr(u"没检测到微信/QQ 桌面版。用下面的「复制文件」，再到任意聊天窗口按 Ctrl+V 一样能发出去。"_s));
    // These buttons draw their label in paintEvent, so they need a repaint instead of a setText.
    for (QWidget *button : std::as_const(_targetButtons)) button->update();
}

// Refreshes the size texts and builds the target area anew from _apps, which has three states: no
// value while searching, an empty list, or a list with applications. It can run any number of
// times.
void WindowsMediaShareSheet::_rebuild() {
    // Sizes are read afresh at every build: the files may change on disk.
    const qint64 total = _sharedBytes(_files);
    _payload->setText(describeSharePayload(int(_files.size()), _title, total));
    const QString hint = shareCompatibilityHint(int(_files.size()), total);
    _hint->setText(hint);
    // A hidden label takes no room in the column, so without a hint there is no gap under the
    // payload text.
    _hint->setVisible(!hint.isEmpty());

    while (QLayoutItem *item = _targetsColumn->takeAt(0)) {
        // Taking an item out of a layout leaves its widget alive as a child of _targets, so the
        // widget has to be deleted separately. deleteLater puts that off until control is back in
        // the event loop.
        if (QWidget *w = item->widget()) w->deleteLater();
        if (QLayout *l = item->layout()) {
            // The button row is a nested layout, whose buttons must be taken out and deleted one
            // by one.
            while (QLayoutItem *inner = l->takeAt(0)) {
                if (inner->widget()) inner->widget()->deleteLater();
                delete inner;
            }
        }
        // For a widget this frees just the layout's wrapper; for the button row the item is the
        // FlowLayout itself, emptied above.
        delete item;
    }
    // The old widgets are on their way to deletion, and _retranslate below would otherwise touch
    // them through these members.
    _searching = nullptr;
    _noApps = nullptr;
    _targetButtons.clear();
    if (!_apps) {
        _searching = new QProgressBar(_targets);
        _searching->setObjectName(u"searching"_s);
        // A range of 0 to 0 makes Qt show a busy indicator instead of a percentage.
        _searching->setRange(0, 0);
        _searching->setTextVisible(false);
        _searching->setFixedHeight(4);
        _targetsColumn->addWidget(_searching);
    } else if (_apps->empty()) {
        _noApps = new QLabel(_targets);
        _noApps->setObjectName(u"noApps"_s);
        _noApps->setWordWrap(true);
        _noApps->setFont(AppTheme::font(AppTheme::kTextSmall));
        AppTheme::setTextColour(_noApps, AppTheme::textSecondary());
        _targetsColumn->addWidget(_noApps);
    } else {
        // Made without a parent, since _targets already has its own layout; addLayout below hands
        // it to that column.
        auto *row = new FlowLayout(nullptr, AppTheme::kSpaceS);
        for (const WindowsShareApp &app : *_apps) {
            auto *button = new DirectTargetButton(shareTargetFor(app), _targets);
            button->setObjectName(QString::fromStdU16String(app.key));
            // `app` is captured by value because the detached task uses it after the sheet, and
            // _apps with it, may be gone.
            connect(button, &QAbstractButton::clicked, this, [this, app] {
                const QStringList shared = _files;
                _closeThen([shared, app](QPointer<HomeSnackBar> bar) { startDetached(_copyThenOpen(bar, shared, app)); });
            });
            row->addWidget(button);
            _targetButtons << button;
        }
        _targetsColumn->addLayout(row);
    }
    // Must follow the building: a new "none found" label has no text until this call.
    _retranslate();
    // New content can change the height wanted. Before the first show this is skipped, as
    // showEvent places the sheet.
    if (isVisible()) _placeAtBottom();
}

void WindowsMediaShareSheet::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    // A language event that does reach the sheet takes the same way as the notifier; if both
    // arrive, the second rebuild just repeats the first.
    if (event->type() == QEvent::LanguageChange) _rebuild();
}

void WindowsMediaShareSheet::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    _placeAtBottom();
}

void WindowsMediaShareSheet::_placeAtBottom() {
    QWidget *host = parentWidget() ? parentWidget()->window() : nullptr;
    // The sheet is placed over the parent's window; without a parent the free area of the screen
    // is used, and without a screen a fixed 800 by 600.
    const QRect area = host ? host->geometry() : (screen() ? screen()->availableGeometry() : QRect(0, 0, 800, 600));
    const int width = std::min(area.width(), 560);
    const int wanted = layout()->totalHeightForWidth(width);
    // Uses 480 when the layout gives no positive height for the width, and otherwise adds 40 to
    // what it gives. At least 40 pixels of the area stay uncovered above: in an area 500 high, 480
    // is cut to 460.
    const int height = std::min(area.height() - 40, wanted > 0 ? wanted + 40 : 480);
    // Centred across and flush with the lower edge. QRect::bottom() is the last row inside, hence
    // the + 1: in a 1280 by 800 area at 0, 0 a sheet of 560 by 480 starts at 360, 320 and ends on
    // row 799.
    setGeometry(area.x() + (area.width() - width) / 2, area.bottom() - height + 1, width, height);
}

// Serves both the copy row, with no `app`, and the chat buttons. The arguments are taken by value,
// so they live in the coroutine's own frame and not in the closed sheet.
QCoro::Task<> _copyThenOpen(QPointer<HomeSnackBar> messenger, QStringList files, std::optional<WindowsShareApp> app) {
    const bool copied = DesktopShare::copyFilesToClipboard(files);
    appPrint(u"[SHARE] 桌面复制到剪贴板 文件="_s + QString::number(files.size()) + u" 结果="_s + flag(copied));
    // The copy comes before the application is opened, so the files are ready to paste when its
    // window appears. If the copy fails, nothing is opened.
    if (!copied) {
        notify(messenger, ::tr(u"复制到剪贴板失败，请稍后重试（可能有别的程序正占用剪贴板）"_s));
        co_return;
    }
    // Stays empty when no application was asked for, which lets _copiedHint tell a plain copy from
    // an attempt to open one.
    std::optional<WindowsAppOpenResult> result;
    if (app) {
        const WindowsAppOpenResult opened = co_await DesktopShare::openWindowsShareApp(*app);
        result = opened;
        appPrint(u"[SHARE] 桌面打开目标 应用="_s + QString::fromStdU16String(app->label) + u" 结果="_s +
                 QString::fromStdU16String(windowsAppOpenResultName(opened)));
    }
    // Shown whatever the opening returned, since the files are on the clipboard by now; the result
    // is passed along for the wording.
    notify(messenger, _copiedHint(int(files.size()), app, result), kCopiedHintMs);
}

// Reveals the first file only, even when several are shared. An empty list or an empty path counts
// as a failure and gives the same notice.
QCoro::Task<> _revealInExplorer(QPointer<HomeSnackBar> messenger, QStringList files) {
    const QString first = files.isEmpty() ? QString() : files.first();
    bool ok = false;
    if (!first.isEmpty()) {
        const bool revealed = co_await DesktopShare::revealInExplorer(first);
        ok = revealed;
    }
    appPrint(u"[SHARE] 桌面定位文件 结果="_s + flag(ok));
    if (!ok) notify(messenger, ::tr(u"打开文件夹失败，可用上方「复制文件」发送"_s));
}

// Here the file list comes before the messenger, the reverse of the two tasks above.
QCoro::Task<> _systemShare(QStringList files, QPointer<HomeSnackBar> messenger) {
    // The anchor is worked out from the application's window and not from the sheet, which has
    // been closed by this time.
    const QString error = co_await DesktopShare::systemShare(files, fallbackSharePositionOrigin());
    // An empty string means there is no error to report, so the task ends without a notice; other
    // text goes to both the log and the snack bar.
    if (error.isEmpty()) co_return;
    appPrint(u"[SHARE] 调起系统分享失败: "_s + error);
    notify(messenger, trf(u"调起分享失败：{0}"_s, {verbatim(error)}));
}
