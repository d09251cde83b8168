/*
 * Turns the service agreement and the privacy policy from source phrases into HTML and shows them
 * in a scrolling text view. The two page classes add nothing but their texts; LegalDocumentPage
 * translates these, fills in the contact address, and has the doc functions turn blank lines, line
 * breaks and double asterisks into markup. DocumentView hears of a language change and calls back
 * into the page's render, which sets the complete document again and keeps the scroll position.
 * The texts are therefore stored untranslated and looked up at each rendering.
 */
#include "screens/me/legal_documents.h"

#include "core/l10n.h"
#include "core/prefs.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextFrame>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Splitting at the double asterisks makes the pieces alternate, so an odd index means bold:
// a**b**c gives a, then b in bold, then c. A mark that is never closed makes the rest of the text
// bold.
QList<DocSpan> docBoldSpans(const QString &text) {
    QList<DocSpan> spans;
    const QStringList pieces = text.split(u"**"_s);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // Empty pieces are dropped but still counted by i. A text that is bold throughout splits
        // into empty, text, empty, and index 1 still marks the middle one as bold.
        if (pieces[i].isEmpty()) continue;
        spans.append({pieces[i], i % 2 == 1});
    }
    return spans;
}

// Returns one or more complete paragraph blocks. For a, blank line, b, line break, c, the result
// is two blocks, the second with a break between b and c.
QString docParagraphHtml(const QString &text, const QColor &bodyColour, const QColor &boldColour) {
    QString body;
    for (const DocSpan &span : docBoldSpans(text)) {
        QString piece = span.text.toHtmlEscaped();
        // An empty line parts blocks; a single break starts a new line.
        piece.replace(u"\n\n"_s, u"\u2029"_s).replace(u'\n', u"<br>"_s);
        if (span.bold) {
            // The colour is filled in before the piece is joined on, so a percent sign with a
            // digit in the text is left alone.
            body += u"<span style=\"font-weight:700; color:%1;\">"_s.arg(AppTheme::css(boldColour)) + piece + u"</span>"_s;
        } else {
            body += piece;
        }
    }
    // The percent sign after 165 is no placeholder, because no digit follows it.
    const QString open = u"<p style=\"margin-top:0; margin-bottom:14px; line-height:165%; color:%1;\">"_s.arg(
        AppTheme::css(bodyColour));
    body.replace(u"\u2029"_s, u"</p>"_s + open);
    return open + body + u"</p>"_s;
}

// Takes no bold marks: asterisks in a heading would be shown as they are. The size and colour are
// filled in before the text is added.
QString docHeadingHtml(const QString &text, const QColor &colour) {
    return u"<p style=\"margin-top:18px; margin-bottom:8px; font-size:%1px; font-weight:600; color:%2;\">"_s.arg(
               AppTheme::kTextTitle)
               .arg(AppTheme::css(colour)) +
           text.toHtmlEscaped() + u"</p>"_s;
}

namespace {

// A stored value wins over the shipped one only if something is left after trimming. A missing
// value, one of blanks alone, or a store that throws a std::exception leads to the fallback, so
// callers need no check of their own.
QString storedText(const QString &key, const QString &fallback) {
    try {
        const std::optional<QString> value = Prefs::getString(key);
        if (value && !value->trimmed().isEmpty()) return value->trimmed();
    } catch (const std::exception &) {
        // An unreadable store leaves the shipped text.
    }
    return fallback;
}

}  // namespace

// Read from the store on each call, so a new address appears at the next rendering and not before.
QString LegalInfo::contactEmail() { return storedText(kContactEmailKey, kDefaultContactEmail); }
QString LegalInfo::registrationNumber() { return storedText(kRegistrationNumberKey, kDefaultRegistrationNumber); }
// Fixed in code, unlike the two values above. The agreement and the policy spell the name out in
// their own texts instead of calling this, so a change has to be made there as well.
QString LegalInfo::makerName() { return u"Nordvale Electronics Co., Ltd."_s; }

namespace {

// The text of a document. Told about a change of language itself, so a page
// shown on its own (as the root of a window) re-translates too; keeps the
// text column at a readable width in the middle of a wide window.
class DocumentView : public QTextBrowser {
public:
    // The view is a child of the page it points to, so the pointer needs no guard while the view
    // handles events.
    DocumentView(LegalDocumentPage *page) : QTextBrowser(page), _page(page) {}

protected:
    void changeEvent(QEvent *event) override {
        // render() replaces the HTML of this same view; the event then goes on to the base class
        // as usual.
        if (event->type() == QEvent::LanguageChange) _page->render();
        QTextBrowser::changeEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override {
        // Fitted first, so that the base class handles the resize with the new margins already in
        // the document.
        fitColumn();
        QTextBrowser::resizeEvent(event);
    }

public:
    // Centres the text by giving the root frame equal side margins. A viewport 400 wider than
    // kReadableWidth gets 200 on each side, if that is more than kSpaceXl; one no wider than the
    // readable column comes out at zero or below, and kSpaceXl is used.
    void fitColumn() {
        const int side = std::max(AppTheme::kSpaceXl, (viewport()->width() - AppTheme::kReadableWidth) / 2);
        QTextFrameFormat format = document()->rootFrame()->frameFormat();
        // The left margin stands for all four, which are set together below. Leaving early spares
        // a new layout of the whole document when a resize doesn't move the column.
        if (int(format.leftMargin()) == side) return;
        format.setLeftMargin(side);
        format.setRightMargin(side);
        format.setTopMargin(AppTheme::kSpaceL);
        format.setBottomMargin(AppTheme::kSpaceXl);
        document()->rootFrame()->setFrameFormat(format);
    }

private:
    LegalDocumentPage *_page;
};

}  // namespace

// Title, intro and sections arrive as source phrases and are kept that way for later renderings.
LegalDocumentPage::LegalDocumentPage(QString title, QString intro, QList<LegalSection> sections, QWidget *parent)
    : QWidget(parent), _title(std::move(title)), _intro(std::move(intro)), _sections(std::move(sections)) {
    setObjectName(u"LegalDocumentPage"_s);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _bar = new AppTopBar(_title, false, this);
    layout->addWidget(_bar);

    auto *view = new DocumentView(this);
    // Kept under its base type, since DocumentView is known only inside this file; render casts it
    // back.
    _view = view;
    _view->setObjectName(u"documentText"_s);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setOpenLinks(false);
    // The text wraps to the width of the view, so there is nothing to scroll sideways.
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Text can be selected and copied, but the flags for following links are left out.
    _view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _view->setFont(AppTheme::font(AppTheme::kTextBody));
    _view->document()->setDefaultFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::fillBackground(_view->viewport(), AppTheme::surface());
    layout->addWidget(_view, 1);
    // Needs _view and the stored texts, so it can't run any earlier in the constructor.
    render();
    // The keyboard starts on the text (arrows and Page Up/Down scroll it);
    // Tab reaches the back button.
    setTabOrder(_view, _bar->backButton());
    // Focus given to the page itself is passed on to the text as well.
    setFocusProxy(_view);
}

// Puts the document together in reading order: the intro, then each section's heading followed by
// its paragraphs. The address is read once, so it is the same wherever it appears within one
// rendering.
QString LegalDocumentPage::documentHtml() const {
    const QString email = LegalInfo::contactEmail();
    // Texts holding {0} get the address filled in; the others are only translated. The test looks
    // at the source phrase and not at its translation, so {0} has to stand in the source for the
    // address to appear.
    auto text = [&](const QString &source) { return source.contains(u"{0}"_s) ? trf(source, {email}) : ::tr(source); };
    QString html = docParagraphHtml(text(_intro), AppTheme::textBody(), AppTheme::textPrimary());
    for (const LegalSection &section : _sections) {
        // Headings don't go through the helper above, so a {0} in one would not be filled in.
        html += docHeadingHtml(::tr(section.heading), AppTheme::textPrimary());
        for (const QString &paragraph : section.paragraphs)
            html += docParagraphHtml(text(paragraph), AppTheme::textBody(), AppTheme::textPrimary());
    }
    return html;
}

// Setting the HTML resets both the scroll position and the root frame, hence the order: save the
// position, set the text, fit the margins, then restore. Restoring comes last because the margins
// affect the document's height. A translation of another length keeps the same offset, not the
// same sentence.
void LegalDocumentPage::render() {
    const int scrolled = _view->verticalScrollBar()->value();
    _view->setHtml(documentHtml());
    // The cast holds because the constructor makes _view a DocumentView and nothing else.
    static_cast<DocumentView *>(_view)->fitColumn();
    _view->verticalScrollBar()->setValue(scrolled);
}

// The text functions are called while the base class is still to be built, so they must not use
// any state of the page.
ServiceAgreementPage::ServiceAgreementPage(QWidget *parent)
    : LegalDocumentPage(titleText(), introText(), sectionTexts(), parent) {
    // Replaces the name that the base constructor has just set, so the two documents can be told
    // apart.
    setObjectName(u"ServiceAgreementPage"_s);
}

// Built like the agreement page, and the same rule holds for its text functions.
PrivacyPolicyPage::PrivacyPolicyPage(QWidget *parent) : LegalDocumentPage(titleText(), introText(), sectionTexts(), parent) {
    setObjectName(u"PrivacyPolicyPage"_s);
}

// ---- The texts --------------------------------------------------------------
// Every paragraph is one source text with a row in each phrase table, so a
// translation always covers a whole paragraph.

QString ServiceAgreementPage::titleText() { return trMark(u"用户协议"_s); }

// Yields four blocks: the two dates share the first, parted by a single break, and a blank line
// starts each of the others. The text is itself the key for translation, so changing one character
// here means changing the key in the phrase tables too.
QString ServiceAgreementPage::introText() {
    return trMark(u"更新日期：2026年11月21日\n生效日期：2026年11月21日\n\n欢迎您使用「Veyra」！本《用户协议》（以下简称“本协议”）是您与 Nordvale Electronics Co., Ltd.（以下简称“我们”或“厂商”）之间就您使用 Veyra App（以下简称“本 App”）及相关服务所订立的协议。\n\n在注册或登录之前，请您务必仔细阅读并充分理解本协议的全部内容，特别是**免除或者限制我们责任的条款**以及**法律适用与争议解决条款**，这些条款以加粗形式提示您重点注意。\n\n当您勾选同意本协议，或以其他方式实际使用本 App 时，即表示您已阅读并同意本协议的全部内容。我们如何收集、使用和保护您的个人信息，请参阅《隐私政策》。"_s);
}

// The phrases are only marked here and translated in documentHtml, so the list is the same in any
// language. The contact section at the end is the only one with {0}.
QList<LegalSection> ServiceAgreementPage::sectionTexts() {
    // Sections appear in this order, but their numbers are part of the headings: adding or moving
    // one means renumbering those after it by hand.
    return {
        {trMark(u"一、服务内容"_s),
         {
             trMark(u"本 App 与我们生产的 4G 视频存储设备（以下简称“设备”）配合使用。设备接在车辆行车记录仪的 USB 接口上，把行车记录仪录制的视频保存在设备的 TF 卡或 U 盘中，并通过设备内置的 4G 网络，让您在手机或电脑上远程查看设备状态、浏览、播放和下载视频。"_s),
             trMark(u"实际可用的功能取决于设备型号、设备固件版本、车型、存储介质的状态以及网络状况，不同设备之间可能存在差异。"_s),
             trMark(u"为改进服务，我们可能会调整、新增或暂停部分功能。涉及您重要权益的变化，我们会提前在 App 内通知您。"_s),
         }},
        {trMark(u"二、账号注册与使用"_s),
         {
             trMark(u"您应当使用本人实名登记的手机号码注册账号，并保证所提供的信息真实、准确、完整。"_s),
             trMark(u"添加设备时，需要先输入设备编号和设备密码（或扫描设备上的二维码）。**第一个添加该设备的账号即成为该设备的主账号。**"_s),
             trMark(u"您的手机号即为登录账号，请妥善保管您的登录密码和短信验证码，不要转告他人。因您保管不善造成的损失由您自行承担。您可以在「我的 → 安全中心」中修改用户名、手机号和密码，或注销账号。"_s),
             trMark(u"每台设备只有一个主账号。主账号可以通过手机号把设备分享给其他账号；被分享的账号可以查看设备状态、浏览、播放和下载视频，但不能修改设备密码、存储介质、热点等设置，也不能再次分享或解绑设备，这些设置只有主账号可以修改。主账号解绑设备或注销账号后，该设备的所有分享随之结束。在设备上长按按键 8 至 30 秒可恢复出厂设置：设备将与所有账号解除绑定，设备密码恢复为一次性的初始密码。"_s),
         }},
        {trMark(u"三、设备、SIM 卡与网络"_s),
         {
             trMark(u"远程功能依赖设备内置的 4G 网络。信号弱、车辆断电、存储介质被拔出或损坏时，远程查看、播放和下载可能无法使用或出现中断。"_s),
             trMark(u"设备内的 SIM 卡为设备专用，请勿取出、挪作他用或更换，否则设备可能无法联网，相关服务也可能被停止。"_s),
             trMark(u"超出套餐包含的流量后，设备上传视频的速度会降低，但设备仍保持在线，可以继续查看状态。"_s),
         }},
        {trMark(u"四、视频与云端文件"_s),
         {
             trMark(u"视频保存在设备的 TF 卡或 U 盘中，由行车记录仪录制。我们不会查看或审核视频内容，也不对视频的完整性作出保证。"_s),
             trMark(u"仅为完成一次下载而临时上传到云端的文件，会在下载完成后删除，最迟不超过 24 小时。"_s),
             trMark(u"如您购买的套餐包含云空间：哨兵片段会自动上传到云空间，您也可以手动把视频存入云空间；云空间中的文件按套餐规定的天数保存，空间已满时最早的文件会被删除；下载后文件仍会保留，除非主账号开启了“下载后删除”。**云空间不保证文件可以长期保存，重要视频请及时下载到本地。**"_s),
             trMark(u"视频中可能包含他人的面部、车牌等信息，请您依法、合理地使用这些视频，尊重他人的合法权益。"_s),
             trMark(u"您通过分享、转发等方式向他人提供视频时，应自行对分享的内容和对象负责。"_s),
             trMark(u"有新的哨兵片段时，App 内会闪烁提示；您可以在设置中关闭该提示。"_s),
             trMark(u"在部分手机上，App 会通过桌面图标角标或系统通知提示新的哨兵片段，您可以在手机的系统设置中关闭。"_s),
         }},
        {trMark(u"五、套餐与费用"_s),
         {
             trMark(u"本 App 的基础功能免费提供。流量套餐和云空间套餐按设备单独购买，具体价格、有效期和权益以购买页面的说明为准。"_s),
         }},
        {trMark(u"六、使用规范"_s),
         {
             trMark(u"您只能为合法目的使用本 App 和设备，不得用于侵犯他人隐私、偷拍或其他违法活动。"_s),
             trMark(u"您不得对本 App 或设备进行反向工程、反编译，不得绕过或破坏安全措施，也不得使用程序批量、自动地访问我们的服务。"_s),
             trMark(u"如您违反本协议，我们有权暂停或终止向您提供服务，并依法追究相应责任。"_s),
         }},
        {trMark(u"七、知识产权"_s),
         {
             trMark(u"本 App 的软件、界面设计、商标、图标及文字等内容的知识产权归我们所有。"_s),
             trMark(u"设备录制的视频的权利归您所有，我们不会将其用于任何其他目的。"_s),
         }},
        {trMark(u"八、责任限制"_s),
         {
             trMark(u"**因不可抗力、电信运营商网络故障、设备故障、存储介质损坏或行车记录仪未正常录制等原因，导致服务中断、视频缺失或下载失败的，我们不承担责任，但会尽力协助您处理。**"_s),
             trMark(u"本 App 和设备不能替代车辆本身的防盗、报警等安全功能。"_s),
         }},
        {trMark(u"九、协议的变更与终止"_s),
         {
             trMark(u"我们可能会修改本协议。修改后的协议会在 App 内公布，重要变更会以弹窗等方式提示您。变更生效后您继续使用本 App 的，即视为接受修改后的协议。"_s),
             trMark(u"您注销账号后，本协议随之终止。"_s),
         }},
        {trMark(u"十、法律适用与争议解决"_s),
         {
             trMark(u"本协议的订立、执行和解释适用中华人民共和国法律。"_s),
             trMark(u"**因本协议产生的争议，双方应友好协商解决；协商不成的，任何一方均可向我们所在地有管辖权的人民法院提起诉讼。**"_s),
         }},
        {trMark(u"十一、联系我们"_s),
         {
             trMark(u"如您对本协议有任何疑问、意见或建议，请发送邮件至 {0}，我们会尽快回复您。"_s),
         }},
    };
}

QString PrivacyPolicyPage::titleText() { return trMark(u"隐私政策"_s); }

// Holds {0}, so the whole text goes through trf. It gives three blocks; the bullets in the last
// one are ordinary characters after single line breaks, not an HTML list, so the four points stay
// in one block with the sentence before them.
QString PrivacyPolicyPage::introText() {
    return trMark(u"更新日期：2026年11月21日\n生效日期：2026年11月21日\n\nVeyra App（以下简称“本 App”）是配合 4G 视频存储设备使用的远程查看与下载工具，由 Nordvale Electronics Co., Ltd.（以下简称“我们”）运营。如您对本政策有任何疑问，可以通过电子邮件 {0} 与我们联系。\n\n我们依照《中华人民共和国个人信息保护法》等法律法规处理您的个人信息。请您在使用本 App 前仔细阅读本政策，以下是本政策的要点：\n• **视频保存在设备的 TF 卡或 U 盘中**；为下载而临时放到云端的文件下载后即删除；只有您存入云空间的视频才会按套餐天数保存在云端。\n• 我们**不会**收集您的通讯录、短信内容、通话记录，也不会收集与服务无关的信息。\n• 本 App **不申请定位权限**，也**不包含**广告或统计分析类组件。\n• 您可以在 App 内修改个人资料、解绑设备和注销账号。"_s);
}

// Some paragraphs refer to others by place: section four names part three for the third-party
// services, and section seven sends readers to the contact details at the end. Keep those
// positions, or change the wording along with the order. The 24 hour limit for temporary download
// files is stated in two sections here and again in the service agreement, so the three must be
// changed together.
QList<LegalSection> PrivacyPolicyPage::sectionTexts() {
    // The numbers 1 to 11 in the first section are typed into the paragraphs, so they don't adjust
    // when an item is added or removed.
    return {
        {trMark(u"一、我们如何收集和使用您的个人信息"_s),
         {
             trMark(u"我们仅为实现以下功能收集和使用必要的个人信息。您拒绝提供某项信息时，只会影响对应的功能："_s),
             trMark(u"1. 注册与登录：我们收集您的手机号码、登录密码和用户名。**密码仅以加盐哈希的形式保存，我们无法得知您的密码明文。**短信验证码仅用于验证手机号，验证后即失效。"_s),
             trMark(u"2. 添加设备：您可以扫描设备上的二维码或手动输入设备编号来添加设备。我们保存设备编号与您账号的绑定关系；您给设备起的名字保存在您的手机上。"_s),
             trMark(u"3. 设备状态：设备会向服务器上报设备编号、在线状态、固件版本、车型、存储介质状态、设备内 SIM 卡的网络信息（信号强度、网络类型、运营商）和流量使用情况。SIM 卡的识别码（ICCID）用于发现设备内的 SIM 卡被更换的情况。"_s),
             trMark(u"4. 浏览、播放和下载视频：为显示视频列表，我们会处理设备上的文件列表（文件名、时间、大小）。视频可以经服务器中转、通过设备与手机之间的直连，或在手机连上设备热点时直接从设备传输；为建立直连，设备与手机会通过服务器交换各自的 IP 地址。为下载而临时上传到云端的文件，下载后即删除，最长保存 24 小时；存入云空间的视频按套餐天数保存。"_s),
             trMark(u"5. 设备分享：主账号分享设备时，我们会处理被邀请人的手机号码。尚未接受的邀请最长保存 30 天。"_s),
             trMark(u"6. 设备热点：您修改设备热点的名称和密码时，这些信息会经服务器转交给设备，用于设置设备的 Wi-Fi 热点。"_s),
             trMark(u"7. 微信公众号：如您通过我们的微信公众号「Veyra Eye」登录并关联账号，我们会保存您在该公众号下的用户标识（OpenID），用于向您发送哨兵片段提醒。"_s),
             trMark(u"8. 图标角标提醒：在 iPhone 和华为鸿蒙手机上，我们会保存手机推送服务分配的推送标识（Push Token），用于在 App 图标上提示新的哨兵片段。退出登录时该标识即被删除。"_s),
             trMark(u"9. 套餐与订单：您购买套餐时，我们会保存订单信息（设备编号、套餐、金额、时间和支付状态）。支付由支付服务提供方完成，我们不会获取您的银行卡信息。"_s),
             trMark(u"10. 故障排查：在您提交反馈或我们协助您排查故障时，App 和设备可能会上传运行日志（不包含视频内容、密码和配对码）。服务器会记录访问日志（IP 地址、访问时间、请求内容），用于保障安全和排查问题。"_s),
             trMark(u"11. 根据法律法规，以下情形处理个人信息无需征得您的同意：为订立、履行您作为一方当事人的合同所必需；为履行法定职责或法定义务所必需；为应对突发公共卫生事件或紧急情况下为保护自然人的生命健康和财产安全所必需；以及法律、行政法规规定的其他情形。"_s),
         }},
        {trMark(u"二、App 申请的系统权限"_s),
         {
             trMark(u"我们只在您使用相应功能时申请系统权限。您可以随时在手机的系统设置中关闭这些权限，关闭后只影响对应的功能："_s),
             trMark(u"相机：仅用于扫描设备上的二维码，不会拍摄或保存照片。"_s),
             trMark(u"存储和相册：用于把下载的视频保存到手机，或从相册中选取二维码图片。"_s),
             trMark(u"网络：用于连接服务器、设备和设备热点。"_s),
             trMark(u"通知：用于提示新的哨兵片段和客服回复。"_s),
             trMark(u"本 App 不会自行启动，也不会在后台持续运行；只有在您主动操作时，才会打开其他 App（例如分享视频或前往支付）。"_s),
         }},
        {trMark(u"三、第三方服务与 SDK"_s),
         {
             trMark(u"为实现相关功能，我们使用以下第三方服务。我们只向其提供实现功能所必需的信息，并要求其依法保护您的信息："_s),
             trMark(u"云服务器、存储与直播服务：承载我们的服务器、云空间和视频中转，处理设备编号、文件列表、视频文件和访问日志。"_s),
             trMark(u"网页播放器：在部分平台上用于播放视频，处理正在播放的视频数据。"_s),
             trMark(u"短信服务：用于发送短信验证码，处理您的手机号码。"_s),
             trMark(u"微信公众号平台：用于公众号登录和哨兵片段提醒，处理您的 OpenID。"_s),
             trMark(u"微信支付：用于购买套餐，处理订单号和支付金额。"_s),
             trMark(u"手机厂商推送服务（Apple、华为）：用于在 App 图标上提示新的哨兵片段，处理推送标识和角标数字。"_s),
             trMark(u"手机端条码识别组件：在您的手机上识别二维码，识别过程不上传图片。"_s),
             trMark(u"系统分享功能：在您分享视频时，由手机系统把文件交给您选择的 App。"_s),
         }},
        {trMark(u"四、我们如何共享、转让、公开披露个人信息"_s),
         {
             trMark(u"**我们不会出售您的个人信息，也不会将其用于广告。**"_s),
             trMark(u"只有在以下情形，我们才会共享您的个人信息："_s),
             trMark(u"售后服务：销售设备的经销商可以查看其售出设备的状态、SIM 卡信息、流量使用情况和绑定的手机号码，用于提供售后服务；**经销商无法查看您的视频。**"_s),
             trMark(u"您主动分享：您分享设备或视频时，被分享的一方可以看到您分享的内容。"_s),
             trMark(u"第三方服务：为实现功能向本政策第三部分列出的服务提供必要信息；以及取得您的单独同意，或依照法律法规、司法机关或行政机关的要求提供。"_s),
             trMark(u"如因合并、分立、解散或破产等原因需要转让个人信息，我们会告知您接收方的名称和联系方式，并要求接收方继续履行本政策的义务。"_s),
             trMark(u"我们不会公开披露您的个人信息。"_s),
         }},
        {trMark(u"五、存储地点与保存期限"_s),
         {
             trMark(u"您的个人信息存储在中华人民共和国境内。使用 iPhone 时，图标角标提醒经由 Apple 的推送服务发送，推送标识和角标数字会因此传输至境外。"_s),
             trMark(u"保存期限：账号信息和设备绑定关系保存至您注销账号或解绑设备；为下载临时上传的云端文件最长保存 24 小时；云空间中的视频按套餐天数保存；日志最长保存 14 天；公众号关联保存至您解除关联；推送标识保存至您退出登录；设备名称和已下载的视频只保存在您的手机上。超出保存期限后，或我们停止运营服务时，我们会删除您的个人信息或对其进行匿名化处理。"_s),
         }},
        {trMark(u"六、我们如何保护您的个人信息"_s),
         {
             trMark(u"App 与服务器之间使用 TLS 加密传输，设备与服务器之间默认也使用 TLS 加密；密码以加盐哈希保存；下载链接有时效，过期失效；设备只对已绑定的账号可见；后台人员按最小权限原则访问数据。"_s),
             trMark(u"我们制定了安全事件应急预案。发生个人信息安全事件时，我们会及时处置，并按法律要求告知您和有关部门。"_s),
             trMark(u"请您妥善保管账号密码、设备密码和手机，不要把验证码告诉他人。"_s),
         }},
        {trMark(u"七、您的权利"_s),
         {
             trMark(u"查阅和更正：您可以在「我的 → 安全中心」查看和修改用户名、手机号和密码，在「设备」中修改设备名称。"_s),
             trMark(u"删除和解绑：您可以删除云空间中的视频，或在设备设置中解绑设备；解绑后我们不再接收该设备与您账号相关的信息。"_s),
             trMark(u"撤回同意：您可以在手机系统设置中关闭权限，或解除公众号关联。撤回同意不影响撤回前基于同意进行的处理。"_s),
             trMark(u"注销账号：您可以在「我的 → 安全中心 → 注销账号」中输入登录密码注销账号。注销后，您的账号信息和设备绑定关系将被删除且无法恢复。"_s),
             trMark(u"获取副本：如您需要获取您的个人信息副本，可以通过本政策末尾的联系方式与我们联系。"_s),
             trMark(u"本地数据：已下载到手机的视频和设备名称保存在您的手机上，您可以自行删除，也可以通过卸载 App 删除。"_s),
             trMark(u"我们会在收到您的请求并验证身份后 15 个工作日内答复。"_s),
         }},
        {trMark(u"八、视频中的他人信息"_s),
         {
             trMark(u"行车记录仪录制的视频可能包含其他人的面部、车牌等个人信息。请您仅在合法、必要的范围内使用和分享这些视频，不要公开传播可以识别他人身份的内容。"_s),
         }},
        {trMark(u"九、未成年人保护"_s),
         {
             trMark(u"本 App 面向成年人。不满 14 周岁的未成年人，应在监护人同意和指导下使用本 App。"_s),
         }},
        {trMark(u"十、本政策的更新"_s),
         {
             trMark(u"我们可能会更新本政策，更新后的版本将在本页面发布并注明新的更新日期；重要变更会以弹窗等方式提示您。"_s),
         }},
        {trMark(u"十一、联系我们"_s),
         {
             trMark(u"如您对本政策或个人信息处理有任何疑问、意见或投诉，请发送邮件至 {0}，我们会在 15 个工作日内答复。如您对答复不满意，可以向网信、公安、市场监管等有关部门投诉，或向有管辖权的人民法院提起诉讼。"_s),
         }},
    };
}
