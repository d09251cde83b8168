#pragma once

#include "core/l10n.h"
#include "screens/widgets/theme_values.h"

#include <QString>

// The agreement screen's words: the page a first start shows before anything
// else. Kept in a header alone, on Qt Core, so that the start-up bench's
// same-text program (bench/start/) shows this very page without the app
// library.
struct AgreementPageTexts {
    QString title;
    QString html;  // the page of rich text: the welcome, the points, the close
    QString agree;
    QString disagree;
};

// A document link in the agreement texts: "《用户协议》" as href "terms",
// "《隐私政策》" as "privacy", in the accent colour and semibold.
inline QString agreementLinkHtml(const QString &href, const QString &text) {
    return QStringLiteral("<a href=\"%1\" style=\"color:%2; font-weight:600; text-decoration:none;\">%3</a>")
        .arg(href, ThemeValues::css(ThemeValues::kAccent), text.toHtmlEscaped());
}

// `translate` gives a source text in the interface language: the program's
// tr; the Simplified Chinese source itself is what a first start shows.
template <typename Translate>
AgreementPageTexts agreementPageTexts(Translate translate) {
    using namespace Qt::Literals::StringLiterals;
    // The six points of the summary, in order.
    static const QString points[] = {
        trMark(u"为提供远程查看、回放和下载视频的服务,我们会处理您的手机号、设备编号、设备状态以及设备内 SIM 卡的网络信息;"_s),
        trMark(u"视频保存在设备的 TF 卡或 U 盘中;为下载而临时放到云端的文件,下载完成后即删除;您存入云空间的视频,按套餐规定的天数保存;"_s),
        trMark(u"通过官方微信公众号「Veyra Eye」登录账号时,我们会保存您的微信用户标识(OpenID),用于哨兵片段提醒;"_s),
        trMark(u"在 iPhone 和华为鸿蒙手机上,我们会保存手机推送服务的推送标识,用于在桌面图标上提示新的哨兵片段;"_s),
        trMark(u"相机、存储和通知权限仅在您使用相应功能时申请,拒绝只影响该功能;"_s),
        trMark(u"我们不会出售您的个人信息,您可以随时在 App 内注销账号。"_s),
    };
    AgreementPageTexts texts;
    texts.title = translate(trMark(u"用户协议与隐私政策"_s));
    // The numbered points hang from their numbers.
    const QString para = u"<p style=\"margin:0; line-height:150%;\">"_s;
    QString html = u"<div style=\"color:%1;\">"_s.arg(ThemeValues::css(ThemeValues::kTextBody)) + para;
    html += translate(trMark(u"欢迎使用Veyra!在使用前,请您仔细阅读并充分理解"_s)).toHtmlEscaped();
    html += agreementLinkHtml(u"terms"_s, translate(trMark(u"《用户协议》"_s)));
    html += translate(trMark(u"和"_s)).toHtmlEscaped();
    html += agreementLinkHtml(u"privacy"_s, translate(trMark(u"《隐私政策》"_s)));
    html += translate(trMark(u"。我们特别提示您:"_s)).toHtmlEscaped() + u"</p>"_s;
    html += u"<table cellspacing=\"0\" cellpadding=\"0\" style=\"margin-top:6px; margin-bottom:6px;\">"_s;
    int n = 0;
    for (const QString &point : points) {
        html += u"<tr><td style=\"padding:2px 6px 4px 0;\">"_s + para + QString::number(++n) +
                u".</p></td><td style=\"padding:2px 0 4px 0;\">"_s + para + translate(point).toHtmlEscaped() +
                u"</p></td></tr>"_s;
    }
    html += u"</table>"_s + para +
            translate(trMark(u"点击「同意并继续」,即表示您已阅读并同意上述协议和政策。"_s)).toHtmlEscaped() +
            u"</p></div>"_s;
    texts.html = html;
    texts.agree = translate(trMark(u"同意并继续"_s));
    texts.disagree = translate(trMark(u"不同意"_s));
    return texts;
}
