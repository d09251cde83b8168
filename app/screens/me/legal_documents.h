#pragma once

#include <QColor>
#include <QLabel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QTextBrowser;
class AppTopBar;

// One numbered section of a legal document: its heading and its paragraphs,
// all Simplified Chinese source texts.
struct LegalSection {
    QString heading{};
    QStringList paragraphs{};
};

// A piece of a paragraph, plain or bold.
struct DocSpan {
    QString text{};
    bool bold{};
    bool operator==(const DocSpan &) const = default;
};

// Splits a paragraph at every "**": the pieces at odd positions are bold.
// The marks themselves are dropped; an odd number of marks leaves the rest
// after the last one bold. Empty pieces are left out.
QList<DocSpan> docBoldSpans(const QString &text);
// The paragraph as one rich-text block: escaped, bold spans in bold and
// `boldColour`, a line break starts a new line, an empty line a new block;
// line height 1.65, a gap after it.
QString docParagraphHtml(const QString &text, const QColor &bodyColour, const QColor &boldColour);
// A heading: semibold, a little larger than body text, gaps above and below.
QString docHeadingHtml(const QString &text, const QColor &colour);

// The maker's contact address and the site registration number: fixed texts
// of a deployment, kept as settings so a release sets them without a build.
class LegalInfo final {
public:
    LegalInfo() = delete;
    static inline const QString kContactEmailKey = QStringLiteral("app.legal.contact_email");
    static inline const QString kRegistrationNumberKey = QStringLiteral("app.legal.registration_number");
    static inline const QString kDefaultContactEmail = QStringLiteral("support@veyra.invalid");
    static inline const QString kDefaultRegistrationNumber = QStringLiteral("ICP备00000000号-1");
    // The stored value when it is a non-blank text, else the default; a store
    // that cannot be read gives the default.
    static QString contactEmail();
    static QString registrationNumber();
    // "Nordvale Electronics Co., Ltd.": shown as it is in every language.
    static QString makerName();
};

// The generic document screen: a top bar with the title and the back action,
// then the scrolling, selectable text: the lead paragraph and every section's
// heading and paragraphs, in a column of readable width. Texts are source
// texts, translated when shown and again on every language change; "{0}" in
// a paragraph is the contact address.
class LegalDocumentPage : public QWidget {
    Q_OBJECT
public:
    LegalDocumentPage(QString title, QString intro, QList<LegalSection> sections, QWidget *parent = nullptr);

    const QString &titleSource() const { return _title; }
    const QString &introSource() const { return _intro; }
    const QList<LegalSection> &sections() const { return _sections; }
    QTextBrowser *textView() const { return _view; }
    AppTopBar *topBar() const { return _bar; }
    // The document in the current language as the text view shows it.
    QString documentHtml() const;
    // Re-reads every text in the current language.
    void render();

private:
    QString _title;
    QString _intro;
    QList<LegalSection> _sections;
    AppTopBar *_bar = nullptr;
    QTextBrowser *_view = nullptr;
};

// The user agreement.
class ServiceAgreementPage : public LegalDocumentPage {
    Q_OBJECT
public:
    explicit ServiceAgreementPage(QWidget *parent = nullptr);
    static QString titleText();
    static QString introText();
    static QList<LegalSection> sectionTexts();
};

// The privacy policy.
class PrivacyPolicyPage : public LegalDocumentPage {
    Q_OBJECT
public:
    explicit PrivacyPolicyPage(QWidget *parent = nullptr);
    static QString titleText();
    static QString introText();
    static QList<LegalSection> sectionTexts();
};
