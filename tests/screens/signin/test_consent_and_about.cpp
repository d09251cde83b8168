// The first-run agreement gate, the agreement row, the about screen with the
// two legal documents and the licences, and the navigator they are pushed on.
#include "core/l10n.h"
#include "core/licence_registry.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "screens/me/about_page.h"
#include "screens/me/legal_documents.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/privacy_consent_gate.h"
#include "screens/widgets/app_logo_box.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFrame>
#include <QTextDocument>
#include <QVBoxLayout>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const AppLanguage kConsentAndAboutLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        PrivacyConsentGate::resetForTests();
        LicenceRegistry::resetForTests();
    }
    void TearDown() override {
        pumpEvents();
        L10n::resetForTests();
        PrivacyConsentGate::resetForTests();
        LicenceRegistry::resetForTests();
    }
    TempHome home;
};

// A screen that stands for the sign-in gate behind the agreement gate.
QWidget *makeChild(int &made) {
    ++made;
    auto *child = new QLabel(u"child"_s);
    child->setObjectName(u"gateChild"_s);
    return child;
}

QPushButton *button(QWidget *root, const QString &name) {
    QPushButton *b = root->findChild<QPushButton *>(name);
    EXPECT_NE(b, nullptr) << name.toStdString();
    return b;
}

// The point of a label where the link `href` is, found the way a user finds
// it: by moving the mouse over the label until it reports the link.
std::optional<QPoint> linkPoint(QLabel *label, const QString &href) {
    QString hovered;
    auto c = QObject::connect(label, &QLabel::linkHovered, label, [&](const QString &link) { hovered = link; });
    std::optional<QPoint> found;
    for (int y = 2; y < label->height() && !found; y += 3) {
        for (int x = 2; x < label->width() && !found; x += 4) {
            QMouseEvent move(QEvent::MouseMove, QPointF(x, y), label->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(label, &move);
            if (hovered == href) found = QPoint(x, y);
        }
    }
    QObject::disconnect(c);
    return found;
}

// A point of the label's text that is no link.
std::optional<QPoint> plainTextPoint(QLabel *label) {
    QString hovered = u"?"_s;
    auto c = QObject::connect(label, &QLabel::linkHovered, label, [&](const QString &link) { hovered = link; });
    std::optional<QPoint> found;
    for (int x = 4; x < label->width() / 3 && !found; x += 4) {
        const QPoint p(x, label->height() / 2);
        QMouseEvent move(QEvent::MouseMove, QPointF(p), label->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        hovered = u"?"_s;
        QApplication::sendEvent(label, &move);
        if (hovered.isEmpty() || hovered == u"?"_s) found = p;
    }
    QObject::disconnect(c);
    return found;
}

// Runs the deletions that deleteLater asked for.
void flushAboutDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Lets every pending re-layout run: a change of text travels up the layouts
// one posted event per level.
void settleAboutLayouts() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// ---- Checks for rendered screens ---------------------------------------------

// The characters of `text` the label's own font has no glyph for: those would
// show as boxes.
QString missingGlyphs(const QFont &font, const QString &text) {
    const QFontMetrics metrics(font);
    QString missing;
    for (char32_t ch : text.toUcs4()) {
        if (ch < 0x21 || ch == 0x2022 || QChar::isSpace(ch)) continue;
        if (!metrics.inFontUcs4(ch)) missing += QString::fromUcs4(&ch, 1);
    }
    return missing;
}

QString plainText(const QLabel *label) {
    if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) return label->text();
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

// Every visible label and button of `root`: the text fits its box, its font
// has every character, and no two visible siblings overlap.
void expectLaidOutWell(QWidget *root, const QString &where) {
    const auto labels = root->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
        const QString text = plainText(label);
        EXPECT_EQ(missingGlyphs(label->font(), text), QString()) << where.toStdString() << ": " << text.toStdString();
        const QRect box = label->contentsRect();
        if (label->wordWrap()) {
            EXPECT_GE(box.height() + 1, label->heightForWidth(label->width()) - label->contentsMargins().top() -
                                            label->contentsMargins().bottom())
                << where.toStdString() << ": cut off: " << text.left(40).toStdString();
        } else {
            EXPECT_GE(box.width() + 1, label->sizeHint().width() - label->contentsMargins().left() -
                                           label->contentsMargins().right())
                << where.toStdString() << ": too narrow: " << text.toStdString();
        }
    }
    for (QTextBrowser *view : root->findChildren<QTextBrowser *>()) {
        if (!view->isVisibleTo(root)) continue;
        EXPECT_EQ(missingGlyphs(view->font(), view->toPlainText()), QString()) << where.toStdString();
    }
    for (QPushButton *b : root->findChildren<QPushButton *>()) {
        if (!b->isVisibleTo(root) || b->text().isEmpty()) continue;
        EXPECT_EQ(missingGlyphs(b->font(), b->text()), QString()) << where.toStdString();
        EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()) + 16, b->width())
            << where.toStdString() << ": button text does not fit: " << b->text().toStdString();
    }
    // Siblings side by side never overlap (a stacked page and its hidden
    // neighbours are not visible, so they do not count).
    QList<QWidget *> parents = root->findChildren<QWidget *>();
    parents.prepend(root);
    for (QWidget *parent : parents) {
        if (!parent->isVisibleTo(root) && parent != root) continue;
        QList<QWidget *> kids;
        for (QObject *o : parent->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (w && !w->isWindow() && w->isVisibleTo(root) && !w->geometry().isEmpty()) kids << w;
        }
        for (int i = 0; i < kids.size(); ++i) {
            for (int j = i + 1; j < kids.size(); ++j) {
                EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
                    << where.toStdString() << ": " << kids[i]->metaObject()->className() << " '"
                    << kids[i]->objectName().toStdString() << "' overlaps " << kids[j]->metaObject()->className()
                    << " '" << kids[j]->objectName().toStdString() << "'";
            }
        }
    }
}

// Renders in the three languages, checks each rendering and returns nothing;
// the PNGs are left for a person to open.
void renderInEveryLanguage(QWidget &screen, const QString &name, QSize size = QSize(1280, 720)) {
    for (AppLanguage language : kConsentAndAboutLanguages) {
        // A change of language re-lays the screen out over a few turns of
        // the event loop, as it does in the running program.
        L10n::setLanguage(language);
        L10n::rebuildAll(&screen);
        screen.resize(size);
        screen.show();
        settleAboutLayouts();
        const auto image = renderScreen(screen, name, language, size);
        ASSERT_TRUE(image.has_value()) << name.toStdString();
        expectLaidOutWell(&screen, name + u"_"_s + storedWord(language));
    }
}

}  // namespace

// ---- Agreement gate ------------------------------------------------------------

struct StoredCase {
    const char *name;
    std::optional<QString> stored;  // none: the key is absent
    bool accepted;
};

void PrintTo(const StoredCase &c, std::ostream *os) { *os << c.name; }

class GateStoredVersion : public ScreensTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(GateStoredVersion, ShowsTheChildOnlyForTheCurrentVersion) {
    const StoredCase c = GetParam();
    if (c.stored) Prefs::setString(PrivacyConsentGate::kConsentVersionKey, *c.stored);
    int made = 0;
    PrivacyConsentGate gate([&] { return makeChild(made); });
    gate.resize(400, 700);
    gate.show();
    EXPECT_FALSE(gate.accepted().has_value());  // still reading
    pumpEvents();
    ASSERT_TRUE(gate.accepted().has_value());
    EXPECT_EQ(*gate.accepted(), c.accepted);
    if (c.accepted) {
        ASSERT_NE(gate.child(), nullptr);
        EXPECT_TRUE(gate.child()->isVisible());
        EXPECT_EQ(gate.agreementScreen(), nullptr);
    } else {
        EXPECT_EQ(gate.child(), nullptr);
        ASSERT_NE(gate.agreementScreen(), nullptr);
        EXPECT_TRUE(gate.agreementScreen()->isVisible());
    }
    EXPECT_EQ(made, c.accepted ? 1 : 0);  // nothing of the child runs before the user agreed
    // Looking at it changes nothing stored.
    EXPECT_EQ(Prefs::getString(PrivacyConsentGate::kConsentVersionKey), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Versions, GateStoredVersion,
                         ::testing::Values(StoredCase{"absent", std::nullopt, false}, StoredCase{"zero", u"0"_s, false},
                                           StoredCase{"older", u"2"_s, false}, StoredCase{"current", u"3"_s, true},
                                           StoredCase{"newer", u"7"_s, true},
                                           StoredCase{"notANumber", u"yes"_s, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreensTest, AgreeingStoresTheVersionShowsTheChildAndLetsTheNextStartThrough) {
    Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, 2);
    int made = 0;
    {
        PrivacyConsentGate gate([&] { return makeChild(made); });
        gate.show();
        pumpEvents();
        ASSERT_EQ(gate.accepted(), false);
        QTest::mouseClick(button(&gate, u"agreeButton"_s), Qt::LeftButton);
        EXPECT_EQ(Prefs::getInt(PrivacyConsentGate::kConsentVersionKey), 3);
        EXPECT_EQ(gate.accepted(), true);
        ASSERT_NE(gate.child(), nullptr);
        EXPECT_TRUE(gate.child()->isVisible());
        EXPECT_EQ(made, 1);
        EXPECT_TRUE(printed(u"[PRIVACY] 用户同意隐私政策 v3"_s));
        flushAboutDeletes();
        EXPECT_EQ(gate.findChild<QWidget *>(u"agreementScreen"_s), nullptr);  // no way back during the run
    }
    // The next start.
    Prefs::reopen();
    PrivacyConsentGate again([&] { return makeChild(made); });
    again.show();
    pumpEvents();
    EXPECT_EQ(again.accepted(), true);
    EXPECT_EQ(made, 2);
}

TEST_F(ScreensTest, DisagreeingAsksAndQuitsWithCodeZeroStoringNothing) {
    QList<int> quits;
    PrivacyConsentGate::setQuitHandler([&](int code) { quits << code; });
    int made = 0;
    PrivacyConsentGate gate([&] { return makeChild(made); });
    gate.resize(420, 760);
    gate.show();
    pumpEvents();

    // "再看看" keeps the agreement screen.
    QTest::mouseClick(button(&gate, u"disagreeButton"_s), Qt::LeftButton);
    auto *dialog = gate.findChild<ConsentDisagreeDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    QTest::mouseClick(dialog->stayButton(), Qt::LeftButton);
    pumpEvents();
    EXPECT_TRUE(quits.isEmpty());
    EXPECT_EQ(gate.accepted(), false);
    EXPECT_TRUE(gate.agreementScreen()->isVisible());
    EXPECT_FALSE(Prefs::contains(PrivacyConsentGate::kConsentVersionKey));

    // Escape is "再看看" too.
    QTest::mouseClick(button(&gate, u"disagreeButton"_s), Qt::LeftButton);
    dialog = gate.findChild<ConsentDisagreeDialog *>();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    pumpEvents();
    EXPECT_TRUE(quits.isEmpty());

    // "退出应用" ends the program with 0.
    QTest::mouseClick(button(&gate, u"disagreeButton"_s), Qt::LeftButton);
    dialog = gate.findChild<ConsentDisagreeDialog *>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->quitButton(), Qt::LeftButton);
    pumpEvents();
    EXPECT_EQ(quits, QList<int>{0});
    EXPECT_TRUE(printed(u"[PRIVACY] 用户不同意隐私政策,退出"_s));
    EXPECT_FALSE(Prefs::contains(PrivacyConsentGate::kConsentVersionKey));
    EXPECT_EQ(made, 0);
}

TEST_F(ScreensTest, GateLinksPushTheDocumentsAndBackReturns) {
    int made = 0;
    Navigator nav(new PrivacyConsentGate([&] { return makeChild(made); }));
    nav.resize(420, 760);
    nav.show();
    pumpEvents();
    auto *text = nav.findChild<QLabel *>(u"agreementText"_s);
    ASSERT_NE(text, nullptr);
    struct Link {
        QString href;
        const char *page;
    };
    for (const Link &link : {Link{u"terms"_s, "ServiceAgreementPage"}, Link{u"privacy"_s, "PrivacyPolicyPage"}}) {
        const auto at = linkPoint(text, link.href);
        ASSERT_TRUE(at.has_value()) << link.href.toStdString();
        QTest::mouseClick(text, Qt::LeftButton, {}, *at);
        ASSERT_EQ(nav.depth(), 2);
        EXPECT_STREQ(nav.top()->metaObject()->className(), link.page);
        QTest::mouseClick(nav.top()->findChild<QPushButton *>(u"backButton"_s), Qt::LeftButton);
        EXPECT_EQ(nav.depth(), 1);
    }
    EXPECT_FALSE(Prefs::contains(PrivacyConsentGate::kConsentVersionKey));
}

// ---- Agreement row --------------------------------------------------------------

TEST_F(ScreensTest, AgreementRowReportsTicksAndOpensDocumentsWithoutTicking) {
    bool value = false;
    QList<bool> reported;
    auto *host = new QWidget;
    auto *layout = new QVBoxLayout(host);
    AgreementCheckRow *row = nullptr;
    row = new AgreementCheckRow(value, [&](bool v) {
        reported << v;
        value = v;
        row->setChecked(v);  // the owner holds the value
    });
    layout->addWidget(row);
    layout->addStretch();
    Navigator nav(host);
    nav.resize(360, 300);
    nav.show();
    pumpEvents();

    // The box.
    QTest::mouseClick(row->checkBox(), Qt::LeftButton);
    EXPECT_EQ(reported, QList<bool>{true});
    EXPECT_TRUE(row->checkBox()->ticked());
    QTest::keyClick(row->checkBox(), Qt::Key_Space);
    EXPECT_EQ(reported, (QList<bool>{true, false}));
    EXPECT_FALSE(row->checkBox()->ticked());

    // The text outside the links flips it.
    const auto plain = plainTextPoint(row->textLabel());
    ASSERT_TRUE(plain.has_value());
    QTest::mouseClick(row->textLabel(), Qt::LeftButton, {}, *plain);
    EXPECT_EQ(reported, (QList<bool>{true, false, true}));

    // The links open the documents and leave the value alone.
    struct Link {
        QString href;
        const char *page;
    };
    for (const Link &link : {Link{u"terms"_s, "ServiceAgreementPage"}, Link{u"privacy"_s, "PrivacyPolicyPage"}}) {
        const auto at = linkPoint(row->textLabel(), link.href);
        ASSERT_TRUE(at.has_value()) << link.href.toStdString();
        QTest::mouseClick(row->textLabel(), Qt::LeftButton, {}, *at);
        ASSERT_EQ(nav.depth(), 2);
        EXPECT_STREQ(nav.top()->metaObject()->className(), link.page);
        QTest::keyClick(nav.top(), Qt::Key_Escape);
        EXPECT_EQ(nav.depth(), 1);
    }
    EXPECT_EQ(reported, (QList<bool>{true, false, true}));
    EXPECT_TRUE(value);

    // A row that nobody updates shows what it was given.
    AgreementCheckRow loose(false, [](bool) {});
    QTest::mouseClick(loose.checkBox(), Qt::LeftButton);
    EXPECT_FALSE(loose.checkBox()->ticked());
}

// ---- Navigator --------------------------------------------------------------------

TEST_F(ScreensTest, NavigatorPushPopReplaceAndBack) {
    auto *root = new QWidget;
    root->setObjectName(u"root"_s);
    auto *field = new QLineEdit(root);
    Navigator nav(root);
    QSignalSpy changes(&nav, &Navigator::stackChanged);
    nav.resize(300, 200);
    nav.show();
    QApplication::setActiveWindow(&nav);
    field->setFocus();
    pumpEvents();
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_FALSE(nav.pop());  // the root stays
    EXPECT_EQ(nav.top(), root);

    QPointer<QWidget> first = new QWidget;
    nav.push(first);
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_EQ(nav.top(), first.data());
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(root->isVisible());

    QPointer<QWidget> second = new QWidget;
    nav.replace(second);
    flushAboutDeletes();
    EXPECT_TRUE(first.isNull());  // replaced screens are deleted
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_EQ(nav.top(), second.data());

    QPointer<QWidget> third = new QWidget;
    nav.push(third);
    EXPECT_EQ(nav.depth(), 3);
    // Escape, then Alt+Left: one screen each.
    QTest::keyClick(third, Qt::Key_Escape);
    EXPECT_EQ(nav.top(), second.data());
    QTest::keyClick(second, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(nav.top(), root);
    flushAboutDeletes();
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(third.isNull());
    EXPECT_TRUE(root->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), field);  // the focus comes back to where it was
    QTest::keyClick(root, Qt::Key_Escape);
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_EQ(changes.count(), 5);  // push, replace, push, pop, pop; refused pops say nothing
    nav.push(new QWidget);
    nav.push(new QWidget);
    nav.popToRoot();
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_EQ(Navigator::of(field), &nav);
}

TEST_F(ScreensTest, TopBarBackPopsOnlyItsOwnScreenAndOutsideANavigatorClosesTheWindow) {
    Navigator nav(new QWidget);
    auto *covered = new AboutPage(u"1.0"_s);
    nav.push(covered);
    nav.push(new QWidget);
    // A back press left over from the covered screen does nothing.
    Navigator::popFrom(covered->findChild<QPushButton *>(u"backButton"_s));
    EXPECT_EQ(nav.depth(), 3);
    nav.pop();
    QTest::mouseClick(covered->findChild<QPushButton *>(u"backButton"_s), Qt::LeftButton);
    EXPECT_EQ(nav.depth(), 1);

    // Without a navigator the page opens in a window of its own and back closes it.
    QWidget lone;
    lone.show();
    QPointer<QWidget> page = new ServiceAgreementPage;
    Navigator::pushFrom(&lone, page);
    ASSERT_FALSE(page.isNull());
    EXPECT_TRUE(page->isWindow());
    EXPECT_TRUE(page->isVisible());
    QTest::mouseClick(page->findChild<QPushButton *>(u"backButton"_s), Qt::LeftButton);
    flushAboutDeletes();
    EXPECT_TRUE(page.isNull());
}

TEST_F(ScreensTest, NavigatorRemovesAScreenWhereverItIsButNeverTheRoot) {
    auto *root = new QWidget;
    Navigator nav(root);
    QSignalSpy changes(&nav, &Navigator::stackChanged);
    nav.resize(300, 200);
    nav.show();
    QApplication::setActiveWindow(&nav);
    QPointer<QWidget> low = new QWidget;
    auto *lowField = new QLineEdit(low);
    nav.push(low);
    lowField->setFocus();
    QPointer<QWidget> middle = new QWidget;
    nav.push(middle);
    QPointer<QWidget> high = new QWidget;
    auto *highField = new QLineEdit(high);
    nav.push(high);
    highField->setFocus();
    pumpEvents();
    changes.clear();

    // Refused: the root, a screen not in the stack, nothing.
    QWidget stranger;
    EXPECT_FALSE(nav.remove(root));
    EXPECT_FALSE(nav.remove(&stranger));
    EXPECT_FALSE(nav.remove(nullptr));
    EXPECT_EQ(nav.depth(), 4);
    EXPECT_EQ(changes.count(), 0);

    // A covered screen goes without the top one noticing.
    EXPECT_TRUE(nav.remove(middle));
    flushAboutDeletes();
    EXPECT_TRUE(middle.isNull());
    EXPECT_EQ(nav.depth(), 3);
    EXPECT_EQ(nav.top(), high.data());
    EXPECT_TRUE(high->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), highField);
    EXPECT_EQ(changes.count(), 1);

    // The top one goes as with pop: the one below is back with its focus.
    EXPECT_TRUE(nav.remove(high));
    flushAboutDeletes();
    EXPECT_TRUE(high.isNull());
    EXPECT_EQ(nav.top(), low.data());
    EXPECT_TRUE(low->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), lowField);
    EXPECT_EQ(changes.count(), 2);

    // From a widget inside a covered screen: that screen goes.
    nav.push(new QWidget);
    Navigator::removeFrom(lowField);
    flushAboutDeletes();
    EXPECT_TRUE(low.isNull());
    EXPECT_EQ(nav.depth(), 2);
    Navigator::removeFrom(root);  // the root stays
    EXPECT_EQ(nav.depth(), 2);
}

// ---- Legal documents ----------------------------------------------------------------

TEST(DocBoldSpans, SplitsAtEveryPairOfMarks) {
    struct Case {
        QString text;
        QList<DocSpan> spans;
    };
    const Case cases[] = {
        {u"plain"_s, {{u"plain"_s, false}}},
        {u"a **b** c"_s, {{u"a "_s, false}, {u"b"_s, true}, {u" c"_s, false}}},
        {u"**b** c"_s, {{u"b"_s, true}, {u" c"_s, false}}},
        {u"a **b"_s, {{u"a "_s, false}, {u"b"_s, true}}},
        {u"a **b** c **d"_s, {{u"a "_s, false}, {u"b"_s, true}, {u" c "_s, false}, {u"d"_s, true}}},
        {u""_s, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(docBoldSpans(c.text), c.spans) << c.text.toStdString();
}

TEST(DocParagraphHtml, RendersBoldSpansBoldAndKeepsLineBreaks) {
    QTextDocument doc;
    doc.setHtml(docParagraphHtml(u"前 **重点<b>** 后\n第二行\n\n第二块"_s, Qt::darkGray, Qt::black));
    // No marks; markup in the text shown as text; a line break is a new
    // line, an empty line a new block.
    EXPECT_EQ(doc.toPlainText(), u"前 重点<b> 后\n第二行\n第二块"_s);
    EXPECT_EQ(doc.blockCount(), 2);
    QMap<QString, bool> bold;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            bold[f.text().trimmed()] = f.charFormat().fontWeight() >= QFont::Bold;
        }
    }
    EXPECT_TRUE(bold.value(u"重点<b>"_s));
    EXPECT_FALSE(bold.value(u"前"_s, true));
    EXPECT_EQ(doc.begin().blockFormat().lineHeight(), 165);
}

TEST_F(ScreensTest, DocumentsFollowTheirStructureAndAreTranslatedWhole) {
    struct Doc {
        QString title;
        QString intro;
        QList<LegalSection> sections;
        QList<int> paragraphs;
    };
    const Doc docs[] = {
        {ServiceAgreementPage::titleText(), ServiceAgreementPage::introText(), ServiceAgreementPage::sectionTexts(),
         {3, 4, 3, 7, 1, 3, 2, 2, 2, 2, 1}},
        {PrivacyPolicyPage::titleText(), PrivacyPolicyPage::introText(), PrivacyPolicyPage::sectionTexts(),
         {12, 6, 9, 7, 2, 3, 7, 1, 1, 1, 1}},
    };
    for (const Doc &doc : docs) {
        QList<int> counts;
        QStringList texts{doc.title, doc.intro};
        for (const LegalSection &s : doc.sections) {
            counts << int(s.paragraphs.size());
            texts << s.heading << s.paragraphs;
        }
        EXPECT_EQ(counts, doc.paragraphs) << doc.title.toStdString();
        EXPECT_TRUE(doc.intro.contains(u"2026年11月21日"_s));
        for (const QString &text : texts) {
            const QString en = L10n::lookup(text, AppLanguage::en);
            EXPECT_FALSE(L10n::_hasHan(en)) << "no English for " << text.left(30).toStdString();
            EXPECT_TRUE(L10n::traditionalPhrases().contains(text)) << text.left(30).toStdString();
            // Bold spans and the contact placeholder survive translation.
            EXPECT_EQ(en.count(u"**"_s), text.count(u"**"_s)) << text.left(30).toStdString();
            EXPECT_EQ(en.contains(u"{0}"_s), text.contains(u"{0}"_s)) << text.left(30).toStdString();
            EXPECT_EQ(l10nToHant(text).count(u"**"_s), text.count(u"**"_s));
        }
        EXPECT_TRUE(doc.sections.last().paragraphs.last().contains(u"{0}"_s));  // "contact us" names the address
    }
}

TEST_F(ScreensTest, DocumentPageShowsTheContactSettingAndSwitchesLanguageInPlace) {
    Prefs::setString(LegalInfo::kContactEmailKey, u"privacy@example.test"_s);
    PrivacyPolicyPage page;
    page.resize(1280, 700);
    page.show();
    pumpEvents();
    QTextDocument *doc = page.textView()->document();
    auto blockTexts = [&] {
        QStringList out;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) out << b.text();
        return out;
    };
    QStringList blocks = blockTexts();
    // Title, then lead paragraph (its blocks), headings and paragraphs in order.
    EXPECT_EQ(page.topBar()->titleLabel()->text(), u"隐私政策"_s);
    EXPECT_TRUE(blocks.first().startsWith(u"更新日期"_s));
    int headings = 0;
    for (const LegalSection &s : PrivacyPolicyPage::sectionTexts()) headings += blocks.contains(s.heading) ? 1 : 0;
    EXPECT_EQ(headings, 11);
    EXPECT_TRUE(blocks.last().contains(u"privacy@example.test"_s));
    EXPECT_TRUE(page.textView()->toPlainText().count(u"privacy@example.test"_s) == 2);  // lead paragraph and contact
    EXPECT_TRUE(page.textView()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(page.textView()->isReadOnly());
    // Long: it scrolls; on a wide window the column keeps a readable width.
    EXPECT_GT(page.textView()->verticalScrollBar()->maximum(), 0);
    const QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    EXPECT_LE(page.textView()->viewport()->width() - frame.leftMargin() - frame.rightMargin(), AppTheme::kReadableWidth);
    EXPECT_EQ(frame.leftMargin(), frame.rightMargin());

    L10n::setLanguage(AppLanguage::en);
    L10n::rebuildAll(&page);
    blocks = blockTexts();
    EXPECT_EQ(page.topBar()->titleLabel()->text(), u"Privacy Policy"_s);
    EXPECT_TRUE(blocks.contains(u"1. How we collect and use your personal information"_s));
    EXPECT_TRUE(blocks.last().contains(u"privacy@example.test"_s));
    L10n::setLanguage(AppLanguage::zhHant);
    L10n::rebuildAll(&page);
    EXPECT_EQ(page.topBar()->titleLabel()->text(), u"隱私權政策"_s);
    EXPECT_TRUE(blockTexts().contains(u"一、我們如何收集和使用您的個人資訊"_s));

    // Without a setting: the shipped placeholder.
    Prefs::remove(LegalInfo::kContactEmailKey);
    EXPECT_EQ(LegalInfo::contactEmail(), LegalInfo::kDefaultContactEmail);
}

// ---- About screen -------------------------------------------------------------------

TEST_F(ScreensTest, AboutPageShowsVersionRowsAndTheRegisteredNotices) {
    Prefs::setString(LegalInfo::kRegistrationNumberKey, u"粤ICP备12345678号-2"_s);
    Navigator nav(new QWidget);
    auto *about = new AboutPage(u"2.4.1"_s);
    nav.push(about);
    nav.resize(400, 760);
    nav.show();
    pumpEvents();
    ASSERT_NE(about->versionLabel(), nullptr);
    EXPECT_EQ(about->versionLabel()->text(), u"当前版本 2.4.1"_s);
    EXPECT_EQ(about->findChild<QLabel *>(u"registrationNumber"_s)->text(), u"粤ICP备12345678号-2"_s);
    EXPECT_EQ(about->findChild<QLabel *>(u"makerName"_s)->text(), u"Nordvale Electronics Co., Ltd."_s);
    EXPECT_EQ(about->findChild<AppLogoBox *>()->logoSize(), 88);
    L10n::setLanguage(AppLanguage::en);
    L10n::rebuildAll(&nav);
    EXPECT_EQ(about->versionLabel()->text(), u"Version 2.4.1"_s);
    // The registration number is a fixed text in every language.
    EXPECT_EQ(about->findChild<QLabel *>(u"registrationNumber"_s)->text(), u"粤ICP备12345678号-2"_s);

    // Rows open by click and by keyboard.
    QTest::mouseClick(about->termsRow(), Qt::LeftButton);
    EXPECT_STREQ(nav.top()->metaObject()->className(), "ServiceAgreementPage");
    nav.pop();
    QTest::keyClick(about->privacyRow(), Qt::Key_Return);
    EXPECT_STREQ(nav.top()->metaObject()->className(), "PrivacyPolicyPage");
    nav.pop();

    registerPasswordEyeIconLicense();
    registerPasswordEyeIconLicense();  // once only
    QTest::keyClick(about->licencesRow(), Qt::Key_Space);
    ASSERT_STREQ(nav.top()->metaObject()->className(), "LicencesPage");
    auto *licences = static_cast<LicencesPage *>(nav.top());
    QStringList packages;
    for (AboutDocRow *row : licences->rows()) packages << row->titleLabel()->text();
    // Every registered notice, the eye artwork's included, once, after the
    // libraries; opening its row shows its text.
    const QList<LicenceEntry> registered = LicenceRegistry::entries();
    ASSERT_EQ(registered.size(), 1);
    const QString eye = registered[0].packages.join(u", "_s);
    ASSERT_EQ(packages.count(eye), 1);
    EXPECT_EQ(packages.last(), eye);
    EXPECT_EQ(packages.count(u"OpenCC"_s), 1);
    QTest::keyClick(licences->rows().last(), Qt::Key_Return);
    ASSERT_STREQ(nav.top()->metaObject()->className(), "LicenceTextPage");
    EXPECT_EQ(static_cast<LicenceTextPage *>(nav.top())->textView()->toPlainText(), registered[0].text);
}

// What a library's row must lead to: its notice with the full text of each
// licence, found by the licence's title.
struct LibraryLicenceCase {
    const char *library;  // in the row's title
    QStringList titles;   // in the text the row opens
};

void PrintTo(const LibraryLicenceCase &c, std::ostream *os) { *os << c.library; }

class LicencesPageLibrary : public ScreensTest, public ::testing::WithParamInterface<LibraryLicenceCase> {};

TEST_P(LicencesPageLibrary, IsListedAndOpensItsLicenceText) {
    const LibraryLicenceCase c = GetParam();
    registerPasswordEyeIconLicense();
    Navigator nav(new QWidget);
    auto *page = new LicencesPage;
    nav.push(page);
    nav.resize(900, 700);
    nav.show();
    pumpEvents();
    QList<AboutDocRow *> matching;
    for (AboutDocRow *row : page->rows())
        if (row->titleLabel()->text().split(u", "_s).contains(QString::fromUtf8(c.library))) matching << row;
    ASSERT_EQ(matching.size(), 1) << "one row names " << c.library;
    EXPECT_FALSE(matching[0]->detailLabel() == nullptr || matching[0]->detailLabel()->text().isEmpty())
        << "the licence's short name";
    QTest::mouseClick(matching[0], Qt::LeftButton);
    ASSERT_STREQ(nav.top()->metaObject()->className(), "LicenceTextPage");
    auto *opened = static_cast<LicenceTextPage *>(nav.top());
    const QString text = opened->textView()->toPlainText();
    EXPECT_GT(text.size(), 500);
    const QString words = text.simplified();
    for (const QString &title : c.titles) EXPECT_TRUE(words.contains(title)) << c.library << ": " << title.toStdString();
    EXPECT_TRUE(opened->entry().packages.contains(QString::fromUtf8(c.library)));
    // The text is for reading and copying, not for editing.
    EXPECT_TRUE(opened->textView()->isReadOnly());
    EXPECT_TRUE(opened->textView()->textInteractionFlags() & Qt::TextSelectableByMouse);
    nav.pop();
    EXPECT_EQ(nav.top(), page);
}

// Titles with their whitespace made single, as the test compares them.
const QString kLgpl21 = u"GNU LESSER GENERAL PUBLIC LICENSE Version 2.1"_s;
const QString kLgpl3 = u"GNU LESSER GENERAL PUBLIC LICENSE Version 3"_s;
const QString kGpl2 = u"GNU GENERAL PUBLIC LICENSE Version 2"_s;
const QString kGpl3 = u"GNU GENERAL PUBLIC LICENSE Version 3"_s;
const QString kApache2 = u"Apache License Version 2.0"_s;

INSTANTIATE_TEST_SUITE_P(
    EveryLibrary, LicencesPageLibrary,
    ::testing::Values(
        LibraryLicenceCase{"libmosquitto", {u"Eclipse Public License - v 2.0"_s, u"Eclipse Distribution License - v 1.0"_s}},
        LibraryLicenceCase{"libmpv", {u"Upstream-Name: mpv"_s, kGpl2, kGpl3, kLgpl21}},
        LibraryLicenceCase{"FFmpeg", {u"Upstream-Name: FFmpeg"_s, kGpl2, kGpl3, kLgpl21}},
        LibraryLicenceCase{"OpenSSL", {u"Upstream-Name: OpenSSL"_s, kApache2}},
        LibraryLicenceCase{"QCoro", {u"License: MIT"_s, u"Permission is hereby granted"_s}},
#ifdef RAVO_LINKS_MIMALLOC
        LibraryLicenceCase{"mimalloc",
                           {u"Upstream-Name: mimalloc"_s, u"Copyright: 2018-2023 Microsoft Corporation, Daan Leijen"_s,
                            u"License: MIT"_s, u"Permission is hereby granted, free of charge"_s,
                            u"THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND"_s}},
#endif
        LibraryLicenceCase{"zxing-cpp", {u"Upstream-Name: ZXing-C++"_s, kApache2, u"NOTICES FOR ZXing"_s}},
        LibraryLicenceCase{"libsecret", {u"Upstream-Name: libsecret"_s, kLgpl21}},
        LibraryLicenceCase{"Qt Core", {u"Upstream-Name: qtbase"_s, kLgpl3, kGpl3, kGpl2}},
        LibraryLicenceCase{"Qt GUI", {kLgpl3}}, LibraryLicenceCase{"Qt Widgets", {kLgpl3}},
        LibraryLicenceCase{"Qt Network", {kLgpl3}}, LibraryLicenceCase{"Qt Concurrent", {kLgpl3}},
        LibraryLicenceCase{"Qt OpenGL Widgets", {kLgpl3}}, LibraryLicenceCase{"Qt D-Bus", {kLgpl3}},
        LibraryLicenceCase{"Qt Multimedia", {u"Upstream-Name: qtmultimedia"_s, kLgpl3}},
        LibraryLicenceCase{"OpenCC", {u"Open Chinese Convert"_s, kApache2}},
        LibraryLicenceCase{"IconPark", {u"preview-open"_s, kApache2}}));

// The allocator's notice is listed where the program links it, and only
// there: not in the sanitizer builds, which keep the sanitizers' allocator.
TEST_F(ScreensTest, TheAllocatorIsListedInTheBuildsThatLinkIt) {
#ifdef RAVO_LINKS_MIMALLOC
    const qsizetype expected = 1;
#else
    const qsizetype expected = 0;
#endif
    LicencesPage page;
    qsizetype rows = 0;
    for (AboutDocRow *row : page.rows()) rows += row->titleLabel()->text().split(u", "_s).count(u"mimalloc"_s);
    EXPECT_EQ(rows, expected);
}

TEST_F(ScreensTest, NoLicenceTextCarriesAToolsNote) {
    registerPasswordEyeIconLicense();
    const QList<LicenceEntry> notices = LicencesPage::notices();
    ASSERT_GE(notices.size(), 11);
    for (const LicenceEntry &entry : notices) {
        const std::string name = entry.packages.join(u", "_s).toStdString();
        EXPECT_FALSE(entry.text.trimmed().isEmpty()) << name;
        EXPECT_FALSE(entry.text.contains(u"Generated by"_s)) << name;
        EXPECT_FALSE(entry.text.contains(u"do not edit"_s, Qt::CaseInsensitive)) << name;
        EXPECT_FALSE(entry.text.contains(u"scripts/gen-"_s)) << name;
    }
}

TEST_F(ScreensTest, AboutPageWithoutVersionHasNoVersionLine) {
    AboutPage about(QString{});
    about.show();
    pumpEvents();
    EXPECT_EQ(about.versionLabel(), nullptr);
    EXPECT_EQ(about.findChild<QLabel *>(u"versionLabel"_s), nullptr);
}

// ---- Screens looked at in every language -----------------------------------------------

TEST_F(ScreensTest, ScreenshotsInEveryLanguage) {
    int made = 0;
    {
        PrivacyConsentGate gate([&] { return makeChild(made); });
        gate.resize(1280, 720);
        gate.show();
        pumpEvents();
        renderInEveryLanguage(gate, u"consent_gate"_s);
        renderInEveryLanguage(gate, u"consent_gate_phone"_s, QSize(390, 844));
        // The dialog of "不同意".
        QTest::mouseClick(button(&gate, u"disagreeButton"_s), Qt::LeftButton);
        auto *dialog = gate.findChild<ConsentDisagreeDialog *>();
        ASSERT_NE(dialog, nullptr);
        for (AppLanguage language : kConsentAndAboutLanguages) {
            L10n::setLanguage(language);
            L10n::rebuildAll(&gate);
            const auto image = renderScreen(*dialog, u"consent_disagree_dialog"_s, language, dialog->size());
            ASSERT_TRUE(image.has_value());
            expectLaidOutWell(dialog, u"dialog"_s);
        }
        dialog->reject();
    }
    {
        QWidget host;
        AppTheme::fillBackground(&host, AppTheme::surface());
        auto *layout = new QVBoxLayout(&host);
        layout->addWidget(new AgreementCheckRow(false, [](bool) {}, &host));
        layout->addWidget(new AgreementCheckRow(true, [](bool) {}, &host));
        renderInEveryLanguage(host, u"agreement_check_row"_s, QSize(360, 140));
    }
    {
        registerPasswordEyeIconLicense();
        AboutPage about(u"2.4.1"_s);
        renderInEveryLanguage(about, u"about"_s, QSize(1280, 720));
        renderInEveryLanguage(about, u"about_phone"_s, QSize(390, 844));
        LicencesPage licences;
        renderInEveryLanguage(licences, u"licences"_s);
        renderInEveryLanguage(licences, u"licences_phone"_s, QSize(390, 844));
        // The longest title (Qt's modules) and the longest text.
        LicenceTextPage qt(LicencesPage::notices().first());
        renderInEveryLanguage(qt, u"licence_text"_s);
        renderInEveryLanguage(qt, u"licence_text_phone"_s, QSize(390, 844));
    }
    {
        ServiceAgreementPage terms;
        renderInEveryLanguage(terms, u"service_agreement"_s);
        renderInEveryLanguage(terms, u"service_agreement_phone"_s, QSize(390, 844));
        PrivacyPolicyPage privacy;
        renderInEveryLanguage(privacy, u"privacy_policy"_s);
        renderInEveryLanguage(privacy, u"privacy_policy_phone"_s, QSize(390, 844));
    }
    EXPECT_EQ(made, 0);
}

TEST_F(ScreensTest, AStoreThatCannotBeWrittenStillLetsTheUserInForThisRun) {
    // A folder where the preferences file should be: nothing can be read or
    // written there.
    ASSERT_TRUE(QDir().mkpath(home.settingsFile()));
    Prefs::reopen();
    ASSERT_THROW(Prefs::setInt(u"probe"_s, 1), PrefsError);
    int made = 0;
    {
        PrivacyConsentGate gate([&] { return makeChild(made); });
        gate.show();
        pumpEvents();
        EXPECT_EQ(gate.accepted(), false);
        QTest::mouseClick(button(&gate, u"agreeButton"_s), Qt::LeftButton);
        EXPECT_EQ(gate.accepted(), true);
        ASSERT_NE(gate.child(), nullptr);
        EXPECT_TRUE(gate.child()->isVisible());
    }
    // The next start asks again.
    ASSERT_TRUE(QDir(home.settingsFile()).removeRecursively());
    Prefs::reopen();
    EXPECT_EQ(PrivacyConsentGate::storedVersion(), 0);
}
