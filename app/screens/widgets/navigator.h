#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;

// The one stack of screens of a window: push a screen on top, pop back to
// the one below, or replace the top one. The bottom screen (the root) is
// never popped. Screens are owned by the navigator and deleted once popped
// or replaced. Escape, Alt+Left and the Back key pop, as the back button of
// a pushed screen does; the screen below gets back the keyboard focus it had.
class Navigator : public QWidget {
    Q_OBJECT
public:
    // `root` (may be null, set it later with replace) becomes the bottom screen.
    explicit Navigator(QWidget *root = nullptr, QWidget *parent = nullptr);

    // Shows `screen` on top and takes it over.
    void push(QWidget *screen);
    // Removes the top screen unless it is the root; false when nothing was
    // popped.
    bool pop();
    // Pops every screen above the root.
    void popToRoot();
    // Takes `screen` out of the stack wherever it is: the top one goes as
    // with pop, one further down goes without the screens above it noticing.
    // The root is never removed; false when `screen` is the root or not in
    // the stack.
    bool remove(QWidget *screen);
    // Puts `screen` in place of the top screen (the root when nothing is
    // pushed), which is deleted.
    void replace(QWidget *screen);

    QWidget *top() const;
    QWidget *root() const;
    // Number of screens, the root included.
    int depth() const;

    // The navigator that holds `widget` (the nearest ancestor), or null.
    static Navigator *of(const QWidget *widget);
    // Pushes `screen` on the navigator holding `from`. Outside any navigator
    // the screen opens as a window of its own beside `from`, deleted when
    // closed, so a screen never depends on where it was placed.
    static void pushFrom(QWidget *from, QWidget *screen);
    // Pops the screen holding `from`, or closes its window outside a
    // navigator.
    static void popFrom(QWidget *from);
    // Removes the screen holding `from` wherever it is in the stack, or
    // closes its window outside a navigator: for a screen whose work is done
    // even when another one was pushed over it meanwhile.
    static void removeFrom(QWidget *from);

signals:
    // After every push, pop, remove and replace.
    void stackChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Entry {
        QPointer<QWidget> screen;
        QPointer<QWidget> focus;  // what had the focus when a screen covered it
    };
    void showScreen(QWidget *screen);
    void discard(QWidget *screen);
    QStackedLayout *_stack = nullptr;
    std::vector<Entry> _entries;
};

// The bar at the top of a pushed screen: a back button (with the keyboard
// shortcut of the navigator) and the title, on white. The back button pops
// the screen the bar belongs to.
class AppTopBar : public QWidget {
    Q_OBJECT
public:
    // `titleSource` is a Simplified Chinese source text, translated through
    // tr and again on every language change.
    AppTopBar(QString titleSource, bool centred, QWidget *parent = nullptr);

    // A pushed screen's frame: `page` filled with `background`, this bar
    // (titled `titleSource`) on top and a borderless, vertically scrolling
    // area in the same colour taking the rest. The caller gives the area its
    // widget.
    static QScrollArea *framePage(QWidget *page, QString titleSource, bool centred, const QColor &background);

    QPushButton *backButton() const { return _back; }
    QLabel *titleLabel() const { return _title; }

signals:
    void backRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();
    QString _titleSource;
    QPushButton *_back = nullptr;
    QLabel *_title = nullptr;
};
