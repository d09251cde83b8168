/*
 * Finds a device number in a QR code from a camera, a pasted picture or a dropped image file, and
 * also takes the number as pasted text. Each input ends in extractDeviceIdFromQr() and then
 * _accept(), which reports the number through finished() once, while a failure becomes a message
 * and leaves the page open. The handlers set flags such as _opening, _cameraReady and _decoding,
 * and refresh() derives the whole display from them. Slow work runs in coroutines that check after
 * each wait that the page still exists, and closing without a result emits an empty number.
 * openQrScanner() shows the page and turns that signal into an awaitable answer.
 */
#include "screens/devices/qr_scan_desktop_page.h"

#include "core/app_clock.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/qr_image_decoder.h"
#include "platform/clipboard_images.h"
#include "screens/devices/device_card.h"
#include "screens/devices/qr_camera_module.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QDragEnterEvent>
#include <QDialog>
#include <QDropEvent>
#include <QWindow>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Without the camera library: no cameras, and the page offers paste and drop.
class NoCameraSource : public QrFrameSource {
public:
    // Zero cameras is an ordinary answer, not a failure: _startCameraTask() then shows that no
    // camera was found and does not start the controller.
    QCoro::Task<int> open(int) override { co_return 0; }
    QCoro::Task<QString> takePicture() override {
        throw AppException(u"no camera"_s);
        // Never reached, but co_return is what makes this function a coroutine, so the exception
        // travels in the task to whoever awaits it instead of leaving the call itself.
        co_return {};
    }
    QCoro::Task<> release() override { co_return; }
};

// How often the page polls the controller for its focus hint, sharpness and diagnostics while a
// camera runs.
constexpr int kRefreshMs = 500;

QColor green() { return QColor(0x2E, 0xB8, 0x5C); }

// The rounded frame around the viewport: the accent, 3 wide, while a file is
// dragged over the screen, else grey, 1.5 wide.
class ViewportFrame : public QFrame {
public:
    using QFrame::QFrame;
    void setHighlighted(bool on) {
        // refresh() calls this on each timer tick, so an unchanged state must not cause a repaint.
        if (_on == on) return;
        _on = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal width = _on ? 3.0 : 1.5;
        p.setPen(QPen(_on ? AppTheme::accent() : QColor(0xBD, 0xBD, 0xBD), width));
        p.setBrush(AppTheme::surface());
        // A pen is centred on its path, so the rectangle is drawn in by half the pen's width: 1.5
        // for the 3 wide frame, 0.75 for the 1.5 wide one. Otherwise the outer half of the line
        // would be cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 14, 14);
    }

private:
    bool _on = false;
};

// The green square that shows where to hold the code; takes no input.
class TargetFrame : public QWidget {
public:
    explicit TargetFrame(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(220, 220);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(green(), 3));
        // Half of the 3 wide pen on each side, which leaves a 217 by 217 path in the 220 square.
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
    }
};

enum class ScanIcon { paste, refresh, switchCamera, focus };

// Draws the symbols in a grid of 20 by 20 units and scales them to the side asked for, so
// coordinates in the cases below stay within 0 to 20.
QIcon scanIcon(ScanIcon kind, const QColor &colour, int side = 20) {
    // Twice the pixels at a device ratio of 2, for sharp edges on dense screens. A side of 24
    // gives 48 by 48 pixels, still 24 wide to the painter, and a scale of 1.2 that maps 20 units
    // onto 24.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 20.0, side / 20.0);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (kind) {
    case ScanIcon::paste:
        p.drawRoundedRect(QRectF(4, 4, 12, 14), 2, 2);
        p.drawRoundedRect(QRectF(7, 2, 6, 4), 1, 1);
        p.drawLine(QPointF(7, 10), QPointF(13, 10));
        p.drawLine(QPointF(7, 13.5), QPointF(11, 13.5));
        break;
    case ScanIcon::refresh: {
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock: this one
        // starts at 60 degrees and runs 280, to 340, which leaves a gap of 80 for the arrow head.
        p.drawArc(QRectF(3.5, 3.5, 13, 13), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(13.5, 1.8);
        head.lineTo(13.4, 5.6);
        head.lineTo(9.6, 5.4);
        p.drawPath(head);
        break;
    }
    case ScanIcon::switchCamera:
        p.drawRoundedRect(QRectF(2, 5, 16, 12), 2, 2);
        p.drawLine(QPointF(7, 5), QPointF(8.5, 3));
        p.drawLine(QPointF(8.5, 3), QPointF(11.5, 3));
        p.drawLine(QPointF(11.5, 3), QPointF(13, 5));
        p.drawArc(QRectF(6.5, 8, 7, 7), 30 * 16, 150 * 16);
        p.drawArc(QRectF(6.5, 8, 7, 7), 210 * 16, 150 * 16);
        break;
    case ScanIcon::focus:
        p.drawEllipse(QPointF(10, 10), 3, 3);
        // Each corner gets two strokes of 4 units pointing inwards. For (18, 2), dx is -4 and dy
        // is 4, so the lines end at (14, 2) and (18, 6).
        for (const QPointF &c : {QPointF(2, 2), QPointF(18, 2), QPointF(2, 18), QPointF(18, 18)}) {
            const qreal dx = c.x() < 10 ? 4 : -4;
            const qreal dy = c.y() < 10 ? 4 : -4;
            p.drawLine(c, QPointF(c.x() + dx, c.y()));
            p.drawLine(c, QPointF(c.x(), c.y() + dy));
        }
        break;
    }
    return QIcon(pixmap);
}

// The fixed height of 42 and the radius of 21 in the style belong together: half the height gives
// fully round ends.
void styleOutlined(QPushButton *button) {
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(42);
    button->setAutoDefault(false);
    button->setIconSize(QSize(20, 20));
    QColor hover = AppTheme::accent();
    // 18 of 255, about 7 percent, so the hover is a faint tint of the accent under a text of the
    // same colour.
    hover.setAlpha(18);
    button->setStyleSheet(u"QPushButton { background: white; color: %1; border: 1px solid %1; border-radius: 21px;"
                          " padding: 0 18px; }"
                          "QPushButton:hover, QPushButton:pressed { background: %2; }"
                          "QPushButton:disabled { color: %3; border-color: %4; }"_s.arg(
                              AppTheme::css(AppTheme::accent()), AppTheme::css(hover),
                              AppTheme::css(AppTheme::textMuted()), AppTheme::css(AppTheme::divider())));
}

QLabel *wrappedLabel(QWidget *parent, int pixelSize, const QColor &colour, Qt::Alignment align) {
    auto *label = new QLabel(parent);
    // What the scanner shows quotes decoded codes, the camera's errors and
    // file errors: text from outside, shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(align);
    label->setFont(AppTheme::font(pixelSize));
    AppTheme::setTextColour(label, colour);
    return label;
}

// What the worker found of a dropped file.
struct DroppedFile {
    // The bytes are filled only when the verdict is ok, and the error text only when opening the
    // file failed; an unreadable verdict can therefore come with an empty readError.
    ImageFileVerdict verdict = ImageFileVerdict::ok;
    QByteArray bytes;
    QString readError;
};

// Runs on a worker thread, so it touches no widget and returns all it found by value.
DroppedFile readDropped(const QString &path) {
    DroppedFile out;
    out.verdict = checkImageFile(path);
    if (out.verdict != ImageFileVerdict::ok) {
        if (out.verdict == ImageFileVerdict::unreadable) {
            // The check gives a verdict without a reason, so the file is opened once more just to
            // get the system's error text.
            QFile probe(path);
            if (!probe.open(QIODevice::ReadOnly)) out.readError = probe.errorString();
        }
        return out;
    }
    QFile file(path);
    // The file can vanish or be locked between the check and this open, so a failure here is
    // turned into the same unreadable verdict.
    if (!file.open(QIODevice::ReadOnly)) {
        out.verdict = ImageFileVerdict::unreadable;
        out.readError = file.errorString();
        return out;
    }
    out.bytes = file.readAll();
    return out;
}

}  // namespace

// A source passed in is used as it is; without one the camera library is asked, and if that cannot
// be loaded the page still works for paste and drop. The order below matters: the viewport needs
// _cameraModule settled, and retranslate() needs the widgets made.
QrScanDesktopPage::QrScanDesktopPage(Normalizer normalize, std::unique_ptr<QrFrameSource> source, QWidget *parent)
    : QWidget(parent), _normalize(std::move(normalize)) {
    setObjectName(u"QrScanDesktopPage"_s);
    setAcceptDrops(true);
    // Lets the page itself hold the keyboard focus, so that Ctrl+V and Escape arrive in
    // keyPressEvent().
    setFocusPolicy(Qt::StrongFocus);
    if (!source) {
        _cameraModule = QrCameraModule::instance();
        source = _cameraModule ? _cameraModule->makeSource() : std::make_unique<NoCameraSource>();
        // Noted before the source is moved into the controller, which owns it from then on. It
        // stays null for a source from elsewhere, because showPicture() accepts only sources and
        // previews made by the module.
        if (_cameraModule) _moduleSource = source.get();
    }
    _camera = new WindowsQrCameraController(std::move(source));

    QScrollArea *scroll = AppTopBar::framePage(this, u"扫描设备二维码"_s, false, AppTheme::background());
    // Without a bar there is no switch button, which is why _switch is checked for null wherever
    // it is used.
    if (auto *bar = findChild<AppTopBar *>()) {
        _switch = new QToolButton(bar);
        _switch->setObjectName(u"switchCameraButton"_s);
        _switch->setAutoRaise(true);
        _switch->setCursor(Qt::PointingHandCursor);
        _switch->setIconSize(QSize(24, 24));
        _switch->setIcon(scanIcon(ScanIcon::switchCamera, AppTheme::textPrimary(), 24));
        // A click must not take the focus away from the page.
        _switch->setFocusPolicy(Qt::NoFocus);
        bar->layout()->addWidget(_switch);
        connect(_switch, &QToolButton::clicked, this, &QrScanDesktopPage::_switchCamera);
    }

    auto *outer = new QWidget;
    auto *outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceXl);
    auto *content = new QWidget(outer);
    content->setMaximumWidth(kMaxWidth);
    outerLayout->addWidget(content);
    scroll->setWidget(outer);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(AppTheme::kSpaceM);

    _buildViewport();
    column->addWidget(_viewport);

    _focusBox = new QFrame(content);
    _focusBox->setObjectName(u"focusHintBox"_s);
    _focusBox->setStyleSheet(u"#focusHintBox { background: #FFF3E0; border-radius: 10px; }"_s);
    auto *focusRow = new QHBoxLayout(_focusBox);
    focusRow->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
    auto *focusIcon = new QLabel(_focusBox);
    focusIcon->setPixmap(scanIcon(ScanIcon::focus, QColor(0xE6, 0x7E, 0x00)).pixmap(20, 20));
    focusIcon->setAlignment(Qt::AlignTop);
    focusRow->addWidget(focusIcon);
    _focusText = wrappedLabel(_focusBox, AppTheme::kTextSmall, QColor(0x8A, 0x4B, 0x00), Qt::AlignLeft | Qt::AlignVCenter);
    focusRow->addWidget(_focusText, 1);
    column->addWidget(_focusBox);

    _diagnostics = wrappedLabel(content, 12, AppTheme::textSecondary(), Qt::AlignCenter);
    _diagnostics->setObjectName(u"diagnostics"_s);
    column->addWidget(_diagnostics);

    _buildHint();
    column->addWidget(_hint);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceM);
    buttons->addStretch(1);
    _paste = new QPushButton(content);
    _paste->setObjectName(u"pasteButton"_s);
    _paste->setIcon(scanIcon(ScanIcon::paste, AppTheme::accent()));
    _paste->setFont(AppTheme::font(AppTheme::kTextBody, QFont::Medium));
    styleOutlined(_paste);
    connect(_paste, &QPushButton::clicked, this, &QrScanDesktopPage::_pasteFromClipboard);
    buttons->addWidget(_paste);
    _retry = new QPushButton(content);
    _retry->setObjectName(u"retryButton"_s);
    AppTheme::stylePrimaryButton(_retry, 42);
    _retry->setIcon(scanIcon(ScanIcon::refresh, Qt::white));
    _retry->setIconSize(QSize(20, 20));
    // Tries the same camera index again; refresh() shows this button only while no camera is ready
    // or being opened.
    connect(_retry, &QPushButton::clicked, this, &QrScanDesktopPage::_startCamera);
    buttons->addWidget(_retry);
    buttons->addStretch(1);
    column->addLayout(buttons);

    _messageLabel = wrappedLabel(content, AppTheme::kTextBody, AppTheme::danger(), Qt::AlignCenter);
    _messageLabel->setObjectName(u"message"_s);
    // Lets the user copy a decoded code or an error text out of the message.
    _messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_messageLabel);
    column->addStretch(1);

    retranslate();
    // Last, because the task runs up to its first wait at once and calls refresh() on the way.
    _startCamera();
}

QrScanDesktopPage::~QrScanDesktopPage() {
    // The timer goes first, so no tick can refresh a page that is being taken down.
    delete _refreshTimer;
    _refreshTimer = nullptr;
    // The frame in progress finishes and removes its picture; the controller
    // goes once nothing of it runs.
    if (_camera) _camera->dispose();
    // A page closed without a number still reports, with an empty string; openQrScanner() would
    // otherwise wait for ever. After _accept() the flag is already set and nothing is sent twice.
    if (!_finished) {
        _finished = true;
        emit finished(QString());
    }
}

// Builds the three pages of the viewport's stack: busy, live camera and idle. refresh() chooses
// between them and fills in their changing texts.
void QrScanDesktopPage::_buildViewport() {
    auto *frame = new ViewportFrame;
    frame->setObjectName(u"viewport"_s);
    _viewport = frame;
    auto *frameLayout = new QVBoxLayout(frame);
    // As wide as the highlighted frame's line, so the pages never cover it.
    frameLayout->setContentsMargins(3, 3, 3, 3);
    _viewportStack = new QStackedLayout;
    frameLayout->addLayout(_viewportStack);

    // Opening the camera, or decoding without one.
    _busyPage = new QWidget(frame);
    auto *busy = new QVBoxLayout(_busyPage);
    busy->addStretch(1);
    auto *spinner = new BusySpinner(36, AppTheme::accent(), _busyPage);
    busy->addWidget(spinner, 0, Qt::AlignHCenter);
    _busyText = wrappedLabel(_busyPage, AppTheme::kTextBody, AppTheme::textSecondary(), Qt::AlignCenter);
    busy->addWidget(_busyText);
    busy->addStretch(1);
    _viewportStack->addWidget(_busyPage);

    // The live picture, the target and a spinner while an image is decoded.
    _cameraPage = new QWidget(frame);
    auto *grid = new QGridLayout(_cameraPage);
    grid->setContentsMargins(0, 0, 0, 0);
    if (_cameraModule) {
        _preview = _cameraModule->makePreview(_cameraPage);
    } else {
        // A plain dark box where no module is at hand, for instance with a source passed in by the
        // caller; showPicture() is not called for it.
        _preview = new QWidget(_cameraPage);
        AppTheme::fillBackground(_preview, QColor(0x22, 0x22, 0x22));
    }
    grid->addWidget(_preview, 0, 0);
    // Preview, target and spinner share one grid cell; those added later lie on top.
    grid->addWidget(new TargetFrame(_cameraPage), 0, 0, Qt::AlignCenter);
    _previewSpinner = new BusySpinner(40, Qt::white, _cameraPage);
    grid->addWidget(_previewSpinner, 0, 0, Qt::AlignCenter);
    _viewportStack->addWidget(_cameraPage);

    // No camera: paste or drop.
    _idlePage = new QWidget(frame);
    auto *idle = new QVBoxLayout(_idlePage);
    idle->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    idle->addStretch(1);
    auto *icon = new QLabel(_idlePage);
    icon->setPixmap(signInIcon(SignInIcon::qrScan, AppTheme::textMuted(), 72).pixmap(72, 72));
    icon->setAlignment(Qt::AlignCenter);
    idle->addWidget(icon);
    _idleError = wrappedLabel(_idlePage, AppTheme::kTextBody, AppTheme::textPrimary(), Qt::AlignCenter);
    _idleError->setObjectName(u"cameraError"_s);
    idle->addWidget(_idleError);
    _idleHint = new TranslatedLabel(trMark(u"把二维码图片拖到这里，或按 Ctrl+V 粘贴截图"_s), {}, _idlePage);
    _idleHint->setWordWrap(true);
    _idleHint->setAlignment(Qt::AlignCenter);
    _idleHint->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(_idleHint, AppTheme::textSecondary());
    idle->addWidget(_idleHint);
    idle->addStretch(1);
    _viewportStack->addWidget(_idlePage);
}

void QrScanDesktopPage::_buildHint() {
    // Made without a parent; adding it to the column in the constructor gives it one.
    _hint = wrappedLabel(nullptr, AppTheme::kTextSmall, AppTheme::textBody(), Qt::AlignLeft | Qt::AlignVCenter);
    _hint->setObjectName(u"hintCard"_s);
    _hint->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    _hint->setStyleSheet(u"#hintCard { background: white; border-radius: 12px; color: %1; }"_s.arg(
        AppTheme::css(AppTheme::textBody())));
}

QString QrScanDesktopPage::messageText() const { return _message ? _messageLabel->text() : QString(); }

// The camera page has no text of its own and yields an empty string.
QString QrScanDesktopPage::viewportText() const {
    QWidget *page = _viewportStack->currentWidget();
    if (page == _busyPage) return _busyText->text();
    if (page == _idlePage) return _idleError->text();
    return QString();
}

void QrScanDesktopPage::_setMessage(std::optional<Message> message) {
    // Kept as source text and arguments rather than as a finished string, so that refresh() can
    // build it again after a language switch.
    _message = std::move(message);
    refresh();
}

void QrScanDesktopPage::retranslate() {
    if (_switch) _switch->setToolTip(::tr(u"切换摄像头"_s));
    _paste->setText(::tr(u"粘贴截图 (Ctrl+V)"_s));
    _retry->setText(::tr(u"重试摄像头"_s));
    refresh();
}

// Derives the display from the flags alone and may be called at any time once the widgets exist;
// state changes set their fields first and then call it. The viewport's cases are ranked: opening
// a camera hides all else, a running camera stays visible during decoding, and the idle page is
// what remains.
void QrScanDesktopPage::refresh() {
    // Messages without arguments are translated as they stand; the others have their placeholders
    // filled in too.
    auto shown = [](const Message &m) { return m.args.isEmpty() ? ::tr(m.source) : trf(m.source, m.args); };
    auto *frame = static_cast<ViewportFrame *>(_viewport);
    frame->setHighlighted(_dragging);
    if (_opening) {
        _busyText->setText(::tr(u"正在打开摄像头..."_s));
        _viewportStack->setCurrentWidget(_busyPage);
    } else if (_cameraReady) {
        _previewSpinner->setVisible(_decoding);
        _viewportStack->setCurrentWidget(_cameraPage);
    } else if (_decoding) {
        _busyText->setText(::tr(u"正在识别..."_s));
        _viewportStack->setCurrentWidget(_busyPage);
    } else {
        _idleError->setText(_cameraError ? shown(*_cameraError) : ::tr(u"摄像头不可用"_s));
        _viewportStack->setCurrentWidget(_idlePage);
    }
    // The 6 is the frame's margin of 3 above and below, so the pages get 340 with a live camera
    // and 300 otherwise.
    _viewport->setFixedHeight(_cameraReady && !_opening ? 340 + 6 : 300 + 6);

    // Asked of the controller only while a camera is ready; without a hint the box disappears and
    // takes no space.
    const std::optional<QString> focus = _cameraReady && _camera ? _camera->focusHint() : std::nullopt;
    _focusBox->setVisible(focus.has_value());
    if (focus) _focusText->setText(*focus);
    _diagnostics->setVisible(_cameraReady && _camera);
    if (_cameraReady && _camera) {
        const double sharpness = _camera->lastSharpness();
        // From the threshold upwards the number gives way to "OK"; below it the rounded value
        // shows, so 41.6 reads as 42 if the threshold is higher.
        const QString sharp = sharpness >= kDecodedSharpness ? u"OK"_s : QString::number(std::lround(sharpness));
        // Marked verbatim because trf() translates plain arguments along with the text, and these
        // are readings to be shown unchanged.
        _diagnostics->setText(trf(u"{0} · 清晰度{1}"_s, {verbatim(_camera->diagnostics()), verbatim(sharp)}));
    }
    _hint->setText(_cameraReady ? ::tr(u"把设备标签上的二维码举到摄像头前，对准绿框，识别成功会自动填入设备ID。"_s)
                                : ::tr(u"也可以用 Win+Shift+S 截下二维码，回到这里 Ctrl+V；或把图片文件拖进来。"_s));
    // Matches the guard in _pasteFromClipboard(), which also covers the keyboard shortcut.
    _paste->setEnabled(!_decoding);
    _retry->setVisible(!_cameraReady && !_opening);
    // Needs a second camera to switch to and a running one to switch from, so the button is also
    // hidden during a switch.
    if (_switch) _switch->setVisible(_cameraCount > 1 && _cameraReady);
    _messageLabel->setVisible(_message.has_value());
    _messageLabel->setText(_message ? shown(*_message) : QString());
}

// ---- camera -----------------------------------------------------------------------

void QrScanDesktopPage::_startCamera() { startDetached(_startCameraTask(QPointer<QrScanDesktopPage>(this))); }

// Opens the camera at _cameraIndex and starts the search for codes. It serves the first start, a
// retry and the end of a switch alike, and always leaves _opening false if the page is still
// there.
QCoro::Task<> QrScanDesktopPage::_startCameraTask(QPointer<QrScanDesktopPage> self) {
    if (!self || !self->_camera) co_return;
    self->_opening = true;
    self->_cameraError.reset();
    self->refresh();
    // Copied out of the page before the wait, as are the index and later the failure text, so that
    // nothing goes through self until it has been checked again.
    WindowsQrCameraController *camera = self->_camera;
    const int index = self->_cameraIndex;
    int count = 0;
    std::optional<QString> failure;
    try {
        auto opening = camera->open(index);
        count = co_await opening;
    } catch (...) {
        // Kept as text for now: the page may be gone, and that is checked before the error is put
        // on it.
        failure = errorMessage(std::current_exception());
    }
    if (!self) co_return;
    self->_opening = false;
    self->_cameraReady = false;
    if (failure) {
        self->_cameraError = Message{trMark(u"摄像头打开失败：{0}"_s), {verbatim(*failure)}};
        self->refresh();
        co_return;
    }
    // Opening worked but found nothing, so this gets a message of its own, apart from a camera
    // that refused to open.
    if (count == 0) {
        self->_cameraError = Message{trMark(u"没有检测到摄像头"_s), {}};
        self->refresh();
        co_return;
    }
    QPointer<QrScanDesktopPage> page = self;
    // The controller can outlive the page, so its callback holds a QPointer and does nothing once
    // the page is gone.
    self->_camera->start([page](const QString &text) {
        if (page) page->_onCameraText(text);
    });
    self->_cameraReady = true;
    self->_cameraCount = count;
    // Only after a successful open, because the module requires a source whose camera is open.
    if (self->_moduleSource) self->_cameraModule->showPicture(self->_preview, self->_moduleSource);
    // Each successful open makes a new timer; the one from an earlier start is removed so that two
    // never tick together.
    delete self->_refreshTimer;
    self->_refreshTimer = new ClockTimer(self);
    self->_refreshTimer->setInterval(kRefreshMs);
    QObject::connect(self->_refreshTimer, &ClockTimer::timeout, self, [page] {
        if (page && !page->_done) page->refresh();
    });
    self->_refreshTimer->start();
    self->refresh();
}

void QrScanDesktopPage::_switchCamera() {
    if (_cameraCount <= 1) return;
    startDetached(_switchCameraTask(QPointer<QrScanDesktopPage>(this)));
}

QCoro::Task<> QrScanDesktopPage::_switchCameraTask(QPointer<QrScanDesktopPage> self) {
    if (!self || !self->_camera || self->_cameraCount <= 1) co_return;
    // Steps through the cameras and wraps round: with two of them, index 1 becomes (1 + 1) % 2 =
    // 0. The guard above also keeps the divisor from being zero.
    self->_cameraIndex = (self->_cameraIndex + 1) % self->_cameraCount;
    // Set before the wait, so the busy page shows at once and the switch and retry buttons are
    // hidden while the old camera is let go.
    self->_cameraReady = false;
    self->_opening = true;
    self->refresh();
    auto releasing = self->_camera->stopAndRelease();
    // The old camera must be released before the next is opened; the new start then reads the
    // changed index.
    co_await releasing;
    if (!self) co_return;
    self->_startCamera();
}

void QrScanDesktopPage::_onCameraText(const QString &text) {
    // A late result from the camera is ignored once a number has been accepted.
    if (_done) return;
    if (const auto number = extractDeviceIdFromQr(text, _normalize)) {
        _accept(*number);
        return;
    }
    // The camera is not stopped here, so the user can simply hold up another code; the text is
    // quoted to show what was read.
    _setMessage(Message{trMark(u"识别到二维码，但不是有效的 32 位设备 ID：{0}"_s), {verbatim(text)}});
}

// The single way to succeed, shared by camera, picture and text. The first number wins: _done is
// set before anything else, so results still under way from the other inputs are dropped.
void QrScanDesktopPage::_accept(const QString &number) {
    if (_done) return;
    _done = true;
    if (_camera) _camera->stop();
    // Set before the signal, so the destructor does not report an empty result after this one.
    _finished = true;
    emit finished(number);
    // Comes last, after the number has been handed over, as nothing of the page is needed any
    // more.
    Navigator::removeFrom(this);
}

// ---- paste and drop ---------------------------------------------------------------

void QrScanDesktopPage::_pasteFromClipboard() {
    if (_done || _decoding) return;
    startDetached(_pasteTask(QPointer<QrScanDesktopPage>(this)));
}

// A picture on the clipboard takes precedence over text; text is looked at only when there is no
// picture.
QCoro::Task<> QrScanDesktopPage::_pasteTask(QPointer<QrScanDesktopPage> self) {
    // The clipboard's picture is encoded or read off the UI thread; the
    // screen shows it is busy meanwhile and takes no second paste.
    self->_decoding = true;
    self->_message.reset();
    self->refresh();
    auto reading = readClipboardImageBytes();
    const std::optional<QByteArray> bytes = co_await reading;
    // Besides the page closing, the camera may have accepted a number during the wait, and then
    // this result no longer counts.
    if (!self || self->_done) co_return;
    self->_decoding = false;
    if (bytes) {
        // Sets _decoding again without returning to the event loop, so no second paste can slip in
        // between reading and decoding.
        self->_handleBytes(*bytes, trMark(u"剪贴板"_s));
        co_return;
    }
    const QString text = ClipboardSeam::text();
    if (!text.trimmed().isEmpty()) {
        // Copied text goes through the same extraction as a decoded code, so a copied number works
        // without any picture.
        if (const auto number = extractDeviceIdFromQr(text, self->_normalize)) {
            self->_accept(*number);
            co_return;
        }
    }
    self->_setMessage(Message{trMark(u"剪贴板里既没有二维码图片，也没有有效的设备 ID 文本"_s), {}});
}

void QrScanDesktopPage::_onDrop(const QStringList &files) {
    if (files.isEmpty() || _done) return;
    // Of several dropped files only the first is read.
    startDetached(_handleFileTask(QPointer<QrScanDesktopPage>(this), files.first()));
}

QCoro::Task<> QrScanDesktopPage::_handleFileTask(QPointer<QrScanDesktopPage> self, QString path) {
    // Checked and read off the UI thread: a large file would stall the window.
    if (!self) co_return;
    // Shows the page as busy and clears the former message before the worker starts.
    self->_decoding = true;
    self->_message.reset();
    self->refresh();
    auto reading = QtConcurrent::run(&readDropped, path);
    const DroppedFile file = co_await reading;
    if (!self || self->_done) co_return;
    self->_decoding = false;
    // Each verdict other than ok ends here with its own message; only a readable image goes on to
    // the decoder.
    switch (file.verdict) {
    case ImageFileVerdict::notImage:
        self->_setMessage(Message{trMark(u"只能识别图片文件（PNG、JPG、BMP、GIF、WebP、TIFF）"_s), {}});
        co_return;
    case ImageFileVerdict::tooLarge:
        self->_setMessage(Message{trMark(u"图片太大，请只截取二维码所在的部分再试"_s), {}});
        co_return;
    case ImageFileVerdict::unreadable: {
        // A folder opens but is no file: its path says what went wrong.
        const QString reason = file.readError.isEmpty() ? path : file.readError;
        self->_setMessage(Message{trMark(u"读取文件失败：{0}"_s), {verbatim(reason)}});
        co_return;
    }
    case ImageFileVerdict::ok:
        break;
    }
    self->_handleBytes(file.bytes, trMark(u"拖入的文件"_s));
}

// The common path for pasted and dropped pictures. An empty array is answered at once without a
// worker.
void QrScanDesktopPage::_handleBytes(const QByteArray &bytes, const QString &source) {
    if (bytes.isEmpty()) {
        // The source ("剪贴板", "拖入的文件") is translated with the message.
        _setMessage(Message{trMark(u"{0}里没有找到图片"_s), {source}});
        return;
    }
    _decoding = true;
    _message.reset();
    refresh();
    startDetached(_handleBytesTask(QPointer<QrScanDesktopPage>(this), bytes, source));
}

QCoro::Task<> QrScanDesktopPage::_handleBytesTask(QPointer<QrScanDesktopPage> self, QByteArray bytes, QString) {
    // On a worker: a large screenshot takes several reader attempts.
    auto decoding = QtConcurrent::run(&decodeQrFromImageBytes, bytes);
    // The bytes were copied into the task, so the worker does not depend on the page or on the
    // caller's buffer.
    const std::optional<QString> text = co_await decoding;
    if (!self || self->_done) co_return;
    self->_decoding = false;
    // No code found at all; a code that was read but holds no valid number is reported separately
    // below, with its text.
    if (!text) {
        self->_setMessage(Message{trMark(u"没能从图片里识别出二维码，换张更清晰/更大的图再试"_s), {}});
        co_return;
    }
    if (const auto number = extractDeviceIdFromQr(*text, self->_normalize)) {
        self->_accept(*number);
        co_return;
    }
    self->_setMessage(Message{trMark(u"识别到二维码，但内容不是有效的 32 位设备 ID：\n{0}"_s), {verbatim(*text)}});
}

// ---- events -----------------------------------------------------------------------

void QrScanDesktopPage::changeEvent(QEvent *event) {
    // The texts are made again from their sources, including a message or camera error that is
    // already on show.
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void QrScanDesktopPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Only on the first showing, so a page shown again does not pull the focus away from where the
    // user has put it.
    if (!_focusAsked) {
        _focusAsked = true;
        setFocus(Qt::OtherFocusReason);
    }
}

void QrScanDesktopPage::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier)) {
        _pasteFromClipboard();
        event->accept();
        return;
    }
    // In a window of its own there is no navigator to take Escape.
    if (event->key() == Qt::Key_Escape && isWindow()) {
        // For the window made by openQrScanner(), closing also deletes the page, and its
        // destructor then reports that there is no number.
        close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QrScanDesktopPage::dragEnterEvent(QDragEnterEvent *event) {
    // Left unaccepted, the drag is refused, so the frame lights up only for something that carries
    // addresses.
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    _dragging = true;
    refresh();
}

void QrScanDesktopPage::dragLeaveEvent(QDragLeaveEvent *event) {
    QWidget::dragLeaveEvent(event);
    _dragging = false;
    refresh();
}

void QrScanDesktopPage::dropEvent(QDropEvent *event) {
    _dragging = false;
    QStringList files;
    for (const QUrl &url : event->mimeData()->urls()) {
        // Web addresses are left out, as only local paths can be opened. If none remain the list
        // is empty and _onDrop() does nothing.
        if (url.isLocalFile()) files << url.toLocalFile();
    }
    event->acceptProposedAction();
    refresh();
    _onDrop(files);
}

// ---- opening ----------------------------------------------------------------------

QCoro::Task<std::optional<QString>> openQrScanner(QWidget *from, std::function<QString(const QString &)> normalize) {
    auto *page = new QrScanDesktopPage(std::move(normalize));
    // Outlives the screen, which may be gone by the time this resumes.
    auto closed = std::make_shared<EpochNotifier>();
    // Shared with the handler below, so the number stays available here even if the page has
    // already been destroyed.
    auto result = std::make_shared<std::optional<QString>>();
    QObject::connect(page, &QrScanDesktopPage::finished, closed.get(), [closed, result](const QString &number) {
        // An empty number means closed without a result and leaves the answer at none; the bump
        // ends the wait in either case.
        if (!number.isEmpty()) *result = number;
        closed->bump();
    });
    Navigator *nav = Navigator::of(from);
    QWidget *host = from ? from->window() : nullptr;
    if (nav && host && host != nav->window()) {
        // `from` is in a modal dialog over the screens: a screen pushed below
        // it could not be reached. The scanner gets a window of its own, kept
        // above the dialog and not blocked by it.
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->resize(nav->window()->size());
        // Asking for the id creates the native window now, before show(); without it
        // windowHandle() would still be null and the transient parent could not be set.
        page->winId();
        if (page->windowHandle() && host->windowHandle()) page->windowHandle()->setTransientParent(host->windowHandle());
        page->show();
    } else {
        Navigator::pushFrom(from, page);
    }
    // If the page finished before this point the signal has already gone, and waiting for another
    // would never end; the changed count reveals that.
    if (closed->value() == 0) co_await qCoro(closed.get(), &EpochNotifier::changed);
    co_return *result;
}
