/*
 * Builds the security, permissions and language pages of the account section, with the menu row,
 * hint and sign-out question they use. Texts are kept as source strings and put through tr again
 * on every LanguageChange, so the widgets follow a language switch without being rebuilt. A tap on
 * a security row starts a detached coroutine that awaits the page's callback and then reads the
 * name and phone again. The page can be destroyed during such a wait, so the coroutines hold it by
 * QPointer and test it after each one. The language page marks the choice itself and then reports
 * it to its callback.
 */
#include "screens/me/account_pages.h"

#include "core/error_guard.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/plain_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kNearBlack(0x1F, 0x23, 0x29);
const QColor kGrey(0x8A, 0x90, 0x99);
const QColor kOrange(0xF0, 0x7A, 0x3A);

// The label starts without text; the caller sets it, at once or in its retranslate or rebuild. The
// object name is more than a tag: PermissionsPage::retranslate chooses the text format by it.
QLabel *plainLabel(QWidget *parent, int pixels, const QColor &colour, const QString &name,
                   QFont::Weight weight = QFont::Normal) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(AppTheme::font(pixels, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    return label;
}

// Gives the scroll area its content widget and hands back two things: the widget, as parent for
// the rows, and through `column` the layout they are added to.
QWidget *listHost(QScrollArea *scroll, const QColor &background, QVBoxLayout **column) {
    auto *host = new QWidget;
    AppTheme::fillBackground(host, background);
    *column = new QVBoxLayout(host);
    (*column)->setContentsMargins(0, AppTheme::kSpaceS, 0, AppTheme::kSpaceL);
    (*column)->setSpacing(0);
    // The layout must already be on the widget here, or QScrollArea would not show the content.
    // The scroll area owns the widget from now on.
    scroll->setWidget(host);
    return host;
}

}  // namespace

// ---- MeRow -------------------------------------------------------------------

MeRow::MeRow(QString titleSource, std::optional<QString> value, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), _titleSource(std::move(titleSource)), _full(value.value_or(QString())),
      _onTap(std::move(onTap)) {
    setObjectName(u"meRow"_s);
    // Focus by Tab as well as by click, so that keyPressEvent can be reached without a mouse.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(54);
    auto *row = new QHBoxLayout(this);
    // The right margin of 36 is kept free for the chevron, which paintEvent draws straight onto
    // the row and the layout knows nothing about.
    row->setContentsMargins(AppTheme::kSpaceL, 0, 36, 0);
    row->setSpacing(AppTheme::kSpaceM);
    _title = plainLabel(this, 16, kNearBlack, u"meRowTitle"_s);
    _title->setText(::tr(_titleSource));
    row->addWidget(_title);
    _value = plainLabel(this, 15, kGrey, u"meRowValue"_s);
    // The value is the account's own data from the cloud (nickname, phone).
    _value->setTextFormat(Qt::PlainText);
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _value->setMinimumWidth(0);
    // Ignored takes the text's length out of the layout: the label gets the room the title leaves,
    // and a long value cannot widen the row.
    _value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_value, 1);
    // The label has no final width yet; resizeEvent cuts the value again once the layout has
    // placed it.
    refreshValue();
}

// No value and an empty string look the same: both leave the right side blank.
void MeRow::setValue(std::optional<QString> value) {
    _full = value.value_or(QString());
    refreshValue();
}

void MeRow::refreshValue() {
    // One line, cut with an ellipsis: a long name never pushes the title.
    const int room = std::max(0, _value->width());
    // The cut starts from `_full`, not from the text on show, so a row that grows wider gets its
    // lost characters back.
    _value->setText(QFontMetrics(_value->font()).elidedText(_full, Qt::ElideRight, room));
    _value->setToolTip(plainToolTip(_full));
}

void MeRow::changeEvent(QEvent *event) {
    // Only the title is translated. The value is data and stays as it was given.
    if (event->type() == QEvent::LanguageChange) _title->setText(::tr(_titleSource));
    QWidget::changeEvent(event);
}

// The label's width depends on the row's, so each new size needs a new cut.
void MeRow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    refreshValue();
}

void MeRow::mouseReleaseEvent(QMouseEvent *event) {
    // The tap counts on release and only inside the row: a press that slides off before letting go
    // does nothing. A row without a callback ignores taps.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
}

void MeRow::keyPressEvent(QKeyEvent *event) {
    // A handled key returns early and goes no further. Other keys, and these three when there is
    // no callback, go to the base class, which lets the parent have them.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _onTap) {
        _onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MeRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The row paints its own background, and the darker shade is the only sign of keyboard focus.
    p.fillRect(rect(), hasFocus() ? QColor(0xF5, 0xF6, 0xF8) : AppTheme::surface());
    p.setPen(QPen(AppTheme::textMuted(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // In a row 360 wide and 54 high, x is 338 and y is 27: the chevron runs from (338, 22) to
    // (343, 27) and back to (338, 32), clear of the layout, which ends at 324.
    const qreal x = width() - 22;
    const qreal y = height() / 2.0;
    p.drawLine(QPointF(x, y - 5), QPointF(x + 5, y));
    p.drawLine(QPointF(x + 5, y), QPointF(x, y + 5));
}

// ---- MeHint ------------------------------------------------------------------

MeHint::MeHint(QString textSource, QWidget *parent) : QLabel(parent), _source(std::move(textSource)) {
    setObjectName(u"meHint"_s);
    setFont(AppTheme::font(13));
    setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(kGrey)));
    setWordWrap(true);
    setContentsMargins(AppTheme::kSpaceL, 6, AppTheme::kSpaceL, 6);
    setText(::tr(_source));
}

void MeHint::changeEvent(QEvent *event) {
    // The source is kept apart because the label's own text is already a translation and could not
    // be looked up again.
    if (event->type() == QEvent::LanguageChange) setText(::tr(_source));
    QLabel::changeEvent(event);
}

// ---- SecurityCenterPage --------------------------------------------------------

SecurityCenterPage::SecurityCenterPage(std::function<QString()> userName, std::function<QString()> phone,
                                       Action onChangeName, Action onChangePhone, Action onChangePassword,
                                       Action onDeleteAccount, Action onLogout, QWidget *parent)
    : QWidget(parent), _userName(std::move(userName)), _phone(std::move(phone)), _onChangeName(std::move(onChangeName)),
      _onChangePhone(std::move(onChangePhone)), _onChangePassword(std::move(onChangePassword)),
      _onDeleteAccount(std::move(onDeleteAccount)), _onLogout(std::move(onLogout)) {
    setObjectName(u"SecurityCenterPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"安全中心"_s), true, AppTheme::background());
    QVBoxLayout *column = nullptr;
    QWidget *host = listHost(scroll, AppTheme::background(), &column);
    // Takes a pointer to the member, so the action is read from the page at the moment of the tap.
    // Capturing `this` is sound because the rows are descendants of the page and go with it.
    const auto runner = [this](Action SecurityCenterPage::*member) {
        return [this, member] { startDetached(_run(this->*member)); };
    };
    // The rows start without values; the rebuild at the end of the constructor fills in name and
    // phone. The password and deletion rows stay blank.
    _nameRow = new MeRow(trMark(u"用户名"_s), std::nullopt, runner(&SecurityCenterPage::_onChangeName), host);
    _nameRow->setObjectName(u"securityNameRow"_s);
    column->addWidget(_nameRow);
    column->addSpacing(1);
    _phoneRow = new MeRow(trMark(u"手机绑定"_s), std::nullopt, runner(&SecurityCenterPage::_onChangePhone), host);
    _phoneRow->setObjectName(u"securityPhoneRow"_s);
    column->addWidget(_phoneRow);
    column->addWidget(new MeHint(trMark(u"手机号就是登录账号,更换后请用新号码登录"_s), host));
    _passwordRow = new MeRow(trMark(u"修改密码"_s), std::nullopt, runner(&SecurityCenterPage::_onChangePassword), host);
    _passwordRow->setObjectName(u"securityPasswordRow"_s);
    column->addWidget(_passwordRow);
    column->addSpacing(AppTheme::kSpaceS);
    _deleteRow = new MeRow(trMark(u"注销账号"_s), std::nullopt, runner(&SecurityCenterPage::_onDeleteAccount), host);
    _deleteRow->setObjectName(u"securityDeleteRow"_s);
    column->addWidget(_deleteRow);
    column->addWidget(new MeHint(trMark(u"注销账号后无法恢复,请谨慎操作"_s), host));
    // Takes up the spare height, so a short list stays at the top instead of spreading out.
    column->addStretch(1);

    // Fixed under the list, whatever its length.
    auto *bottom = new QWidget(this);
    AppTheme::fillBackground(bottom, AppTheme::background());
    auto *bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(40, AppTheme::kSpaceM, 40, AppTheme::kSpaceXl);
    _logout = new QPushButton(bottom);
    _logout->setObjectName(u"homeLogoutButton"_s);
    _logout->setCursor(Qt::PointingHandCursor);
    _logout->setFixedHeight(48);
    _logout->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _logout->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 24px; }"
                           u"QPushButton:pressed { background: %2; } QPushButton:disabled { background: %3; }"_s.arg(
                               AppTheme::css(kOrange), AppTheme::css(AppTheme::accentPressed()),
                               AppTheme::css(AppTheme::accentDisabled())));
    bottomRow->addWidget(_logout);
    // Relies on framePage having given the page a QVBoxLayout. The bar goes in after the scroll
    // area and outside it, so it does not scroll with the rows.
    static_cast<QVBoxLayout *>(layout())->addWidget(bottom);
    connect(_logout, &QPushButton::clicked, this, [this] {
        // A sign-out under way is not asked for twice.
        if (_loggingOut) return;
        startDetached(_confirmLogout());
    });
    // Comes last because it writes to the rows and the button, which must all exist by now.
    rebuild();
}

// Runs at construction, after every finished action and on a language change. A missing callback
// gives a blank value. The button text is set here because a QPushButton does not translate
// itself.
void SecurityCenterPage::rebuild() {
    _nameRow->setValue(_userName ? _userName() : QString());
    _phoneRow->setValue(_phone ? _phone() : QString());
    _logout->setText(::tr(u"退出登录"_s));
}

// Not a coroutine itself: it only passes on a guarded pointer. A member coroutine would keep a
// bare `this` across its waits and could not tell that the page was gone.
QCoro::Task<> SecurityCenterPage::_run(Action action) { return runTask(QPointer<SecurityCenterPage>(this), std::move(action)); }

// Both parameters are taken by value and live in the coroutine frame. For `action` this matters
// when it is a coroutine lambda: its captures must last until the task has finished.
QCoro::Task<> SecurityCenterPage::runTask(QPointer<SecurityCenterPage> self, Action action) {
    if (action) {
        QCoro::Task<> task = action();
        co_await task;
    }
    // The action may have changed the name or phone, so the rows are read again, unless the page
    // was closed meanwhile.
    if (self) self->rebuild();
}

QCoro::Task<> SecurityCenterPage::_confirmLogout() { return confirmLogoutTask(QPointer<SecurityCenterPage>(this)); }

QCoro::Task<> SecurityCenterPage::confirmLogoutTask(QPointer<SecurityCenterPage> self) {
    if (!self) co_return;
    // Set before the first wait, so a second click while the question is open is turned away by
    // the button's handler.
    self->_loggingOut = true;
    // The dialog is a child of the page and is destroyed with it, so it needs a guard of its own.
    QPointer<QDialog> dialog = new LogoutConfirmDialog(self);
    const int answer = co_await waitForDialog(dialog);
    // Closing a dialog does not delete it; without this each question would stay in memory until
    // the page went.
    if (dialog) dialog->deleteLater();
    // The page may have gone while the question was open; nothing below may touch it unchecked.
    if (!self) co_return;
    // Only Accepted goes on. Cancel and Escape both end here, and clearing the flag lets the user
    // ask again.
    if (answer != QDialog::Accepted) {
        self->_loggingOut = false;
        co_return;
    }
    // From here the button also looks disabled; while the question was open only the flag held
    // back a second sign-out.
    self->_logout->setEnabled(false);
    // The callback outlives this screen: the sign-out closes it on the way.
    const Action logout = self->_onLogout;
    if (logout) {
        QCoro::Task<> task = logout();
        co_await task;
    }
    // Reached with a live page when the sign-out left it open or there was no callback; the button
    // then works again.
    if (self) {
        self->_loggingOut = false;
        self->_logout->setEnabled(true);
    }
}

void SecurityCenterPage::changeEvent(QEvent *event) {
    // Covers only the button and the two values. Qt sends the event on to the child widgets, where
    // rows and hints translate themselves.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

// ---- LogoutConfirmDialog -------------------------------------------------------

LogoutConfirmDialog::LogoutConfirmDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(u"LogoutConfirmDialog"_s);
    setModal(true);
    setFixedWidth(320);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceL);
    _text = plainLabel(this, AppTheme::kTextBody, AppTheme::textPrimary(), u"logoutConfirmText"_s);
    _text->setWordWrap(true);
    column->addWidget(_text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"logoutCancel"_s);
    _cancel->setFlat(true);
    _cancel->setCursor(Qt::PointingHandCursor);
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _cancel->setStyleSheet(u"QPushButton { border: none; padding: 8px 14px; color: %1; }"_s.arg(
        AppTheme::css(AppTheme::textSecondary())));
    buttons->addWidget(_cancel);
    _confirm = new QPushButton(this);
    _confirm->setObjectName(u"logoutConfirm"_s);
    _confirm->setCursor(Qt::PointingHandCursor);
    _confirm->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _confirm->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 18px; "
                            u"padding: 8px 20px; }"_s.arg(AppTheme::css(kOrange)));
    buttons->addWidget(_confirm);
    column->addLayout(buttons);
    // The buttons only set the dialog's result; the sign-out itself is run by confirmLogoutTask,
    // which waits for that result.
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

void LogoutConfirmDialog::retranslate() {
    _text->setText(::tr(u"确定退出登录吗?"_s));
    _cancel->setText(::tr(u"取消"_s));
    _confirm->setText(::tr(u"退出"_s));
    // The width is fixed, so only the height follows when a translation wraps to more or fewer
    // lines.
    adjustSize();
}

void LogoutConfirmDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// ---- PermissionsPage -----------------------------------------------------------

const QList<QPair<QString, QString>> &PermissionsPage::_items() {
    // Built once, on the first call, and holds source texts only. They are translated when shown,
    // so the list stays valid through a language switch.
    static const QList<QPair<QString, QString>> items{
        {trMark(u"相机"_s),
         trMark(u"用于扫描设备标签上的二维码来添加设备。只做识别,不拍摄、不保存图像。不允许时可手动输入设备编号。"_s)},
        {trMark(u"存储 / 相册"_s),
         trMark(u"用于把下载的视频保存到手机或系统相册,以及播放已下载的视频。只写入,不读取相册里的其他内容。"_s)},
        {trMark(u"网络"_s), trMark(u"用于连接服务器和设备,查看设备状态、浏览和下载视频。"_s)},
    };
    return items;
}

PermissionsPage::PermissionsPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"PermissionsPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"系统权限"_s), true, AppTheme::background());
    QVBoxLayout *column = nullptr;
    QWidget *host = listHost(scroll, AppTheme::background(), &column);
    // Replaces the top margin set by listHost with 0, so the grey band of the introduction starts
    // at the very top of the list.
    column->setContentsMargins(0, 0, 0, AppTheme::kSpaceL);
    // Makes a full-width text band and enters it in `_texts`. A label left out of that list would
    // stay empty, since retranslate is the only place that sets text here.
    const auto explanatory = [&](const QString &source, const QColor &colour, const QColor &band) {
        QLabel *label = plainLabel(host, 13, colour, u"permissionText"_s);
        label->setWordWrap(true);
        label->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
        label->setAutoFillBackground(true);
        AppTheme::fillBackground(label, band);
        _texts.append({label, source});
        return label;
    };
    column->addWidget(explanatory(
        trMark(u"Veyra只在您使用对应功能时才申请以下权限。您可以随时在手机的\"设置 → 应用\"里开启或关闭,关闭后只影响对应功能。"_s),
        kGrey, QColor(0xEC, 0xEE, 0xF1)));
    for (const auto &[title, text] : _items()) {
        // The one-pixel gap lets the page's background show between the white blocks as a dividing
        // line.
        column->addSpacing(1);
        auto *block = new QWidget(host);
        AppTheme::fillBackground(block, AppTheme::surface());
        auto *blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
        blockColumn->setSpacing(4);
        QLabel *titleLabel = plainLabel(block, 16, kNearBlack, u"permissionTitle"_s);
        _texts.append({titleLabel, title});
        blockColumn->addWidget(titleLabel);
        QLabel *body = plainLabel(block, 13, kGrey, u"permissionText"_s);
        body->setWordWrap(true);
        _texts.append({body, text});
        blockColumn->addWidget(body);
        column->addWidget(block);
    }
    column->addWidget(explanatory(trMark(u"本 App 不申请定位、麦克风、蓝牙、通讯录、通知等权限。"_s), kGrey,
                                  AppTheme::background()));
    column->addStretch(1);
    retranslate();
}

void PermissionsPage::retranslate() {
    // Explanations become rich text for the sake of the line height, so their translation is
    // escaped first: a quote or an angle bracket in it shows as itself. Titles are set as they
    // are. as_const keeps the loop from detaching the shared list.
    for (const auto &[label, source] : std::as_const(_texts)) {
        // Line height 1.6 for the explanations.
        if (label->objectName() == u"permissionText")
            label->setText(u"<div style=\"line-height:160%\">%1</div>"_s.arg(::tr(source).toHtmlEscaped()));
        else
            label->setText(::tr(source));
    }
}

void PermissionsPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// ---- LanguagePage --------------------------------------------------------------

namespace {

// The language in its own script: never translated.
QString ownName(AppLanguage language) {
    switch (language) {
    case AppLanguage::zhHans: return u"简体中文"_s;
    case AppLanguage::zhHant: return u"繁體中文"_s;
    case AppLanguage::en: return u"English"_s;
    }
    // A value outside the three cases gives an empty name.
    return {};
}

// Returns the source text, not a translation; rebuild passes it through tr, so this second name
// follows the interface language while ownName does not.
QString chineseSource(AppLanguage language) {
    switch (language) {
    case AppLanguage::zhHans: return trMark(u"简体中文"_s);
    case AppLanguage::zhHant: return trMark(u"繁体中文"_s);
    case AppLanguage::en: return trMark(u"英语"_s);
    }
    return {};
}

// Taps and keys work as in MeRow, but the callback is called without a test, so it must not be
// empty. LanguagePage always passes one.
class LanguageRow : public QWidget {
public:
    LanguageRow(std::function<void()> onTap, QWidget *parent) : QWidget(parent), _onTap(std::move(onTap)) {
        setObjectName(u"languageRow"_s);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _onTap();
    }
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            _onTap();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    std::function<void()> _onTap;
};

}  // namespace

// This order fixes the index of each language in the page's row, name and check lists.
const QList<AppLanguage> &LanguagePage::order() {
    static const QList<AppLanguage> languages{AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};
    return languages;
}

LanguagePage::LanguagePage(AppLanguage current, std::function<void(AppLanguage)> onChanged, QWidget *parent)
    : QWidget(parent), _current(current), _onChanged(std::move(onChanged)) {
    setObjectName(u"LanguagePage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"选择语言"_s), true, AppTheme::surface());
    QVBoxLayout *column = nullptr;
    QWidget *host = listHost(scroll, AppTheme::surface(), &column);
    for (AppLanguage language : order()) {
        // A divider goes before every row but the first, so three rows get two lines. Testing
        // `_rows` works because each row is appended only at the end of its turn.
        if (!_rows.isEmpty()) {
            auto *line = new QWidget(host);
            line->setFixedHeight(1);
            AppTheme::fillBackground(line, QColor(0xEE, 0xEF, 0xF2));
            column->addWidget(line);
        }
        // The language is captured by value, so each row keeps its own when the loop moves on.
        auto *row = new LanguageRow([this, language] { choose(language); }, host);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel *name = plainLabel(row, 17, kNearBlack, u"languageName"_s);
        name->setText(ownName(language));
        texts->addWidget(name);
        QLabel *chinese = plainLabel(row, 14, kGrey, u"languageChinese"_s);
        texts->addWidget(chinese);
        rowLayout->addLayout(texts, 1);
        QLabel *check = plainLabel(row, 20, kOrange, u"languageCheck"_s, QFont::Bold);
        check->setText(u"✓"_s);
        rowLayout->addWidget(check);
        column->addWidget(row);
        // The four lists run in parallel: entry i of each belongs to order()[i]. A row must be
        // added to all of them, since rebuild indexes them without a check.
        _rows << row;
        _names << name;
        _chinese << chinese;
        _checks << check;
    }
    column->addStretch(1);
    rebuild();
}

void LanguagePage::choose(AppLanguage language) {
    // The mark moves at once; the texts follow when the application switches.
    _current = language;
    rebuild();
    // Called last, so a callback that asks for current() already gets the new choice. If it
    // switches the language, the LanguageChange event brings a second rebuild, which does no harm.
    if (_onChanged) _onChanged(language);
}

void LanguagePage::rebuild() {
    for (int i = 0; i < order().size(); ++i) {
        // With English current, only index 2 matches: its name turns semi-bold and its check
        // shows, while rows 0 and 1 go back to normal weight without one.
        const bool selected = order()[i] == _current;
        _names[i]->setFont(AppTheme::font(17, selected ? QFont::DemiBold : QFont::Normal));
        _chinese[i]->setText(::tr(chineseSource(order()[i])));
        _checks[i]->setVisible(selected);
        // Puts the state on the row itself, where it can be read without looking at the check
        // label.
        _rows[i]->setProperty("selected", selected);
    }
}

void LanguagePage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}
