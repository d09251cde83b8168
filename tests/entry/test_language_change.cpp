#include "core/l10n.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Kept in a table and translated through a variable, as camera labels are.
const QString kFrontCamera = trMark(u"前"_s);

// Shows a source text in the current language and shows it anew on a
// change of language, the way the screens do. Inside a QObject class the
// unqualified name is QObject::tr, hence ::tr.
class TranslatedLabel : public QLabel {
public:
    TranslatedLabel(QString source, QVariantList args, QWidget *parent)
        : QLabel(parent), _source(std::move(source)), _args(std::move(args)) {
        retranslate();
    }
    int changes = 0;

protected:
    void changeEvent(QEvent *event) override {
        if (event->type() == QEvent::LanguageChange) {
            ++changes;
            retranslate();
        }
        QLabel::changeEvent(event);
    }

private:
    void retranslate() { setText(_args.isEmpty() ? ::tr(_source) : trf(_source, _args)); }
    QString _source;
    QVariantList _args;
};

// A screen whose title is translated too, with its labels two levels down.
class Screen : public QWidget {
public:
    Screen() {
        retranslate();
        auto *page = new QWidget(this);
        page->setObjectName(u"page"_s);
        auto *panel = new QWidget(page);
        panel->setObjectName(u"panel"_s);
        camera = new TranslatedLabel(kFrontCamera, {}, panel);
        status = new TranslatedLabel(u" · 失败{0}"_s, {3}, panel);
        auto *panelLayout = new QVBoxLayout(panel);
        panelLayout->addWidget(camera);
        panelLayout->addWidget(status);
        auto *pageLayout = new QVBoxLayout(page);
        pageLayout->addWidget(panel);
        since = new TranslatedLabel(u"1 分钟内"_s, {}, this);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(page);
        layout->addWidget(since);
        resize(320, 200);
    }
    TranslatedLabel *camera;
    TranslatedLabel *status;
    TranslatedLabel *since;
    int changes = 0;

protected:
    void changeEvent(QEvent *event) override {
        if (event->type() == QEvent::LanguageChange) {
            ++changes;
            retranslate();
        }
        QWidget::changeEvent(event);
    }

private:
    void retranslate() { setWindowTitle(::tr(u"主视角"_s)); }
};

class LanguageChangeTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
};

struct Texts {
    QString title, camera, status, since;
};
Texts textsOf(const Screen &s) {
    return {s.windowTitle(), s.camera->text(), s.status->text(), s.since->text()};
}
bool operator==(const Texts &a, const Texts &b) {
    return a.title == b.title && a.camera == b.camera && a.status == b.status && a.since == b.since;
}
void PrintTo(const Texts &t, std::ostream *os) {
    *os << (t.title + u" | "_s + t.camera + u" | "_s + t.status + u" | "_s + t.since).toStdString();
}

}  // namespace

TEST_F(LanguageChangeTest, RebuildAllReTranslatesTheOpenScreenInPlace) {
    Screen screen;
    screen.show();
    QApplication::processEvents();
    const QList<QObject *> before = screen.findChildren<QObject *>();
    ASSERT_EQ(textsOf(screen), (Texts{u"主视角"_s, u"前"_s, u" · 失败3"_s, u"1 分钟内"_s}));

    struct Step {
        AppLanguage language;
        Texts labels;  // the title is the root's own business: rebuildAll leaves it
    };
    const Step steps[] = {
        {AppLanguage::en, {u"主视角"_s, u"Front"_s, u" · failed 3"_s, u"Under 1 min"_s}},
        {AppLanguage::zhHant, {u"主视角"_s, u"前"_s, u" · 失敗3"_s, u"1 分鐘內"_s}},
        {AppLanguage::zhHans, {u"主视角"_s, u"前"_s, u" · 失败3"_s, u"1 分钟内"_s}},
    };
    int rebuilds = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(toString(step.language).toStdString());
        L10n::setLanguage(step.language);
        L10n::rebuildAll(&screen);
        ++rebuilds;
        QApplication::processEvents();
        EXPECT_EQ(textsOf(screen), step.labels);
        // The same widgets, each told once per rebuild; nothing reopened.
        EXPECT_EQ(screen.findChildren<QObject *>(), before);
        EXPECT_EQ(screen.camera->changes, rebuilds);
        EXPECT_EQ(screen.status->changes, rebuilds);
        EXPECT_EQ(screen.since->changes, rebuilds);
        EXPECT_EQ(screen.changes, 0);
        EXPECT_TRUE(screen.isVisible());
    }
}

TEST_F(LanguageChangeTest, AScreenFollowsEveryChangeOfLanguageByItself) {
    QPointer<QLabel> camera;
    {
        Screen screen;
        screen.show();
        camera = screen.camera;
        L10n::rebuildOnLanguageChange(&screen);

        L10n::setLanguage(AppLanguage::en);
        EXPECT_EQ(textsOf(screen), (Texts{u"Main view"_s, u"Front"_s, u" · failed 3"_s, u"Under 1 min"_s}));
        L10n::setLanguage(AppLanguage::en);  // no change, nothing to do
        L10n::setLanguage(AppLanguage::zhHant);
        EXPECT_EQ(textsOf(screen), (Texts{u"主視角"_s, u"前"_s, u" · 失敗3"_s, u"1 分鐘內"_s}));
        EXPECT_EQ(screen.changes, 2);
        EXPECT_EQ(screen.camera->changes, 2);
        EXPECT_EQ(screen.since->changes, 2);
    }
    // A closed screen is no longer followed.
    EXPECT_TRUE(camera.isNull());
    L10n::setLanguage(AppLanguage::en);
}

TEST_F(LanguageChangeTest, EveryDescendantIsToldOnceAndBeforeItsChildren) {
    // Widgets pass the event on to all their children; plain objects do not.
    // Whatever the mix, each object is told exactly once.
    struct Recorder : QObject {
        std::vector<QObject *> order;
        bool eventFilter(QObject *watched, QEvent *event) override {
            if (event->type() == QEvent::LanguageChange) order.push_back(watched);
            return false;
        }
    } recorder;
    Screen screen;
    auto *model = new QObject(&screen);       // plain object under the root
    auto *item = new QObject(model);          // plain under plain
    auto *helper = new QObject(screen.camera);  // plain under a nested widget
    auto *leaf = new QObject(helper);           // plain under that
    auto *hidden = new QWidget(screen.findChild<QWidget *>(u"panel"_s));  // a hidden widget
    Q_UNUSED(item);
    Q_UNUSED(leaf);
    Q_UNUSED(hidden);
    const QList<QObject *> all = screen.findChildren<QObject *>();
    for (QObject *o : all) o->installEventFilter(&recorder);
    screen.installEventFilter(&recorder);

    L10n::rebuildAll(&screen);

    std::map<QObject *, int> told;
    std::map<QObject *, size_t> position;
    for (size_t i = 0; i < recorder.order.size(); ++i) {
        ++told[recorder.order[i]];
        position.emplace(recorder.order[i], i);
    }
    EXPECT_EQ(told.count(&screen), 0u) << "the root itself is not told";
    for (QObject *o : all) {
        SCOPED_TRACE((QString::fromUtf8(o->metaObject()->className()) + u' ' + o->objectName()).toStdString());
        EXPECT_EQ(told[o], 1);
        if (o->parent() != &screen) {
            EXPECT_LT(position[o->parent()], position[o]);
        }
    }
    EXPECT_EQ(recorder.order.size(), size_t(all.size()));
    EXPECT_EQ(screen.camera->changes, 1);
}
