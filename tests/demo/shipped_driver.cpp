// A test's hands inside the program as it ships. Preloaded into ravo_app
// (LD_PRELOAD), it links Qt alone, none of the application's libraries, so
// the program loads and binds its two libraries exactly as it does for a
// user. It listens on the local socket that RAVO_DRIVER_SOCKET names and
// answers one command per line, each answer ending with a line ".":
//
//   texts                          every text shown: labels, buttons, tabs
//   has <what>                     "yes" when such a widget is shown, else "no"
//   text <what>                    the text of the first such widget
//   tap <what>                     a click where it is, through the window, as the
//                                  platform delivers one (a covered widget is not hit)
//   type <what> <text>             a tap, then the text typed (into the line edit in it)
//   shot <file>                    the front window as a PNG
//
// <what> is name=<objectName>, text=<exact text>, or accessible=<name>; the
// front window (a dialog over the main window) is searched first.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTabBar>
#include <QWidget>
#include <QWindow>
#include <QtTest/QTest>

#include <cstdlib>

namespace {

struct What {
    enum Kind { name, text, accessible } kind = name;
    QString value;
};

bool parseWhat(const QString &spec, What *what) {
    const qsizetype eq = spec.indexOf(QLatin1Char('='));
    if (eq <= 0) return false;
    const QString key = spec.left(eq);
    what->value = spec.mid(eq + 1);
    if (key == QLatin1String("name")) {
        what->kind = What::name;
    } else if (key == QLatin1String("text")) {
        what->kind = What::text;
    } else if (key == QLatin1String("accessible")) {
        what->kind = What::accessible;
    } else {
        return false;
    }
    return true;
}

QString textOf(const QWidget *w) {
    if (const auto *label = qobject_cast<const QLabel *>(w)) return label->text();
    if (const auto *button = qobject_cast<const QAbstractButton *>(w)) return button->text();
    if (const auto *edit = qobject_cast<const QLineEdit *>(w)) return edit->text();
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(w)) return plain->toPlainText();
    return {};
}

// Shown windows, the active (or modal) one first: what a user looks at.
QList<QWidget *> windowsFrontFirst() {
    QList<QWidget *> out;
    if (QWidget *modal = QApplication::activeModalWidget()) out << modal;
    if (QWidget *active = QApplication::activeWindow(); active && !out.contains(active)) out << active;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible() && !out.contains(top)) out << top;
    return out;
}

bool matches(const QWidget *w, const What &what) {
    switch (what.kind) {
    case What::name:
        return w->objectName() == what.value;
    case What::text:
        return textOf(w) == what.value;
    case What::accessible:
        return w->accessibleName() == what.value;
    }
    return false;
}

QWidget *find(const What &what) {
    for (QWidget *top : windowsFrontFirst()) {
        if (top->isVisible() && matches(top, what)) return top;
        for (QWidget *w : top->findChildren<QWidget *>())
            if (w->isVisible() && matches(w, what)) return w;
    }
    return nullptr;
}

QStringList textsShown() {
    QStringList out;
    for (QWidget *top : windowsFrontFirst()) {
        for (QWidget *w : top->findChildren<QWidget *>()) {
            if (!w->isVisible()) continue;
            if (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w)) {
                const QString text = textOf(w);
                if (!text.isEmpty()) out << text;
            } else if (auto *bar = qobject_cast<QTabBar *>(w)) {
                for (int i = 0; i < bar->count(); ++i) out << bar->tabText(i);
            }
        }
    }
    return out;
}

// A click at the centre of `w`, given to its window: Qt finds the widget
// under the pointer, as for a user's click. What lies below the fold of a
// scrolling area is scrolled to first, as a user would.
QString tap(QWidget *w) {
    const QPointer<QWidget> guard(w);
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p); area && area->widget() && area->widget()->isAncestorOf(w))
            area->ensureWidgetVisible(w, 4, 4);
    QCoreApplication::processEvents();
    if (!guard || !guard->isVisible()) return QStringLiteral("error: gone while scrolling to it");
    QWidget *top = w->window();
    QWindow *window = top->windowHandle();
    if (!window) return QStringLiteral("error: no native window");
    const QPoint at = w->mapTo(top, w->rect().center());
    if (!top->rect().contains(at)) return QStringLiteral("error: outside its window");
    // A widget that lets clicks through (a badge over an icon) is tapped on
    // what lies under it.
    const bool through = w->testAttribute(Qt::WA_TransparentForMouseEvents);
    if (QWidget *hit = top->childAt(at); hit && hit != w && !w->isAncestorOf(hit) && !(through && hit->isAncestorOf(w)))
        return QStringLiteral("error: covered by ") + QString::fromLatin1(hit->metaObject()->className()) +
               QLatin1Char(' ') + hit->objectName();
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    return QStringLiteral("ok");
}

QString run(const QString &line, QStringList *out) {
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (command == QLatin1String("texts")) {
        *out = textsShown();
        return {};
    }
    if (command == QLatin1String("shot")) {
        const QList<QWidget *> windows = windowsFrontFirst();
        if (windows.isEmpty()) return QStringLiteral("error: no window");
        return windows.front()->grab().toImage().save(rest) ? QStringLiteral("ok") : QStringLiteral("error: not saved");
    }
    What what;
    if (!parseWhat(rest.section(QLatin1Char(' '), 0, 0), &what)) return QStringLiteral("error: what? ") + rest;
    QWidget *w = find(what);
    if (command == QLatin1String("has")) return w ? QStringLiteral("yes") : QStringLiteral("no");
    if (!w) return QStringLiteral("error: not shown: ") + rest.section(QLatin1Char(' '), 0, 0);
    if (command == QLatin1String("text")) return textOf(w);
    if (command == QLatin1String("tap")) return tap(w);
    if (command == QLatin1String("type")) {
        const QString tapped = tap(w);
        if (tapped != QLatin1String("ok")) return tapped;
        QLineEdit *edit = qobject_cast<QLineEdit *>(w);
        if (!edit) edit = w->findChild<QLineEdit *>();
        if (!edit) return QStringLiteral("error: no line edit in it");
        QTest::keyClicks(edit, rest.section(QLatin1Char(' '), 1));
        return QStringLiteral("ok");
    }
    return QStringLiteral("error: unknown command ") + command;
}

void serve(QLocalSocket *socket) {
    while (socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine()).chopped(1);
        QStringList out;
        const QString answer = run(line, &out);
        if (!answer.isEmpty()) out << answer;
        for (const QString &l : out) socket->write(QString(l).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8() + '\n');
        socket->write(".\n");
        socket->flush();
    }
}

void startDriver() {
    const QString path = qEnvironmentVariable("RAVO_DRIVER_SOCKET");
    if (path.isEmpty()) return;
    // Once the event loop runs: the application is still being constructed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [path] {
            auto *server = new QLocalServer(QCoreApplication::instance());
            if (!server->listen(path)) {
                qWarning("[DRIVER] cannot listen on %s: %s", qPrintable(path), qPrintable(server->errorString()));
                return;
            }
            QObject::connect(server, &QLocalServer::newConnection, server, [server] {
                while (QLocalSocket *socket = server->nextPendingConnection()) {
                    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { serve(socket); });
                    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                }
            });
        },
        Qt::QueuedConnection);
}

// Programs the application starts (the crash dialog's) are not driven.
struct Preload {
    Preload() { ::unsetenv("LD_PRELOAD"); }
} preload;

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)
