/*
 * Keeps a stack of screens in step with a QStackedLayout that shows the last entry, and provides
 * the title bar whose back button drives it. Changes go through push, pop, remove and replace,
 * which update the entries first, then what is shown, and emit stackChanged last, so a listener
 * sees the finished state. The static helpers find the nearest navigator above a widget and fall
 * back to plain windows when there is none. Entries hold guarded pointers, so a screen destroyed
 * elsewhere reads as null instead of dangling.
 */
#include "screens/widgets/navigator.h"

#include "core/l10n.h"
#include "screens/widgets/app_theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

Navigator::Navigator(QWidget *root, QWidget *parent) : QWidget(parent) {
    setObjectName(u"Navigator"_s);
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    if (root) {
        _entries.push_back({root, {}});
        showScreen(root);
    }
}

// Adds the screen to the layout only if it is not there yet, so it can also be called for one
// already held. Focus goes to the child that last had it within the screen, or else to the screen
// itself; while the navigator is hidden, as during construction, focus is left alone.
void Navigator::showScreen(QWidget *screen) {
    if (_stack->indexOf(screen) < 0) _stack->addWidget(screen);
    _stack->setCurrentWidget(screen);
    // The screen that comes up takes the focus, so the keyboard works at once.
    if (isVisible()) {
        if (QWidget *focus = screen->focusWidget()) focus->setFocus(Qt::OtherFocusReason);
        else screen->setFocus(Qt::OtherFocusReason);
    }
}

// Deletion is deferred to the event loop because the call often comes from a signal of a button
// inside this very screen, which must outlive its own handler.
void Navigator::discard(QWidget *screen) {
    if (!screen) return;
    _stack->removeWidget(screen);
    screen->hide();
    screen->deleteLater();
}

void Navigator::push(QWidget *screen) {
    if (!screen) return;
    if (!_entries.empty()) {
        QWidget *focus = QApplication::focusWidget();
        // Only focus inside the screen about to be covered is remembered; focus elsewhere in the
        // application is not this entry's to restore.
        if (focus && _entries.back().screen && _entries.back().screen->isAncestorOf(focus)) _entries.back().focus = focus;
    }
    _entries.push_back({screen, {}});
    showScreen(screen);
    emit stackChanged();
}

// With one entry left it does nothing and returns false, which popToRoot uses to end its loop and
// keyPressEvent to pass the key on.
bool Navigator::pop() {
    if (_entries.size() < 2) return false;
    QPointer<QWidget> gone = _entries.back().screen;
    _entries.pop_back();
    Entry &below = _entries.back();
    if (below.screen) {
        // The screen below is made current before the old one leaves the layout, so the layout
        // never has to pick a replacement itself.
        _stack->setCurrentWidget(below.screen);
        if (below.focus) below.focus->setFocus(Qt::OtherFocusReason);
        else if (isVisible()) below.screen->setFocus(Qt::OtherFocusReason);
    }
    discard(gone);
    emit stackChanged();
    return true;
}

void Navigator::popToRoot() {
    // Each round emits stackChanged: from depth 4, listeners hear it three times.
    while (pop()) {
    }
}

bool Navigator::remove(QWidget *screen) {
    if (!screen || _entries.size() < 2) return false;
    if (_entries.back().screen == screen) return pop();
    // Never the root (index 0); a covered screen leaves without a change on
    // screen, and what the screen above it had focused stays its own.
    for (auto it = _entries.begin() + 1; it != _entries.end(); ++it) {
        if (it->screen != screen) continue;
        // Erasing invalidates the iterator, so the loop must be left by the return below.
        _entries.erase(it);
        discard(screen);
        emit stackChanged();
        return true;
    }
    return false;
}

void Navigator::replace(QWidget *screen) {
    if (!screen) return;
    QPointer<QWidget> gone;
    if (!_entries.empty()) {
        gone = _entries.back().screen;
        // The new entry starts without a remembered focus, since the old one pointed into the
        // screen being replaced.
        _entries.back() = {screen, {}};
    } else {
        _entries.push_back({screen, {}});
    }
    showScreen(screen);
    // Replacing the top screen with itself must not delete it.
    if (gone != screen) discard(gone);
    emit stackChanged();
}

QWidget *Navigator::top() const { return _entries.empty() ? nullptr : _entries.back().screen.data(); }
QWidget *Navigator::root() const { return _entries.empty() ? nullptr : _entries.front().screen.data(); }
int Navigator::depth() const { return int(_entries.size()); }

Navigator *Navigator::of(const QWidget *widget) {
    // The search starts at the parent, so a navigator passed in finds the one around it, not
    // itself.
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *nav = qobject_cast<Navigator *>(w)) return nav;
    }
    return nullptr;
}

// A null `from` also leads to the window branch, where the screen becomes a window without a
// parent and keeps its own size.
void Navigator::pushFrom(QWidget *from, QWidget *screen) {
    if (!screen) return;
    if (Navigator *nav = of(from)) {
        nav->push(screen);
        return;
    }
    screen->setParent(from ? from->window() : nullptr, Qt::Window);
    screen->setAttribute(Qt::WA_DeleteOnClose);
    if (from) screen->resize(from->window()->size());
    screen->show();
}

void Navigator::popFrom(QWidget *from) {
    if (!from) return;
    Navigator *nav = of(from);
    // At depth 1 nothing happens: the root stays and its window is not closed, since closing is
    // kept for widgets outside any navigator.
    if (nav && nav->depth() > 1) {
        // Only the screen that holds `from` may go: a stale back press from a
        // screen already covered does nothing.
        QWidget *top = nav->top();
        if (top && (top == from || top->isAncestorOf(from))) nav->pop();
        return;
    }
    if (!nav) from->window()->close();
}

void Navigator::removeFrom(QWidget *from) {
    if (!from) return;
    Navigator *nav = of(from);
    if (!nav) {
        from->window()->close();
        return;
    }
    for (const Entry &entry : nav->_entries) {
        if (entry.screen && (entry.screen == from || entry.screen->isAncestorOf(from))) {
            // This changes the list being looped over, so the function returns right after it. If
            // the entry is the root, remove refuses and the stack stays as it is.
            nav->remove(entry.screen);
            return;
        }
    }
}

void Navigator::keyPressEvent(QKeyEvent *event) {
    const bool back = event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back ||
                      (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
    // At the root pop fails and the key goes to the base class, which leaves it unaccepted for the
    // parent widgets.
    if (back && pop()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

namespace {

// A left chevron, drawn so it needs no image file and stays sharp at any scale.
QIcon backIcon(const QColor &colour) {
    const int side = 24;
    // 48 by 48 device pixels at ratio 2 make a 24 by 24 drawing area, so the path below uses
    // coordinates from 0 to 24.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath path;
    path.moveTo(15, 5);
    path.lineTo(8, 12);
    path.lineTo(15, 19);
    p.drawPath(path);
    return QIcon(pixmap);
}

}  // namespace

AppTopBar::AppTopBar(QString titleSource, bool centred, QWidget *parent)
    : QWidget(parent), _titleSource(std::move(titleSource)) {
    setObjectName(u"AppTopBar"_s);
    setFixedHeight(AppTheme::kTopBarHeight);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceS, 0, AppTheme::kSpaceL, 0);
    layout->setSpacing(AppTheme::kSpaceXs);

    _back = new QPushButton(this);
    _back->setObjectName(u"backButton"_s);
    _back->setIcon(backIcon(AppTheme::textPrimary()));
    _back->setIconSize(QSize(24, 24));
    _back->setFixedSize(40, 40);
    _back->setCursor(Qt::PointingHandCursor);
    // Focus shows as the same soft disc as hover: visible to keyboard users
    // without an outline on every screen that opens.
    _back->setStyleSheet(u"QPushButton { border: none; border-radius: 20px; background: transparent; }"
                         "QPushButton:hover, QPushButton:focus { background: %1; }"
                         "QPushButton:pressed { background: %2; }"_s
                             .arg(AppTheme::css(AppTheme::background()), AppTheme::css(AppTheme::divider())));
    // The signal goes out before the pop, so listeners run while the bar's screen is still on the
    // stack.
    connect(_back, &QPushButton::clicked, this, [this] {
        emit backRequested();
        Navigator::popFrom(this);
    });

    _title = new QLabel(this);
    _title->setObjectName(u"topBarTitle"_s);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    _title->setAlignment(centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));

    layout->addWidget(_back);
    layout->addWidget(_title, 1);
    if (centred) {
        // Balances the back button, so the title sits in the middle of the bar.
        layout->addSpacing(_back->width());
    }
    // Needs both _title and _back, so it comes after they are created.
    retranslate();
}

// Translates from the stored source text rather than from the label, whose text is already in the
// previous language.
void AppTopBar::retranslate() {
    _title->setText(::tr(_titleSource));
    _back->setToolTip(::tr(u"返回"_s));
    _back->setAccessibleName(::tr(u"返回"_s));
}

void AppTopBar::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void AppTopBar::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    QPainter p(this);
    p.setPen(AppTheme::divider());
    // The last pixel row is height() - 1; a line at height() would fall outside the widget.
    p.drawLine(0, height() - 1, width(), height() - 1);
}

// `page` must not have a layout yet, as one is installed here. Bar and scroll area become its
// children and go when it is deleted; the returned pointer is not the caller's to delete.
QScrollArea *AppTopBar::framePage(QWidget *page, QString titleSource, bool centred, const QColor &background) {
    AppTheme::fillBackground(page, background);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppTopBar(std::move(titleSource), centred, page));
    auto *scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(scroll->viewport(), background);
    layout->addWidget(scroll, 1);
    return scroll;
}
