#pragma once

#include "home/app_update.h"
#include "screens/widgets/answer_dialog.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;

// "发现新版本": the version and the release notes (scrolling when long);
// "以后再说" rejects, "立即下载" accepts. Closed any other way (Escape, the
// window's close) it is rejected, like "以后再说".
class AppUpdateDialog : public AnswerDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    // The body scrolls beyond this height.
    static constexpr int kMaxBodyHeight = 300;
    AppUpdateDialog(AppUpdateInfo info, QWidget *parent = nullptr);

    QPushButton *laterButton() const { return _plain; }
    QPushButton *downloadButton() const { return _default; }
    QLabel *versionLabel() const { return _version; }
    QLabel *notesLabel() const { return _notes; }
    QScrollArea *body() const { return _body; }

protected:
    void retranslate() override;

private:
    AppUpdateInfo _info;
    QScrollArea *_body;
    QWidget *_inner;
    QLabel *_version;
    QLabel *_notes;
};

// "检查更新失败" with the failure's message; "关闭" rejects, "打开官网下载页"
// accepts. Closed any other way it is rejected, like "关闭".
class AppUpdateFailureDialog : public AnswerDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    AppUpdateFailureDialog(QString message, QWidget *parent = nullptr);

    QPushButton *closeButton() const { return _plain; }
    QPushButton *storeButton() const { return _default; }

protected:
    void retranslate() override;

private:
    QString _message;
};

// Shows the dialog over `host` and completes with true when the user chose
// to download (the download page), false for any other close, or when `host`
// is gone or goes meanwhile. The dialog is released once it has finished.
QCoro::Task<bool> showAppUpdateDialog(QPointer<QWidget> host, AppUpdateInfo info);
QCoro::Task<bool> showAppUpdateFailureDialog(QPointer<QWidget> host, QString message);

// The update check's view of a screen: shown while the screen exists, its
// dialogs over it, its notices through the screen's own notice bar.
class WidgetUpdateContext final : public AppUpdateContext {
public:
    using ShowNotice = std::function<void(const QString &text, qint64 durationMs)>;
    WidgetUpdateContext(QWidget *screen, ShowNotice showNotice, std::function<void()> hideNotice);

    bool stillShown() const override { return !_screen.isNull(); }
    QCoro::Task<bool> showUpdateDialog(AppUpdateInfo info) override;
    QCoro::Task<bool> showFailureDialog(QString message) override;
    void showNotice(const QString &text, qint64 durationMs) override;
    void hideNotice() override;

private:
    QPointer<QWidget> _screen;
    ShowNotice _showNotice;
    std::function<void()> _hideNotice;
};
