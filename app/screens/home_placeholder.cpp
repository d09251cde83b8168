/*
 * Shows the account name, a device list and a sign-out button, all drawn from one HomePageState
 * that the widget owns as a child. Data flows one way: the state emits changed, and rebuild()
 * redraws the name and list from its current fields. Lifecycle changes go the other way, from the
 * application into the state. The constructor builds the widgets, connects the signals, starts the
 * state, then queues onFirstFrame(); the destructor disposes of the state.
 */
#include "screens/home_placeholder.h"

#include "core/app_lifecycle.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

HomePlaceholder::HomePlaceholder(HomePage page, HomeCollaborators collaborators, QWidget *parent)
    : QWidget(parent), _state(new HomePageState(std::move(page), std::move(collaborators), this)) {
    setObjectName(u"HomePlaceholder"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl);
    column->setSpacing(AppTheme::kSpaceM);

    auto *header = new QHBoxLayout;
    _name = new QLabel(this);
    _name->setObjectName(u"homeAccountName"_s);
    _name->setFont(AppTheme::font(AppTheme::kTextLarge, QFont::Bold));
    _name->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    header->addWidget(_name, 1);
    _logout = new QPushButton(this);
    _logout->setObjectName(u"homeLogoutButton"_s);
    AppTheme::styleTextButton(_logout);
    header->addWidget(_logout);
    column->addLayout(header);

    _caption = new QLabel(this);
    _caption->setObjectName(u"homeDevicesCaption"_s);
    _caption->setFont(AppTheme::font(AppTheme::kTextSmall));
    _caption->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    column->addWidget(_caption);

    _list = new QListWidget(this);
    _list->setObjectName(u"homeDeviceList"_s);
    _list->setFont(AppTheme::font(AppTheme::kTextBody));
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFocusPolicy(Qt::NoFocus);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSpacing(AppTheme::kSpaceXs);
    column->addWidget(_list, 1);

    connect(_logout, &QPushButton::clicked, this, [this] {
        // Without a logout handler the click does nothing; otherwise the handler's task is started
        // and not awaited here.
        if (_state->page().onLogout) startDetached(_state->page().onLogout());
    });
    connect(_state, &HomePageState::changed, this, [this] { rebuild(); });
    // The home screen brings itself up to date on its own when the
    // application returns to the foreground.
    _lifecycleListener = connect(&AppLifecycle::source(), &AppLifecycleSource::changed, this,
                                 [this](AppLifecycleState s) { _state->didChangeAppLifecycleState(s); });

    // Comes after the widgets and connections exist, since a change emitted during initState()
    // would run rebuild() at once, and that needs the name label and the list.
    _state->initState();
    retranslate();
    // Start-up runs once the first frame is out, as it would after a paint.
    QPointer<HomePlaceholder> self(this);
    // Queued, so onFirstFrame() runs from the event loop after the constructor has returned.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->_state->onFirstFrame();
        },
        Qt::QueuedConnection);
}

// The lifecycle connection is cut first, so no application change can reach a disposed state. The
// state itself is still alive here, because QWidget deletes children only after this body ends.
HomePlaceholder::~HomePlaceholder() {
    QObject::disconnect(_lifecycleListener);
    _state->dispose();
}

void HomePlaceholder::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Also fills in the texts for the first time, from the constructor. It ends in rebuild() because
// the list's placeholder row is translated too.
void HomePlaceholder::retranslate() {
    _logout->setText(::tr(u"退出登录"_s));
    _caption->setText(::tr(u"已绑定的设备"_s));
    rebuild();
}

void HomePlaceholder::rebuild() {
    const HomePageState &s = *_state;
    _name->setText(s._displayName());
    // Deletes the old items; the list owns each one added below.
    _list->clear();
    // The loading text appears only while there are no cards, so a reload with cards present keeps
    // showing them.
    if (s._devices.isEmpty()) {
        auto *item = new QListWidgetItem(s._loadingBoundDevices ? ::tr(u"正在加载设备…"_s) : ::tr(u"暂无设备"_s));
        item->setForeground(AppTheme::textSecondary());
        _list->addItem(item);
        return;
    }
    for (const DeviceItem &card : s._devices) {
        QString text = card.name;
        // A card named "Door" with the status "Offline" becomes two lines in one row; a missing or
        // empty status leaves the name alone.
        if (card.cloudStatusMessage && !card.cloudStatusMessage->isEmpty()) text += u"\n"_s + *card.cloudStatusMessage;
        auto *item = new QListWidgetItem(text);
        item->setData(Qt::UserRole, card.id);
        _list->addItem(item);
    }
}
