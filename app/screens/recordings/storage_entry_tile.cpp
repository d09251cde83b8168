/*
 * Builds and paints one row of a device file list: a preview box on the left, the name and
 * subtitle in the middle, and a trailing control that depends on the state of the file. The tile's
 * constructor lays everything out once from the values and callbacks it is given, and
 * _buildTrailing turns the trailing state into widgets, so a changed state needs a new tile. The
 * preview looks in a cache shared by the whole process before it starts a download, and a finished
 * download fills that cache even when its preview is already gone. Clicks and keys on the tile
 * itself go to onTap, while the trailing buttons run their own callbacks.
 */
#include "screens/recordings/storage_entry_tile.h"

#include "core/l10n.h"
#include "hub/device_storage_api.h"
#include "screens/devices/device_card.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/p2p_badge.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keyed by the absolute address of the picture. Entries stay until resetForTests clears them, so a
// list that is rebuilt shows known thumbnails without a new request. There is no lock: use it from
// the GUI thread only, where QPixmap belongs.
QHash<QString, QPixmap> &thumbnailCache() {
    static QHash<QString, QPixmap> cache;
    return cache;
}

}  // namespace

// The icon travels as the integer value of a RecIcon and is cast back here, so callers must pass
// int(RecIcon::...). The button has no text, so the tooltip also serves as its accessible name.
QToolButton *recordingsIconButton(int icon, const QString &tooltip, QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setIcon(recordingsQIcon(RecIcon(icon), AppTheme::textPrimary(), 20));
    button->setIconSize(QSize(20, 20));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setFixedSize(34, 34);
    return button;
}

// ---- preview -------------------------------------------------------------------

EntryPreview::EntryPreview(DeviceStorageEntry entry, std::optional<DeviceMediaAsset> asset, QWidget *parent)
    : QWidget(parent), _entry(std::move(entry)) {
    setFixedSize(kSize);
    _looksVideo = _entry.isVideo();
    // The optional asset and its optional address are tested before they are read. An entry that
    // fails the test keeps a null _thumbnail and is painted as an icon box.
    if (_looksVideo && asset && asset->thumbnailUrl && !asset->thumbnailUrl->isEmpty()) {
        const QUrl url = DeviceStorageApi::absoluteUri(*asset->thumbnailUrl);
        const QString key = url.toString();
        // A hit sets the picture before the first paint. A miss leaves the icon box showing until
        // _fetch delivers, and an address that is neither http nor https is not requested at all.
        if (const auto it = thumbnailCache().constFind(key); it != thumbnailCache().cend())
            _thumbnail = *it;
        else if (url.isValid() && (url.scheme() == u"https"_s || url.scheme() == u"http"_s))
            _fetch(url);
    }
}

// Previews that already exist keep their own pixmap; only those built later miss the cache.
void EntryPreview::resetForTests() { thumbnailCache().clear(); }

void EntryPreview::_fetch(const QUrl &url) {
    // Through the hub's client and its request rule: the sign-in token that
    // absoluteUri puts on a relative address only ever goes to a cloud host.
    QNetworkReply *reply = DeviceStorageApi::_client()->get(DeviceStorageApi::_request(url, {}));
    // The tile may be rebuilt while the request runs. The guarded pointer turns null when the
    // preview is destroyed, and the handler tests it before touching the widget.
    QPointer<EntryPreview> self(this);
    const QString key = url.toString();
    // The context object is the reply, not the preview: the handler then still runs after the
    // preview is deleted, and the picture reaches the cache for the next tile.
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, key] {
        reply->deleteLater();
        // A failed request or bytes that do not decode leave no cache entry, so the next preview
        // with this address tries again.
        if (reply->error() != QNetworkReply::NoError) return;
        QPixmap pixmap;
        if (!pixmap.loadFromData(reply->readAll())) return;
        thumbnailCache().insert(key, pixmap);
        if (self) {
            self->_thumbnail = pixmap;
            self->update();
        }
    });
}

void EntryPreview::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    if (!_thumbnail.isNull()) {
        p.setClipPath(clip);
        // The picture is scaled in device pixels until it covers the box, then its centre is cut
        // out. At ratio 1 a 160 x 90 picture becomes 78 x 44 for the 56 x 44 box, and the source
        // rectangle starts (78 - 56) / 2 = 11 pixels from the left and 0 from the top.
        const QPixmap scaled = _thumbnail.scaled(size() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                                                 Qt::SmoothTransformation);
        const QRectF source((scaled.width() - width() * devicePixelRatioF()) / 2,
                            (scaled.height() - height() * devicePixelRatioF()) / 2, width() * devicePixelRatioF(),
                            height() * devicePixelRatioF());
        p.drawPixmap(QRectF(rect()), scaled, source);
        return;
    }
    // Also the look of a video whose thumbnail is still loading or could not be loaded.
    p.fillPath(clip, _looksVideo ? QColor(0xFFE3F2FD) : QColor(0xFFF3E5F5));
    const QColor iconColour = _looksVideo ? QColor(0xFF1565C0) : QColor(0xFF7B1FA2);
    const QPixmap icon = recordingsIcon(_looksVideo ? RecIcon::movie : RecIcon::file, iconColour, 24,
                                        devicePixelRatioF());
    // In the 56 x 44 box the icon's corner lands at (16, 10).
    p.drawPixmap((width() - 24) / 2, (height() - 24) / 2, icon);
}

// ---- tile ----------------------------------------------------------------------------

StorageEntryTile::StorageEntryTile(StorageEntryValues values, StorageEntryTileActions actions, QWidget *parent)
    : QFrame(parent), _values(std::move(values)), _actions(std::move(actions)) {
    setObjectName(u"storageEntryTile"_s);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS);
    row->setSpacing(AppTheme::kSpaceM);
    _preview = new EntryPreview(_values.entry, _values.asset, this);
    row->addWidget(_preview, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto *title = new ElidedLabel(this);
    title->setObjectName(u"tileTitle"_s);
    title->setFont(AppTheme::font(AppTheme::kTextBody, QFont::Medium));
    title->setFullText(_values.entry.name);
    _title = title;
    titleRow->addWidget(title, 1);
    if (_values.showP2pBadge) {
        auto *badge = new P2pBadge(u"P"_s, 18, this);
        badge->setObjectName(u"p2pBadge"_s);
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    texts->addLayout(titleRow);
    _subtitle = new QLabel(_values._subtitle(), this);
    _subtitle->setObjectName(u"tileSubtitle"_s);
    // Without this QLabel guesses the format, and a subtitle that looks like markup would be
    // rendered as such.
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(_subtitle, AppTheme::textSecondary());
    // At most two lines.
    _subtitle->setMaximumHeight(QFontMetrics(_subtitle->font()).lineSpacing() * 2 + 2);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    row->addWidget(_buildTrailing(), 0, Qt::AlignVCenter);

    // The effect sits on the tile, so it fades the children with it. Only the look changes: the
    // tile stays enabled and a tap still reaches onTap.
    if (_values.offlineUnavailable) {
        auto *dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.45);
        setGraphicsEffect(dim);
    }
}

// Returns a box in every case, so the row's layout is the same whatever the state puts into it.
QWidget *StorageEntryTile::_buildTrailing() {
    using Trailing = StorageEntryValues::Trailing;
    auto *box = new QWidget(this);
    box->setObjectName(u"tileTrailing"_s);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    const auto addIcon = [&](RecIcon icon, const QString &name) {
        auto *label = new QLabel(box);
        label->setObjectName(name);
        label->setPixmap(recordingsIcon(icon, AppTheme::textSecondary(), 22));
        row->addWidget(label);
    };
    const auto addRing = [&](std::optional<double> fraction) {
        auto *ring = new BusySpinner(22, devicesBlue(), box);
        ring->setObjectName(u"tileProgress"_s);
        ring->setProgress(fraction);
        row->addWidget(ring);
    };
    // One of the two callbacks is enough to count as local. This flag is all that _trailing learns
    // about the actions; each button below is still tested by itself.
    const bool local = _actions.onPlay || _actions.onShare;
    switch (_values._trailing(local)) {
    case Trailing::progress:
        addRing(_values.downloadProgress);
        break;
    case Trailing::doneIcon:
        addIcon(RecIcon::downloadDone, u"tileDoneIcon"_s);
        break;
    case Trailing::localButtons:
        if (_actions.onPlay) {
            auto *play = recordingsIconButton(int(RecIcon::play), ::tr(u"播放"_s), box);
            play->setObjectName(u"tilePlay"_s);
            // The handler keeps its own copy of the callback and does not go back to _actions.
            connect(play, &QToolButton::clicked, this, [f = _actions.onPlay] { f(); });
            row->addWidget(play);
        }
        if (_actions.onShare) {
            auto *share = recordingsIconButton(int(RecIcon::share), ::tr(u"分享"_s), box);
            share->setObjectName(u"tileShare"_s);
            connect(share, &QToolButton::clicked, this, [f = _actions.onShare] { f(); });
            row->addWidget(share);
        }
        break;
    case Trailing::cloudOff:
        addIcon(RecIcon::cloudOff, u"tileCloudOff"_s);
        break;
    case Trailing::downloadIcon:
        addIcon(RecIcon::download, u"tileDownloadIcon"_s);
        break;
    case Trailing::uploadSpinner:
    case Trailing::uploadProgress: {
        const std::optional<double> up = _values._pipelineUpload();
        // Zero is treated like an unknown amount: 0 or no value reaches the ring as nullopt, while
        // 0.25 is passed on as a fraction.
        addRing(up && *up > 0 ? up : std::nullopt);
        if (_actions.onCancel) {
            auto *cancel = recordingsIconButton(int(RecIcon::close), ::tr(u"取消下载"_s), box);
            cancel->setObjectName(u"tileCancel"_s);
            connect(cancel, &QToolButton::clicked, this, [f = _actions.onCancel] { f(); });
            row->addWidget(cancel);
        }
        break;
    }
    }
    return box;
}

// Searches all descendants and gives null when the current state built no such button: tilePlay
// and tileShare belong to the local buttons, tileCancel to the two upload states.
QToolButton *StorageEntryTile::button(const QString &objectName) const {
    return findChild<QToolButton *>(objectName);
}

// The tap counts on release and only inside the tile, so a press can be called off by dragging
// away before letting go.
void StorageEntryTile::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _actions.onTap)
        _actions.onTap();
    QFrame::mouseReleaseEvent(event);
}

// Gives the keyboard the same action as a click. Without an onTap the key goes to the base class,
// which lets it travel on to the parent.
void StorageEntryTile::keyPressEvent(QKeyEvent *event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
        _actions.onTap) {
        _actions.onTap();
        return;
    }
    QFrame::keyPressEvent(event);
}

// Replaces the frame's own painting. The half-pixel inset keeps most of the 1.5 wide focus outline
// inside the widget.
void StorageEntryTile::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(card, AppTheme::surface());
    if (hasFocus()) {
        p.setPen(QPen(devicesBlue(), 1.5));
        p.drawPath(card);
    }
}
