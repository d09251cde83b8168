/*
 * Shows the files that devices have in cloud storage, grouped into cards, with a download dialog
 * and a sheet of actions for one file. CloudStoragePageState supplies the lists and carries out
 * downloads, playback and deletions; the page only turns that state into widgets, thrown away and
 * made anew by rebuild() when the state signals a change. In the other direction the state reaches
 * dialogs and players through the functions of CloudStorageSeam, and _ownSeam supplies those the
 * caller left out. Taps start detached coroutines that can outlast the page, so they hold it by
 * QPointer and test it after a wait. Which cards are open is kept in _expanded, outside the
 * widgets, and so survives a rebuild.
 */
#include "screens/recordings/cloud_storage_page.h"

#include "cloud/sentry_alerts.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/local_downloads.h"
#include "models/device_storage_source.h"
#include "models/tesla_clip_name.h"
#include "playback/device_video_player_page_state.h"
#include "recordings/clip_group_time_text.h"
#include "screens/devices/device_card.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/media_share_sheet.h"
#include "screens/recordings/open_local_file.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/new_pill.h"
#include "screens/widgets/plain_text.h"
#include "screens/widgets/pull_refresh_area.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kDeepOrange(0xE6, 0x5C, 0x00);
const QColor kLightOrange(0xFF, 0xF0, 0xE0);
const QColor kDarkGreen(0x1B, 0x7F, 0x3B);
const QColor kLightGreen(0xE3, 0xF5, 0xE8);
const QColor kBlue(0x1E, 0x88, 0xE5);
const QColor kHighlight(0xE8, 0xF2, 0xFD);

// A row that runs its callback when clicked.
class TapFrame : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The release must fall inside the frame, so sliding off before letting go cancels the
        // tap. Without a callback the event goes on to QFrame.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
            // Runs a copy, so the callable stays alive even if the tap destroys this frame;
            // nothing of the frame is touched after the call.
            const auto tap = onTap;
            tap();
            return;
        }
        QFrame::mouseReleaseEvent(event);
    }
};

// Plain text: the page shows device and file names and the cloud's messages.
QLabel *label(QWidget *parent, const QString &text, int size, QFont::Weight weight, const QColor &colour,
              const QString &name = {}) {
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    if (!name.isEmpty()) l->setObjectName(name);
    l->setFont(AppTheme::font(size, weight));
    AppTheme::setTextColour(l, colour);
    return l;
}

// One line, cut with an ellipsis to the room it gets; plain text, like its
// tooltip with the whole line.
class OneLineLabel : public QLabel {
public:
    OneLineLabel(QString text, QWidget *parent) : QLabel(parent), _full(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(20);
        // Ignored lets the layout make the label narrower than its text. With another policy a
        // long name would widen the row instead of being cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(_full);
        setToolTip(plainToolTip(_full));
    }
    // Measured on the whole text and not on the cut one, so a label that was shortened once still
    // asks for its full width.
    QSize sizeHint() const override { return QSize(fontMetrics().horizontalAdvance(_full) + 2, QLabel::sizeHint().height()); }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QLabel::resizeEvent(event);
        // Cuts from _full each time, so the text comes back when the label grows again.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// For the app's own words only: unlike label(), it leaves QLabel's automatic text format on, which
// would take markup in a file name for rich text.
QLabel *badge(QWidget *parent, const QString &text, const QColor &fg, const QColor &bg, const QString &name) {
    auto *b = new QLabel(text, parent);
    b->setObjectName(name);
    b->setFont(AppTheme::font(AppTheme::kTextSmall - 2, QFont::DemiBold));
    b->setStyleSheet(u"QLabel { color: %1; background: %2; border-radius: 4px; padding: 1px 5px; }"_s.arg(
        AppTheme::css(fg), AppTheme::css(bg)));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

QToolButton *iconButton(QWidget *parent, RecIcon icon, const QColor &colour, const QString &tip, const QString &name) {
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(recordingsQIcon(icon, colour, 22));
    b->setIconSize(QSize(22, 22));
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(tip);
    return b;
}

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(u"background: %1;"_s.arg(AppTheme::css(AppTheme::divider())));
    return line;
}

}  // namespace

// ---- download dialog ------------------------------------------------------------

CloudDownloadDialog::CloudDownloadDialog(std::shared_ptr<CloudDownloadRun> run, QWidget *parent)
    : QDialog(parent), _run(std::move(run)) {
    // The dialog shares ownership of the run, so the object whose signals it follows lives at
    // least as long as the dialog.
    setObjectName(u"cloudDownloadDialog"_s);
    setModal(true);
    AppTheme::fillBackground(this, AppTheme::surface());
    setMinimumWidth(360);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);
    _title = label(this, QString(), AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"downloadTitle"_s);
    column->addWidget(_title);
    _bar = new QProgressBar(this);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    column->addWidget(_bar);
    _status = label(this, QString(), AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"downloadStatus"_s);
    _status->setWordWrap(true);
    column->addWidget(_status);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"downloadCancel"_s);
    AppTheme::styleTextButton(_cancel);
    column->addWidget(_cancel, 0, Qt::AlignRight);
    // The button only tells the run to cancel. Closing is left to closeRequested, so the run
    // decides when the dialog may go.
    connect(_cancel, &QPushButton::clicked, this, [this] { _run->cancel(); });
    connect(_run.get(), &CloudDownloadRun::changed, this, [this] { _show(); });
    // done() makes the dialog emit finished, the signal that the coroutine in _ownSeam waits for.
    connect(_run.get(), &CloudDownloadRun::closeRequested, this, [this] { done(QDialog::Accepted); });
    _show();
}

void CloudDownloadDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) _show();
    QDialog::changeEvent(event);
}

// Reads everything from the run again, so one method serves the first display, each change of the
// run and a new language.
void CloudDownloadDialog::_show() {
    _title->setText(_run->title());
    setWindowTitle(_run->title());
    const double p = _run->progress();
    // A known progress is shown in thousandths: 0.5 gives 500, and 1.2 is held at 1000. At 0 or
    // below the range becomes 0 to 0, which QProgressBar draws as a busy bar without a position.
    if (p > 0) {
        _bar->setRange(0, 1000);
        _bar->setValue(int(std::min(p, 1.0) * 1000));
    } else {
        _bar->setRange(0, 0);
    }
    _status->setText(_run->statusText());
    _cancel->setText(::tr(u"取消"_s));
    _cancel->setVisible(_run->cancellable());
}

// ---- action sheet -------------------------------------------------------------------

CloudActionSheet::CloudActionSheet(const DeviceMediaAsset &asset, QString status, bool downloaded, QWidget *parent)
    : QDialog(parent) {
    setObjectName(u"cloudActionSheet"_s);
    setModal(true);
    AppTheme::fillBackground(this, AppTheme::surface());
    setMinimumWidth(380);
    // Keeps the sheet within nine tenths of the screen's usable height; a long path or many
    // buttons then scroll inside it. Without a parent there is no screen to ask, and no limit is
    // set.
    if (parent && parent->screen()) setMaximumHeight(int(parent->screen()->availableGeometry().height() * 0.9));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    scroll->setWidget(body);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceS);
    const QString name = cloudFileLabel(asset);
    setWindowTitle(name);
    auto *title = label(body, name, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"sheetTitle"_s);
    title->setWordWrap(true);
    column->addWidget(title);
    auto *path = label(body, asset.path, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"sheetPath"_s);
    path->setWordWrap(true);
    column->addWidget(path);
    column->addWidget(label(body, status, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"sheetStatus"_s));
    column->addSpacing(AppTheme::kSpaceS);

    const bool raw = isRawH264(asset);
    const bool hasDownload = asset.hasDownloadUrl();
    // Online play is offered only for a video without a local copy. A raw H.264 file needs the
    // download address for it, any other video the stream address.
    const bool playOnline = asset.isVideo && !downloaded && (raw ? hasDownload : asset.hasStreamUrl());
    // Makes one button and files it in _buttons under its action, so an action should be added no
    // more than once.
    auto add = [&](Action action, const QString &text, bool filled, bool danger, const QString &name) {
        auto *b = new QPushButton(text, body);
        b->setObjectName(name);
        b->setFont(AppTheme::font(AppTheme::kTextBody));
        if (filled)
            AppTheme::stylePrimaryButton(b, 40);
        else
            b->setMinimumHeight(40);
        if (danger)
            b->setStyleSheet(u"QPushButton { color: %1; background: white; border: 1px solid %1; border-radius: 20px;"
                             " padding: 0 16px; }"_s.arg(AppTheme::css(AppTheme::danger())));
        connect(b, &QPushButton::clicked, this, [this, action] {
            // Set before accept(), which ends the dialog: _showActions reads the choice as soon as
            // it goes on. Closing the sheet in another way leaves no choice.
            _chosen = action;
            accept();
        });
        column->addWidget(b);
        _buttons.insert(int(action), b);
    };
    if (playOnline) add(Action::playOnline, ::tr(u"在线播放"_s), true, false, u"sheetPlayOnline"_s);
    // One button at most is filled, the most likely one. A downloaded video gets a filled play
    // button, then share and the two deletions; a video that can be both streamed and fetched gets
    // online play filled and the download plain.
    if (downloaded || hasDownload) {
        if (downloaded && asset.isVideo)
            add(Action::playLocal, ::tr(u"播放"_s), !playOnline, false, u"sheetPlay"_s);
        else if (downloaded)
            add(Action::openLocal, ::tr(u"打开本地文件"_s), !playOnline, false, u"sheetOpen"_s);
        else
            add(Action::download, ::tr(u"下载到本地"_s), !playOnline, false, u"sheetDownload"_s);
        if (downloaded) {
            add(Action::share, ::tr(u"分享到微信/QQ"_s), false, false, u"sheetShare"_s);
            add(Action::deleteLocal, ::tr(u"删除本地文件"_s), false, true, u"sheetDeleteLocal"_s);
        }
    }
    // Offered whatever the state of the file, even while nothing can be played or downloaded yet.
    add(Action::deleteCloud, ::tr(u"删除云文件"_s), false, true, u"sheetDeleteCloud"_s);
    // Explains why the sheet has nothing but the deletion to offer: no stream, no download and no
    // local copy.
    if (!playOnline && !hasDownload && !downloaded) {
        auto *note = label(body, ::tr(u"文件仍在上传处理中，稍后可查看或下载。"_s), AppTheme::kTextSmall, QFont::Normal,
                           AppTheme::textMuted(), u"sheetNote"_s);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    column->addStretch(1);
}

// ---- the page -------------------------------------------------------------------------

CloudStoragePage::CloudStoragePage(QList<DeviceItem> cards, QWidget *parent)
    : CloudStoragePage(std::move(cards), CloudStorageSeam{}, parent) {}

CloudStoragePage::CloudStoragePage(QList<DeviceItem> cards, CloudStorageSeam seam, QWidget *parent)
    : QWidget(parent), _cards(std::move(cards)) {
    setObjectName(u"CloudStoragePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    _root = new QVBoxLayout(this);
    _root->setContentsMargins(0, 0, 0, 0);
    // _ownSeam only captures a pointer to the page, so it can be called here, before the page is
    // built. The state is made a child of the page.
    _state = new CloudStoragePageState(_cards, _ownSeam(std::move(seam)), this);
    connect(_state, &CloudStoragePageState::changed, this, [this] { _scheduleRebuild(); });
    connect(_state, &CloudStoragePageState::noticeRequested, this, [this](const QString &t) { _notice(t); });
    // The rows are made with their texts; a new language makes them anew.
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] { rebuild(); });
    // The first build needs _state, and it comes before initState(), so the page already has a
    // body and its connections when the state begins to work and to signal.
    rebuild();
    _state->initState();
}

// Disposed here, while the page's own members still exist; as a child the state is deleted only
// later, by the base class.
CloudStoragePage::~CloudStoragePage() { _state->dispose(); }

// Null without devices, as rebuild() then stops before it makes the pull area.
PullRefreshArea *CloudStoragePage::pullArea() const { return _pull.data(); }
// Null while the page shows the spinner, the load error or the empty view, because only
// _quotaHeader makes the button.
QPushButton *CloudStoragePage::refreshButton() const { return _refresh.data(); }

// Fills only the functions that are empty, so a caller can replace single ones. The lambdas are
// coroutines, and their captures live in the closure and not in the coroutine: if the seam goes
// during a wait, self goes with it. After a wait they therefore use only locals such as guard, and
// code added there must do the same.
CloudStorageSeam CloudStoragePage::_ownSeam(CloudStorageSeam given) {
    const QPointer<CloudStoragePage> self(this);
    if (!given.showDownloadDialog)
        given.showDownloadDialog = [self](std::shared_ptr<CloudDownloadRun> run) -> QCoro::Task<> {
            if (!self) co_return;
            auto *dialog = new CloudDownloadDialog(run, self.data());
            const QPointer<CloudDownloadDialog> guard(dialog);
            dialog->open();
            emit self->dialogOpened(dialog);
            // A handler of dialogOpened may have closed the dialog already. Waiting for a finished
            // signal that has been sent would never end, so the wait is entered only while the
            // dialog is visible.
            if (guard && guard->isVisible()) co_await qCoro(dialog, &QDialog::finished);
            // The guard is null if the dialog was deleted in the meantime, for instance together
            // with the page as its parent.
            if (guard) guard->deleteLater();
        };
    if (!given.playUrl)
        given.playUrl = [self](QUrl url, QString title) -> QCoro::Task<> {
            if (!self) co_return;
            DeviceVideoPlayerPage config;
            config.title = title;
            config.url = url;
            // The title stands in for the file name too, as this function is handed only an
            // address and a title.
            config.fileName = title;
            auto *player = new DeviceVideoPlayerPageView(std::move(config));
            const QPointer<QObject> guard(player);
            Navigator::pushFrom(self.data(), player);
            co_await untilDestroyed(guard);
        };
    if (!given.openLocalFile)
        given.openLocalFile = [self](QString file) -> QCoro::Task<> {
            if (!self) co_return;
            // Named before the co_await: g++ 12 destroys a closure built
            // inside the awaited expression twice.
            const QPointer<QWidget> from(self.data());
            // Tests the page at each call, since a notice may come long after the file was asked
            // for, when the page has been closed.
            std::function<void(const QString &)> notice = [self](const QString &text) {
                if (self) self->_notice(text);
            };
            co_await openLocalFile(from, file, std::nullopt, std::move(notice));
        };
    if (!given.playGroup)
        given.playGroup = [self](TeslaClipGroup group, QString title) -> QCoro::Task<> {
            if (!self) co_return;
            co_await openGroupPlayback(self.data(), std::move(group), std::move(title));
        };
    if (!given.confirmDelete)
        given.confirmDelete = [self](QString name) -> QCoro::Task<bool> {
            if (!self) co_return false;
            auto *question = new DeleteCloudFileDialog(name, self.data());
            const QPointer<DeleteCloudFileDialog> guard(question);
            question->open();
            emit self->dialogOpened(question);
            if (guard && guard->isVisible()) co_await qCoro(question, &QDialog::finished);
            // A question that vanished without an answer counts as refused, so nothing is deleted
            // without a clear yes.
            const int answer = guard ? guard->result() : int(QDialog::Rejected);
            if (guard) guard->deleteLater();
            co_return answer == QDialog::Accepted;
        };
    return given;
}

void CloudStoragePage::changeEvent(QEvent *event) {
    // Built anew at once, so that the new language is on screen right away.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

// A rebuild can run while the page is hidden, and _noteNewShown then reports nothing. Showing the
// page makes up for it.
void CloudStoragePage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _noteNewShown();
}

// Reports the new clips on the cards, per device, but only when the page is really on screen;
// otherwise they would count as shown without anyone having seen them.
void CloudStoragePage::_noteNewShown() {
    if (!isVisible()) return;
    for (auto it = _newOnCards.cbegin(); it != _newOnCards.cend(); ++it)
        SentryAlerts::noteShown(it.key(), it.value(), true);
}

// Looks up the chain of parents for a HomeShell and lets it show the text. Where there is none,
// the page makes a snack bar of its own on the first notice and uses it again for later ones.
void CloudStoragePage::_notice(const QString &text) {
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        if (auto *shell = qobject_cast<HomeShell *>(w)) {
            shell->showNotice(HomeNotice{text, HomeSnackBar::kDefaultMs});
            return;
        }
    }
    if (!_snack) _snack = new HomeSnackBar(this);
    _snack->showNotice(text, HomeSnackBar::kDefaultMs);
}

// Joins several changes into one rebuild in a later turn of the event loop: three signals in a row
// queue one call, as the flag stops the second and third. The queue also keeps widgets from being
// replaced inside the state's own signal.
void CloudStoragePage::_scheduleRebuild() {
    if (_rebuildQueued) return;
    _rebuildQueued = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<CloudStoragePage>(this)] {
            if (!self) return;
            // Cleared before the rebuild, so a change signalled during it queues another one and
            // is not lost.
            self->_rebuildQueued = false;
            self->rebuild();
        },
        Qt::QueuedConnection);
}

// The box is made without a parent and takes over the child through its layout. The caller must
// put it into a layout itself, or nothing owns it.
QWidget *CloudStoragePage::_centred(QWidget *child) {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->addStretch(1);
    column->addWidget(child, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return box;
}

// Replaces the whole body. What must survive lives elsewhere: the lists in _state, the open cards
// in _expanded and the scroll position in scrollTo.
void CloudStoragePage::rebuild() {
    const CloudStoragePageState &s = *_state;
    // Keep the place in the list while it is rebuilt.
    int scrollTo = 0;
    if (_pull && _pull->scrollArea()) scrollTo = _pull->scrollArea()->verticalScrollBar()->value();
    if (_body) {
        // Out of the page at once, deleted later: the rebuild may run inside
        // a handler of one of its own widgets.
        _root->removeWidget(_body);
        _body->hide();
        _body->setParent(nullptr);
        _body->deleteLater();
    }
    // The old widgets live on until their deferred deletion, so these pointers would not turn null
    // by themselves yet and the accessors would hand out parts of the old body.
    _pull = nullptr;
    _refresh = nullptr;
    // Filled again by _groupCard and _tile while the cards are made; without the clearing, clips
    // of earlier builds would be reported again.
    _newOnCards.clear();

    // Returning here also protects the code below, which takes the first card for the quota
    // header.
    if (_cards.isEmpty()) {
        auto *box = new QWidget;
        auto *column = new QVBoxLayout(box);
        auto *icon = new QLabel(box);
        icon->setPixmap(recordingsIcon(RecIcon::cloudUpload, AppTheme::textMuted(), 72));
        column->addWidget(icon, 0, Qt::AlignHCenter);
        column->addWidget(label(box, ::tr(u"暂无设备"_s), AppTheme::kTextBody, QFont::Normal, AppTheme::textSecondary(),
                                u"cloudNoDevices"_s),
                          0, Qt::AlignHCenter);
        _body = _centred(box);
        _body->setObjectName(u"cloudEmpty"_s);
        _root->addWidget(_body);
        return;
    }
    const QPointer<CloudStoragePageState> state(_state);
    // The state is held by QPointer, so a pull that comes after it has gone does nothing.
    auto *pull = new PullRefreshArea([state]() -> QCoro::Task<> {
        if (state) co_await state->_refresh();
    });
    _pull = pull;
    _body = pull;
    _root->addWidget(pull);
    auto *content = new QWidget;
    AppTheme::fillBackground(content, AppTheme::background());
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceL);

    // The spinner and the full page error appear only while there is no list to show. Once there
    // is one, a refresh leaves it on screen, and a failure is added as a line below the sections.
    if (s._loading && !s.hasLists()) {
        auto *spinner = new BusySpinner(36, AppTheme::accent());
        spinner->setObjectName(u"cloudSpinner"_s);
        column->addStretch(1);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        column->addStretch(1);
    } else if (s._error && !s.hasLists()) {
        auto *failed = label(content, trf(u"加载失败: {0}"_s, {*s._error}), AppTheme::kTextBody, QFont::Normal,
                             AppTheme::textSecondary(), u"cloudLoadFailed"_s);
        failed->setWordWrap(true);
        failed->setAlignment(Qt::AlignCenter);
        column->addStretch(1);
        column->addWidget(failed);
        column->addStretch(1);
    } else {
        // The quota is shown once, read from the first device, while each device gets a section of
        // its own, numbered from 1.
        column->addWidget(_quotaHeader(_cards.front()));
        for (int i = 0; i < _cards.size(); ++i) column->addWidget(_section(_cards[i], i + 1));
        if (s._error) {
            auto *partial = label(content, trf(u"刷新时有部分错误: {0}"_s, {*s._error}), AppTheme::kTextSmall,
                                  QFont::Normal, kDeepOrange, u"cloudPartialError"_s);
            partial->setWordWrap(true);
            column->addWidget(partial);
        }
        column->addStretch(1);
    }
    pull->setContent(content);
    // Must follow the making of the cards, which fill _newOnCards.
    _noteNewShown();
    // Put off by one turn of the event loop, because the new content has not been laid out yet and
    // the scroll bar would cut the value to its old, short range. If the list has become shorter,
    // the bar stops at its end.
    if (scrollTo > 0)
        QMetaObject::invokeMethod(
            pull,
            [p = QPointer<PullRefreshArea>(pull), scrollTo] {
                if (p) p->scrollArea()->verticalScrollBar()->setValue(scrollTo);
            },
            Qt::QueuedConnection);
}

QWidget *CloudStoragePage::_quotaHeader(const DeviceItem &device) {
    const CloudQuotaView q = CloudQuotaView::of(device);
    auto *card = new QFrame;
    card->setObjectName(u"cloudQuotaHeader"_s);
    // The selector names this one frame, so the white background and the round corners do not
    // spread to the labels inside it.
    card->setStyleSheet(u"QFrame#cloudQuotaHeader { background: white; border-radius: 12px; }"_s);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    column->setSpacing(AppTheme::kSpaceS);
    auto *row = new QHBoxLayout;
    auto *icon = new QLabel(card);
    icon->setPixmap(recordingsIcon(RecIcon::cloudUpload, kBlue, 24));
    row->addWidget(icon);
    row->addWidget(label(card, ::tr(u"云盘"_s), AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(),
                         u"cloudTitle"_s));
    row->addStretch(1);
    auto *refresh = new QPushButton(::tr(u"刷新"_s), card);
    refresh->setObjectName(u"cloudRefresh"_s);
    refresh->setToolTip(::tr(u"刷新"_s));
    AppTheme::styleTextButton(refresh);
    const QPointer<CloudStoragePageState> state(_state);
    connect(refresh, &QPushButton::clicked, this, [state] {
        // A click handler cannot wait for the refresh, so it runs on detached. The state is tested
        // first because the button holds it only by QPointer.
        if (state) startDetached(state->_refresh());
    });
    _refresh = refresh;
    row->addWidget(refresh);
    column->addLayout(row);
    if (q.showUsage) {
        auto *usage = new QHBoxLayout;
        usage->addWidget(label(card, ::tr(u"已用"_s), AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary()));
        usage->addStretch(1);
        usage->addWidget(label(card, q.usageText, AppTheme::kTextSmall, QFont::Normal, AppTheme::textPrimary(),
                               u"cloudUsage"_s));
        column->addLayout(usage);
        auto *bar = new QProgressBar(card);
        bar->setObjectName(u"cloudUsageBar"_s);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        bar->setRange(0, 1000);
        // The share is a fraction of 1 shown in thousandths, so 0.25 fills 250 of 1000.
        bar->setValue(int(q.share * 1000));
        // Keeps the warning readable as a property of the bar, beside the colour chosen from the
        // same flag below.
        bar->setProperty("warn", q.warn);
        bar->setStyleSheet(u"QProgressBar { background: %1; border: none; border-radius: 3px; }"
                           "QProgressBar::chunk { background: %2; border-radius: 3px; }"_s.arg(
                               AppTheme::css(AppTheme::divider()), AppTheme::css(q.warn ? kDeepOrange : kBlue)));
        column->addWidget(bar);
    }
    for (const QString &text :
         {q.note, ::tr(u"在录像列表里选「下载到云空间」的文件，和哨兵录像一样保存在云盘；下载到手机后云端默认继续保留，可在设备设置里修改。"_s)}) {
        auto *note = label(card, text, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"cloudNote"_s);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    return card;
}

// Makes the card of one device from the files the state has for it at this moment. It is not
// updated later; a change brings a new card through rebuild().
QWidget *CloudStoragePage::_section(const DeviceItem &device, int number) {
    const QList<DeviceMediaAsset> files = _state->filesOf(device.uid);
    auto *card = new QFrame;
    card->setObjectName(u"cloudSection"_s);
    card->setProperty("uid", device.uid);
    card->setStyleSheet(u"QFrame#cloudSection { background: white; border-radius: 12px; }"_s);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    column->setSpacing(AppTheme::kSpaceS);
    auto *head = new QHBoxLayout;
    auto *badgeLabel = label(card, QString::number(number), AppTheme::kTextSmall, QFont::DemiBold, Qt::white);
    badgeLabel->setFixedSize(26, 26);
    badgeLabel->setAlignment(Qt::AlignCenter);
    // The radius is half of the fixed size of 26, which makes the badge a circle.
    badgeLabel->setStyleSheet(u"QLabel { background: %1; color: white; border-radius: 13px; }"_s.arg(AppTheme::css(kBlue)));
    head->addWidget(badgeLabel, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    auto *name = new OneLineLabel(device.name, card);
    name->setObjectName(u"sectionName"_s);
    name->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    AppTheme::setTextColour(name, AppTheme::textPrimary());
    names->addWidget(name);
    names->addWidget(label(card,
                           files.isEmpty() ? ::tr(u"暂无云文件"_s) : trf(u"共 {0} 个文件/任务"_s, {qint64(files.size())}),
                           AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"sectionCount"_s));
    head->addLayout(names, 1);
    column->addLayout(head);
    // A device without files gets an explanation in place of the groups, and the card ends there.
    if (files.isEmpty()) {
        auto *empty = label(card, ::tr(u"这个设备还没有上传到云空间的文件。"_s), AppTheme::kTextSmall, QFont::Normal,
                            AppTheme::textSecondary(), u"sectionEmpty"_s);
        empty->setWordWrap(true);
        empty->setStyleSheet(u"QLabel { background: %1; border-radius: 8px; padding: 12px; }"_s.arg(
            AppTheme::css(AppTheme::background())));
        column->addWidget(empty);
        return card;
    }
    const QList<CloudClipGroup> groups = cloudClipGroups(files);
    for (int i = 0; i < groups.size(); ++i) {
        // Dividers go only between groups: three groups get two.
        if (i > 0) column->addWidget(divider(card));
        column->addWidget(_groupCard(device.uid, groups[i]));
    }
    return card;
}

// One pass over the files gathers what the header needs: whether the group is highlighted or new,
// how many files are downloaded and how many can be. The group must hold at least one file,
// because a group without a time shows its first.
QWidget *CloudStoragePage::_groupCard(const QString &uid, const CloudClipGroup &group) {
    bool highlighted = false;
    bool anyNew = false;
    QStringList newKeys;
    int downloadedCount = 0;
    int downloadable = 0;
    for (const DeviceMediaAsset &f : group.files) {
        if (SentryAlerts::isHighlightedPath(uid, f.path)) highlighted = true;
        if (SentryAlerts::isNewPath(uid, f.path)) {
            anyNew = true;
            // A new file whose path gives no key still gets the group its pill, but there is
            // nothing to report as shown for it.
            if (const auto key = SentryAlerts::keyFromPath(f.path)) newKeys << *key;
        }
        if (_state->isDownloaded(uid, f)) ++downloadedCount;
        if (_state->canDownload(uid, f)) ++downloadable;
    }
    // Appends, because several groups of one device share the entry. The test keeps devices
    // without new clips out of the map.
    if (!newKeys.isEmpty()) _newOnCards[uid] << newKeys;
    // A change of the highlight makes a fresh card, whose open flag starts
    // from whether it holds the highlighted clip.
    const QString identity = uid + u'|' + group.key + u'|' + (highlighted ? u"1"_s : u"0"_s);
    // The default is set only when this identity is first seen. Later builds find the entry and
    // keep what _toggleCard put there, so a card the user closed stays closed after a refresh.
    if (!_expanded.contains(identity)) _expanded.insert(identity, highlighted);
    const bool expanded = _expanded.value(identity);

    auto *card = new QFrame;
    card->setObjectName(u"cloudGroupCard"_s);
    card->setProperty("identity", identity);
    card->setProperty("highlighted", highlighted);
    card->setStyleSheet(u"QFrame#cloudGroupCard { background: %1; border-radius: 8px; }"_s.arg(
        highlighted ? AppTheme::css(kHighlight) : u"transparent"_s));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(AppTheme::kSpaceXs);
    // A group without a time has no common heading, so the card is just the tile of its file, not
    // indented and with no camera name.
    if (!group.time) {
        column->addWidget(_tile(uid, group.files.front(), std::nullopt, false));
        return card;
    }
    auto *header = new TapFrame(card);
    header->setObjectName(u"groupHeader"_s);
    header->setCursor(Qt::PointingHandCursor);
    // The identity is copied into the callback, as the local string is gone when the tap comes.
    header->onTap = [this, identity] { _toggleCard(identity); };
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(AppTheme::kSpaceXs, AppTheme::kSpaceS, AppTheme::kSpaceXs, AppTheme::kSpaceS);
    auto *icon = new QLabel(header);
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(recordingsIcon(RecIcon::videoCollection, kDeepOrange, 22));
    icon->setStyleSheet(u"QLabel { background: %1; border-radius: 18px; }"_s.arg(AppTheme::css(kLightOrange)));
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    auto *titleRow = new QHBoxLayout;
    if (anyNew) titleRow->addWidget(new NewPill(u"新"_s, header));
    const QString time = clipGroupTimeText(group.time);
    auto *title = new OneLineLabel(group.isSentry() ? ::tr(u"哨兵事件"_s) + u" · "_s + time : time, header);
    title->setObjectName(u"groupTitle"_s);
    title->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    AppTheme::setTextColour(title, AppTheme::textPrimary());
    titleRow->addWidget(title, 1);
    texts->addLayout(titleRow);
    // Brings its own leading separator, so the subtitle has no loose dot when nothing is
    // downloaded. Four files with two downloaded read as four, the size, then two downloaded.
    const QString part = downloadedCount > 0 ? trf(u" · 已下载 {0} 路"_s, {downloadedCount}) : QString();
    auto *subtitle = new OneLineLabel(
        trf(u"{0} 路 · {1}{2}"_s, {qint64(group.files.size()), formatStorageSize(group.totalSize()), part}), header);
    subtitle->setObjectName(u"groupSubtitle"_s);
    subtitle->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(subtitle, AppTheme::textSecondary());
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    if (downloadable > 0) {
        auto *down = iconButton(header, RecIcon::download, kBlue, trf(u"下载这一组没下的 {0} 路"_s, {downloadable}),
                                u"groupDownload"_s);
        // A copy, because group belongs to a list that ends with _section while the button lives
        // on.
        const QList<DeviceMediaAsset> files = group.files;
        // The whole group is handed over, while the number in the tooltip counts only the files
        // that canDownload accepts. The button takes its own mouse events, so a click on it does
        // not also open or close the card.
        connect(down, &QToolButton::clicked, this, [this, uid, files] { _download(uid, files); });
        row->addWidget(down);
    }
    // One downloaded file is enough for the button. The group is copied into the handler for the
    // same reason as the files above.
    if (downloadedCount > 0) {
        auto *play = iconButton(header, RecIcon::play, kDarkGreen, trf(u"同步回放已下载的 {0} 路"_s, {downloadedCount}),
                                u"groupPlay"_s);
        connect(play, &QToolButton::clicked, this, [this, uid, group] { _playGroup(uid, group); });
        row->addWidget(play);
    }
    auto *arrow = new QLabel(header);
    arrow->setObjectName(u"groupArrow"_s);
    arrow->setPixmap(recordingsIcon(expanded ? RecIcon::expandLess : RecIcon::expandMore, AppTheme::textMuted(), 22));
    row->addWidget(arrow);
    column->addWidget(header);
    // A closed card has no tiles at all; opening it makes them through the rebuild in _toggleCard.
    if (expanded) {
        column->addWidget(divider(card));
        for (const DeviceMediaAsset &f : group.files) {
            QString camera = cloudFileLabel(f);
            // The camera's name replaces the file label only when the file name can be parsed; any
            // other file in the group keeps its label.
            if (const auto name = TeslaClipName::tryParse(f.fileName)) camera = name->cameraLabel();
            column->addWidget(_tile(uid, f, camera, true));
        }
    }
    return card;
}

// Makes the row of one file, either inside an open group, where indent is true and the label is
// the camera, or alone on a card, where the label falls back to the file's own.
QWidget *CloudStoragePage::_tile(const QString &uid, const DeviceMediaAsset &asset, std::optional<QString> cameraLabel,
                                 bool indent) {
    const bool downloaded = _state->isDownloaded(uid, asset);
    const bool isNew = SentryAlerts::isNewPath(uid, asset.path);
    // An indented tile needs no entry of its own, because _groupCard has already added the keys of
    // its whole group, whether the card is open or not.
    if (isNew && !indent)
        if (const auto key = SentryAlerts::keyFromPath(asset.path)) _newOnCards[uid] << *key;
    auto *tile = new TapFrame;
    tile->setObjectName(u"cloudTile"_s);
    tile->setProperty("jobId", asset.jobId);
    tile->setCursor(Qt::PointingHandCursor);
    // The tap works with a copy of the asset as it was when the row was made; what may have
    // changed since, such as the local copy, is asked again in _showActions.
    tile->onTap = [this, uid, asset] { _openFile(uid, asset); };
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(indent ? AppTheme::kSpaceXl : AppTheme::kSpaceXs, AppTheme::kSpaceS, AppTheme::kSpaceXs,
                            AppTheme::kSpaceS);
    auto *lead = new QLabel(tile);
    lead->setFixedSize(36, 36);
    lead->setAlignment(Qt::AlignCenter);
    lead->setPixmap(recordingsIcon(asset.isVideo ? RecIcon::movie : RecIcon::file,
                                   asset.isVideo ? kDeepOrange : kDarkGreen, 20));
    lead->setStyleSheet(u"QLabel { background: %1; border-radius: 18px; }"_s.arg(
        AppTheme::css(asset.isVideo ? kLightOrange : kLightGreen)));
    row->addWidget(lead, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    if (isNew) titleRow->addWidget(new NewPill(u"新"_s, tile));
    auto *title = new OneLineLabel(cameraLabel.value_or(cloudFileLabel(asset)), tile);
    title->setObjectName(u"tileTitle"_s);
    title->setFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::setTextColour(title, AppTheme::textPrimary());
    titleRow->addWidget(title, 1);
    if (asset.isSentry()) titleRow->addWidget(badge(tile, ::tr(u"哨兵"_s), Qt::white, kDeepOrange, u"tileSentry"_s));
    if (downloaded) titleRow->addWidget(badge(tile, ::tr(u"已下载"_s), Qt::white, kDarkGreen, u"tileDownloaded"_s));
    texts->addLayout(titleRow);
    auto *size = new OneLineLabel(formatStorageSize(asset.totalSize) + u"  ·  "_s +
                                     (asset.source == DeviceStorageSource::usb ? ::tr(u"U盘"_s) : ::tr(u"TF卡"_s)),
                                 tile);
    size->setObjectName(u"tileSize"_s);
    size->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(size, AppTheme::textSecondary());
    texts->addWidget(size);
    auto *status = new OneLineLabel(_state->statusText(uid, asset), tile);
    status->setObjectName(u"tileStatus"_s);
    status->setFont(AppTheme::font(AppTheme::kTextSmall));
    // Green stands for a file that can be used, in the cloud or from its local copy; anything else
    // is orange, failures as well as work under way.
    AppTheme::setTextColour(status, asset.status == u"ready"_s || downloaded ? kDarkGreen : kDeepOrange);
    texts->addWidget(status);
    if (asset.isActive()) {
        auto *bar = new QProgressBar(tile);
        bar->setObjectName(u"tileProgress"_s);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        // A progress of 0.426 is rounded to 43 percent. Without any progress yet the range 0 to 0
        // gives a busy bar, which shows that the job is alive.
        if (asset.progress > 0) {
            bar->setRange(0, 100);
            bar->setValue(qRound(asset.progress * 100));
        } else {
            bar->setRange(0, 0);
        }
        texts->addWidget(bar);
        auto *hint = label(tile, cloudProgressHintText(asset), AppTheme::kTextSmall - 2, QFont::Normal,
                           AppTheme::textMuted(), u"tileHint"_s);
        hint->setWordWrap(true);
        texts->addWidget(hint);
    }
    row->addLayout(texts, 1);
    // The right end holds either the download button or a plain icon, never both. The icon is a
    // chevron for a file that is ready or downloaded, and the expand sign for one that is not.
    if (_state->canDownload(uid, asset)) {
        auto *down = iconButton(tile, RecIcon::download, kBlue, ::tr(u"下载到本地"_s), u"tileDownload"_s);
        // A single file goes the same way as a group, as a list of one.
        connect(down, &QToolButton::clicked, this, [this, uid, asset] { _download(uid, {asset}); });
        row->addWidget(down);
    } else {
        auto *trail = new QLabel(tile);
        trail->setObjectName(u"tileTrail"_s);
        const bool arrow = asset.status == u"ready"_s || downloaded;
        trail->setProperty("arrow", arrow);
        trail->setPixmap(recordingsIcon(arrow ? RecIcon::chevron : RecIcon::expandMore, AppTheme::textMuted(), 20));
        row->addWidget(trail);
    }
    return tile;
}

void CloudStoragePage::_toggleCard(const QString &identity) {
    // An identity that is not in the map counts as closed, so toggling it opens the card.
    _expanded.insert(identity, !_expanded.value(identity));
    // Runs inside the tap of a header that belongs to the body being replaced. This works because
    // rebuild() defers the deletion and TapFrame touches nothing after its callback.
    rebuild();
}

void CloudStoragePage::_openFile(const QString &uid, const DeviceMediaAsset &asset) {
    // Opening the sheet is enough to report the clip as played; it does not wait for the choice of
    // an action.
    startDetached(SentryAlerts::playedPath(uid, asset.path));
    startDetached(_showActions(uid, asset));
}

void CloudStoragePage::_playGroup(const QString &uid, const CloudClipGroup &group) {
    // The line below takes the first file, so an empty group must stop here. That one path stands
    // for the whole group in the report.
    if (group.files.isEmpty()) return;
    startDetached(SentryAlerts::playedPath(uid, group.files.front().path));
    startDetached(_state->_playCloudGroup(uid, group));
}

void CloudStoragePage::_download(const QString &uid, QList<DeviceMediaAsset> files) {
    startDetached(_state->_downloadGroup(uid, std::move(files)));
}

// Shows the sheet, waits for the choice and carries it out. The arguments are taken by value,
// since the coroutine goes on after the tap handler and the references it had are gone.
QCoro::Task<> CloudStoragePage::_showActions(QString uid, DeviceMediaAsset asset) {
    const QPointer<CloudStoragePage> self(this);
    const bool downloaded = _state->isDownloaded(uid, asset);
    auto *sheet = new CloudActionSheet(asset, _state->statusText(uid, asset), downloaded, this);
    const QPointer<CloudActionSheet> guard(sheet);
    sheet->open();
    emit sheetOpened(sheet);
    // Waits only while the sheet is still visible, as a handler of sheetOpened may have closed it
    // already and finished would not come again.
    if (guard && guard->isVisible()) co_await qCoro(sheet, &QDialog::finished);
    // Read before the sheet is handed over for deletion. A sheet that has disappeared counts as
    // closed without a choice.
    const std::optional<CloudActionSheet::Action> chosen = guard ? guard->chosen() : std::nullopt;
    if (guard) guard->deleteLater();
    // self is tested first because the last test reads through it. From here on, the page may go
    // during each further wait, so self has to be tested again before it is used.
    if (!self || !chosen || !self->_state->mounted()) co_return;
    CloudStoragePageState *state = self->_state;
    using Action = CloudActionSheet::Action;
    switch (*chosen) {
    case Action::playOnline:
        co_await state->_playVideo(uid, asset);
        break;
    case Action::download: {
        // The result is dropped on purpose: the lists are refreshed after a failed or cancelled
        // download just as after a good one.
        const CloudDownloadResult result = co_await state->_downloadToLocal(uid, asset);
        Q_UNUSED(result);
        if (self && self->_state->mounted()) co_await self->_state->_refresh();
        break;
    }
    case Action::playLocal:
    case Action::openLocal: {
        // The path is looked up now and not when the sheet was made. Playing and opening share
        // this way, as the seam's openLocalFile takes any local file.
        const QString file = co_await CloudStoragePageState::localFileOf(uid, asset);
        if (self && self->_state->mounted()) co_await self->_state->_seam.openLocalFile(file);
        break;
    }
    case Action::share: {
        const QString file = co_await CloudStoragePageState::localFileOf(uid, asset);
        // The list and the title are named locals, so they stay alive in the coroutine while the
        // share sheet is open.
        const QStringList files{file};
        const QString title = cloudFileLabel(asset);
        if (self && self->_state->mounted()) co_await showMediaShareSheet(self.data(), files, title);
        break;
    }
    case Action::deleteLocal:
        // Like online play and the cloud deletion, this ends with the wait and touches nothing of
        // the page afterwards, so it needs no further test of self.
        co_await state->_deleteLocalCopy(uid, asset);
        break;
    case Action::deleteCloud:
        co_await state->_deleteMedia(uid, asset);
        break;
    }
}
