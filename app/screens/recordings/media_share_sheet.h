#pragma once

// The share sheet: hands recordings already on this computer to other
// desktop applications. A modal panel at the bottom of the window with the
// chat applications found here, copying the files to the clipboard, showing
// the first one in the file manager and the system's share dialog. Every
// action closes the sheet first; its outcome shows in the calling screen's
// message bar.

#include "platform/windows_share_rules.h"

#include <QColor>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class HomeSnackBar;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The pictures the sheet draws in its round badges.
enum class ShareIcon { chat, forum, send, copy, folder, apps };

// How a direct target is drawn.
struct ShareTarget {
    QString label;  // translated again when shown
    ShareIcon icon = ShareIcon::send;
    QColor color;
};

// The look of the chat applications by their key, in the current language.
QHash<QString, ShareTarget> _decorations();
// The look of one found application: its decoration, else its own label,
// a paper plane and the theme's colour.
ShareTarget shareTargetFor(const WindowsShareApp &app);

// Opens the sheet for the files that still exist (raw H.264 ones wrapped
// into MP4 first) and completes when it has closed; at once when nothing can
// be shared, or when `context` closed while files were being wrapped.
QCoro::Task<> showMediaShareSheet(QWidget *context, QStringList files, QString title);

// The message bar of the screen that holds `context` (made when it has
// none): where the outcome of an action shows.
HomeSnackBar *shareMessageArea(QWidget *context);

// Where the system share dialog is anchored: a square of one logical pixel
// centred on the middle of the application's first window.
QRectF fallbackSharePositionOrigin();

class WindowsMediaShareSheet : public QDialog {
    Q_OBJECT
public:
    WindowsMediaShareSheet(QStringList files, QString title, QPointer<HomeSnackBar> messenger, QWidget *parent);

    const QStringList &files() const { return _files; }
    // None while the search for chat applications runs.
    const std::optional<std::vector<WindowsShareApp>> &apps() const { return _apps; }

    // Parts by name, for tests.
    QLabel *payloadLabel() const { return _payload; }
    QLabel *hintLabel() const { return _hint; }
    QProgressBar *searchBar() const { return _searching; }
    QLabel *noAppsLabel() const { return _noApps; }
    QList<QWidget *> targetButtons() const { return _targetButtons; }
    QPushButton *copyRow() const { return _copyRow; }
    QPushButton *revealRow() const { return _revealRow; }
    QPushButton *systemShareRow() const { return _systemRow; }
    QPushButton *cancelButton() const { return _cancel; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<> _detect(QPointer<WindowsMediaShareSheet> self);
    void _rebuild();
    void _retranslate();
    void _placeAtBottom();
    // Closes the sheet, then runs the action with the message bar.
    void _closeThen(std::function<void(QPointer<HomeSnackBar>)> action);

    QStringList _files;
    QString _title;
    QPointer<HomeSnackBar> _messenger;
    std::optional<std::vector<WindowsShareApp>> _apps;
    bool _acted = false;
    bool _closed = false;

    QLabel *_heading = nullptr;
    QLabel *_payload = nullptr;
    QLabel *_hint = nullptr;
    QWidget *_targets = nullptr;
    QVBoxLayout *_targetsColumn = nullptr;
    QProgressBar *_searching = nullptr;
    QLabel *_noApps = nullptr;
    QList<QWidget *> _targetButtons;
    QPushButton *_copyRow = nullptr;
    QPushButton *_revealRow = nullptr;
    QPushButton *_systemRow = nullptr;
    QPushButton *_cancel = nullptr;
};

// The actions, run after the sheet has closed.
QCoro::Task<> _copyThenOpen(QPointer<HomeSnackBar> messenger, QStringList files, std::optional<WindowsShareApp> app);
QCoro::Task<> _revealInExplorer(QPointer<HomeSnackBar> messenger, QStringList files);
QCoro::Task<> _systemShare(QStringList files, QPointer<HomeSnackBar> messenger);
