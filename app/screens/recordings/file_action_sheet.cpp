/*
 * Builds two dialogs for the actions on one recording: a sheet with one button per offered action,
 * and a question before a cloud copy is deleted. The sheet is laid out once from its
 * FileSheetValues; a click stores the button's kind and closes the dialog, and the opener reads
 * the answer through chosen() afterwards. No action runs in here. The question gives its answer
 * through the ordinary accepted or rejected dialog result instead.
 */
#include "screens/recordings/file_action_sheet.h"

#include "core/l10n.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/widgets/app_theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kSheetWidth = 420;

RecIcon iconOf(FileSheetButton::Kind kind) {
    using Kind = FileSheetButton::Kind;
    switch (kind) {
    case Kind::download: return RecIcon::download;
    case Kind::cloudSave: return RecIcon::cloudUpload;
    case Kind::deleteCloud: return RecIcon::cloudOff;
    case Kind::cancelCaching: return RecIcon::cancel;
    case Kind::play: return RecIcon::play;
    case Kind::share: return RecIcon::share;
    case Kind::deleteLocal: return RecIcon::deleteBin;
    // Cancel has no icon of its own and falls to the return below; the sheet's constructor gives
    // that button text only and does not ask for one.
    case Kind::cancel: break;
    }
    return RecIcon::close;
}

QString kindName(FileSheetButton::Kind kind) {
    using Kind = FileSheetButton::Kind;
    switch (kind) {
    case Kind::download: return u"sheetDownload"_s;
    case Kind::cloudSave: return u"sheetCloudSave"_s;
    case Kind::deleteCloud: return u"sheetDeleteCloud"_s;
    case Kind::cancelCaching: return u"sheetCancelCaching"_s;
    case Kind::play: return u"sheetPlay"_s;
    case Kind::share: return u"sheetShare"_s;
    case Kind::deleteLocal: return u"sheetDeleteLocal"_s;
    case Kind::cancel: return u"sheetCancel"_s;
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new kind is left out.
    return {};
}

void styleOutlined(QPushButton *button) {
    button->setMinimumHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    // The radius of 20 is half the minimum height of 40, which gives the button round ends. All
    // five colours go into one arg() call, so they are filled in by position, %1 to %5, in a
    // single pass.
    button->setStyleSheet(u"QPushButton { background: white; color: %1; border: 1px solid %2; border-radius: 20px;"
                          " padding: 0 16px; }"
                          "QPushButton:hover, QPushButton:focus { border-color: %3; }"
                          "QPushButton:disabled { color: %4; border-color: %5; }"_s
                              .arg(AppTheme::css(AppTheme::textPrimary()), AppTheme::css(AppTheme::divider()),
                                   AppTheme::css(AppTheme::accent()), AppTheme::css(AppTheme::textMuted()),
                                   AppTheme::css(AppTheme::divider())));
}

}  // namespace

// The parameter is moved into _values, so the body must read _values and not values. The base
// class is initialised first and gets only the parent.
FileActionSheet::FileActionSheet(FileSheetValues values, QWidget *parent) : QDialog(parent), _values(std::move(values)) {
    using Kind = FileSheetButton::Kind;
    setObjectName(u"fileActionSheet"_s);
    setModal(true);
    setWindowTitle(_values.title);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    layout->setSpacing(AppTheme::kSpaceS);
    auto *title = new QLabel(_values.title, this);
    // The sheet names the file and where it lies, as the device names them.
    title->setObjectName(u"sheetTitle"_s);
    // Plain text keeps a file name with angle brackets from being read as markup.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    layout->addWidget(title);
    auto *source = new QLabel(_values.sourceLine, this);
    source->setObjectName(u"sheetSource"_s);
    source->setTextFormat(Qt::PlainText);
    source->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(source, AppTheme::textSecondary());
    layout->addWidget(source);
    if (_values.hint) {
        auto *hint = new QLabel(*_values.hint, this);
        hint->setObjectName(u"sheetHint"_s);
        hint->setTextFormat(Qt::PlainText);
        hint->setWordWrap(true);
        hint->setFont(AppTheme::font(AppTheme::kTextSmall));
        AppTheme::setTextColour(hint, AppTheme::textMuted());
        layout->addWidget(hint);
    }
    layout->addSpacing(AppTheme::kSpaceS);
    // Buttons keep the order of _values.buttons, and each is appended to _buttons in the same
    // turn. The two lists therefore share their indexes, which button() depends on; skipping an
    // entry here would shift every later one.
    for (const FileSheetButton &b : _values.buttons) {
        auto *button = new QPushButton(b.text, this);
        button->setObjectName(kindName(b.kind));
        button->setFont(AppTheme::font(AppTheme::kTextBody));
        if (b.kind == Kind::cancel) {
            AppTheme::styleTextButton(button);
        } else {
            const QColor colour = b.filled ? QColor(Qt::white) : AppTheme::textPrimary();
            button->setIcon(recordingsQIcon(iconOf(b.kind), colour, 18));
            button->setIconSize(QSize(18, 18));
            if (b.filled)
                AppTheme::stylePrimaryButton(button, 40);
            else
                styleOutlined(button);
        }
        // A disabled entry keeps its place in the sheet but sends no clicks, so it cannot become
        // the chosen kind.
        button->setEnabled(b.enabled);
        const Kind kind = b.kind;
        // Cancel leaves _chosen empty, the same as closing the sheet with Escape. Since cancel
        // also ends in accept(), the dialog result does not tell an action from a cancel; only
        // chosen() does.
        connect(button, &QPushButton::clicked, this, [this, kind] {
            if (kind != Kind::cancel) _chosen = kind;
            // Every action closes the sheet first; the screen runs it after.
            accept();
        });
        layout->addWidget(button);
        _buttons.append(button);
    }
    // Comes last, when every label and button is already in the layout.
    AppTheme::fitDialogHeight(this, kSheetWidth);
}

// Finds the index in the values and returns the widget at the same index. The first match wins if
// a kind occurs twice, and a kind the sheet does not offer gives nullptr.
QPushButton *FileActionSheet::button(FileSheetButton::Kind kind) const {
    for (int i = 0; i < _values.buttons.size(); ++i)
        if (_values.buttons[i].kind == kind) return _buttons[i];
    return nullptr;
}

DeleteCloudFileDialog::DeleteCloudFileDialog(QString name, QWidget *parent)
    : AnswerDialog(u"deleteCloudFileDialog"_s, 360, parent), _name(std::move(name)) {
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    // A virtual call in a constructor reaches this class's own version, and _name is already set
    // by the initialiser list.
    retranslate();
}

void DeleteCloudFileDialog::retranslate() {
    setTexts(::tr(u"删除云文件"_s), trf(u"确定删除 {0} 吗？"_s, {_name}), ::tr(u"取消"_s), ::tr(u"删除"_s));
}
