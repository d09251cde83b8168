/*
 * Replays scripted sequences of noting, matching, clock moves and generation bumps against a
 * request manager, and checks which requests come back and which are gone. Small helpers build the
 * Step values of the script table, and one loop runs each script with its own fake clock and
 * manager. The tests after it call the manager directly to check the context it hands back, the
 * replacement of a repeated id, the debug text and the mapping from page numbers to kinds. Time
 * moves only through the fake clock, so no test has to wait for a request to expire.
 */
#include "core/app_clock.h"
#include "library/filelist_request_manager.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// One step of a scripted life of a manager.
struct Step {
    // Decides which of the fields below are read: note and match use id, and bump uses none of
    // them.
    enum Op { note, advance, jumpWall, bump, match, pending } op;
    QString id{};
    qint64 ms = 0;          // advance, jumpWall
    bool found = false;     // match: whether a context comes back
    // Compared only when a context came back, so the -1 of an unmatched step is never checked.
    int expectedGen = -1;   // match: its generation when found
    int count = 0;          // pending: the number of pending requests
};

Step noteOf(const char *id) { return {Step::note, QString::fromUtf8(id)}; }
Step advanceBy(qint64 ms) { return {Step::advance, {}, ms}; }
Step jumpWallBy(qint64 ms) { return {Step::jumpWall, {}, ms}; }
Step bumpGen() { return {Step::bump}; }
// Generation 0 is that of a manager that was never bumped, so scripts name a number only after
// bumpGen().
Step matched(const char *id, int gen = 0) { return {Step::match, QString::fromUtf8(id), 0, true, gen}; }
Step unmatched(const char *id) { return {Step::match, QString::fromUtf8(id), 0, false}; }
// Step is filled by position, so count needs placeholders for the four fields between op and
// itself. Reordering the fields means changing these helpers too.
Step pendingIs(int count) { return {Step::pending, {}, 0, false, -1, count}; }

struct Script {
    const char *name;
    std::vector<Step> steps;
};

// The scripts fix the limit as inclusive: a request 30,000 ms old still matches, one of 30,001 ms
// does not. Expired requests leave only when a note or a match with a non-empty id sweeps them.
TEST(FilelistRequestManager, ScriptedLifetimes) {
    // The noting sweep in numbers: r1 is noted at 0 s and r2 at 15 s. At 31 s both still count,
    // until noting r3 removes r1, which is 31 s old, and leaves r2 and r3. At 46 s r2 is 31 s old,
    // so noting r4 removes it and leaves r3 and r4.
    const std::vector<Script> scripts = {
        {"a reply is handed back once", {noteOf("r1"), matched("r1"), unmatched("r1"), pendingIs(0)}},
        {"requests are matched independently",
         {noteOf("r1"), noteOf("r2"), matched("r2"), pendingIs(1), matched("r1"), pendingIs(0)}},
        {"an unknown reply leaves the others pending", {noteOf("r1"), unmatched("r9"), pendingIs(1), matched("r1")}},
        {"a reply of an earlier opening is retired", {noteOf("r1"), bumpGen(), pendingIs(0), unmatched("r1")}},
        {"a request of the new opening matches", {noteOf("r1"), bumpGen(), bumpGen(), noteOf("r2"), matched("r2", 2)}},
        {"a re-send after a new opening belongs to it", {noteOf("r1"), bumpGen(), noteOf("r1"), matched("r1", 1)}},
        {"answered after 29 s", {noteOf("r1"), advanceBy(29'000), matched("r1")}},
        {"answered after exactly 30 s", {noteOf("r1"), advanceBy(30'000), matched("r1")}},
        {"answered after 30.001 s", {noteOf("r1"), advanceBy(30'001), unmatched("r1")}},
        {"answered after 31 s", {noteOf("r1"), advanceBy(31'000), unmatched("r1"), pendingIs(0)}},
        {"a re-send restarts the time to live",
         {noteOf("r1"), advanceBy(20'000), noteOf("r1"), advanceBy(20'000), matched("r1")}},
        {"noting sweeps the expired ones",
         {noteOf("r1"), advanceBy(15'000), noteOf("r2"), advanceBy(16'000), pendingIs(2), noteOf("r3"), pendingIs(2),
          advanceBy(15'000), noteOf("r4"), pendingIs(2), matched("r3"), matched("r4")}},
        {"matching sweeps the expired ones",
         {noteOf("r1"), noteOf("r2"), advanceBy(31'000), unmatched("r9"), pendingIs(0)}},
        {"an empty id matches nothing and does not sweep",
         {noteOf("r1"), advanceBy(31'000), unmatched(""), pendingIs(1), unmatched("r1"), pendingIs(0)}},
        {"an empty id is never stored", {noteOf(""), pendingIs(0), unmatched("")}},
        {"a change of the system time does not expire a request",
         {noteOf("r1"), jumpWallBy(3'600'000), matched("r1")}},
        {"turning the system time back does not keep a request",
         {noteOf("r1"), jumpWallBy(-3'600'000), advanceBy(31'000), unmatched("r1")}},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        FakeClock clock;
        FilelistRequestManager manager;
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step &s = script.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            switch (s.op) {
            case Step::note:
                // The scripts look only at id, generation and age, so kind and page are the same
                // for each note.
                manager.note(std::nullopt, FilelistRequestKind::hour, -16, s.id);
                break;
            case Step::advance:
                clock.advance(s.ms);
                break;
            case Step::jumpWall:
                // Shifts the system time alone. The scripts with this step expect the age of a
                // request not to follow it.
                clock.setWallMs(clock.wallMs() + s.ms);
                break;
            case Step::bump:
                manager.bumpGeneration();
                break;
            case Step::match: {
                const std::optional<FilelistRequestContext> ctx = manager.match(s.id);
                // Fatal, because later steps build on the state this match leaves behind. It ends
                // the whole test, so the remaining scripts do not run either.
                ASSERT_EQ(ctx.has_value(), s.found);
                if (ctx) {
                    EXPECT_EQ(ctx->req(), s.id);
                    EXPECT_EQ(ctx->gen(), s.expectedGen);
                }
                break;
            }
            case Step::pending:
                // Counting does not sweep: a request that is 31 s old is still included until the
                // next note or match.
                EXPECT_EQ(manager.pendingCount(), s.count);
                break;
            }
        }
    }
}

TEST(FilelistRequestManager, NoteRecordsTheRequestAndTheCurrentOpening) {
    FakeClock clock;
    FilelistRequestManager manager;
    EXPECT_EQ(manager.generation(), 0);
    EXPECT_EQ(manager.bumpGeneration(), 1);
    EXPECT_EQ(manager.bumpGeneration(), 2);
    EXPECT_EQ(manager.generation(), 2);

    // Equal to the context's creation time below only because the fake clock stands still between
    // the two reads.
    const QDateTime notedAt = AppClock::localNow();
    const FilelistRequestContext ctx = manager.note(4, FilelistRequestKind::outline, -5, u"A12-7"_s);
    EXPECT_EQ(ctx.req(), u"A12-7"_s);
    EXPECT_EQ(ctx.kind(), FilelistRequestKind::outline);
    EXPECT_EQ(ctx.attr(), 4);
    EXPECT_EQ(ctx.page(), -5);
    EXPECT_EQ(ctx.gen(), 2);
    EXPECT_EQ(ctx.createdAt(), notedAt);

    clock.advance(5'000);
    const std::optional<FilelistRequestContext> back = manager.match(u"A12-7"_s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ctx);  // as noted, not as of the reply
}

TEST(FilelistRequestManager, NotingAnIdAgainKeepsOnlyTheLaterRequest) {
    FakeClock clock;
    FilelistRequestManager manager;
    manager.note(1, FilelistRequestKind::outline, -3, u"r"_s);
    clock.advance(1'000);
    // Everything but the id differs from the first call, and attr goes from 1 to none, so a merge
    // with the older request would show.
    const FilelistRequestContext later = manager.note(std::nullopt, FilelistRequestKind::fullPage, 3, u"r"_s);
    EXPECT_EQ(manager.pendingCount(), 1);
    const std::optional<FilelistRequestContext> ctx = manager.match(u"r"_s);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(*ctx, later);
    EXPECT_EQ(ctx->attr(), std::nullopt);
    EXPECT_EQ(ctx->page(), 3);
}

TEST(FilelistRequestManager, DebugTextNamesEveryField) {
    FakeClock clock;
    FilelistRequestManager manager;
    manager.bumpGeneration();
    // The manager was bumped once before these calls, so each text ends in gen=1. A missing attr
    // is written as null, not left out.
    const std::vector<std::pair<FilelistRequestContext, QString>> cases = {
        {manager.note(2, FilelistRequestKind::outline, -4, u"X-1"_s), u"req=X-1 kind=outline attr=2 page=-4 gen=1"_s},
        {manager.note(std::nullopt, FilelistRequestKind::outline, -2, u"X-2"_s),
         u"req=X-2 kind=outline attr=null page=-2 gen=1"_s},
        {manager.note(std::nullopt, FilelistRequestKind::hour, -529, u"X-3"_s),
         u"req=X-3 kind=hour attr=null page=-529 gen=1"_s},
        {manager.note(std::nullopt, FilelistRequestKind::fullPage, 0, u"X-4"_s),
         u"req=X-4 kind=fullPage attr=null page=0 gen=1"_s},
    };
    for (const auto &[ctx, text] : cases) EXPECT_EQ(ctx.toString(), text);
}

TEST(FilelistRequestManager, KindOfPageNumbers) {
    // Covers both sides of each border: -1 and -6 are full pages around the outline range, and -15
    // is the last one before the hour pages begin at -16. The final page works out to -16 - 5888 -
    // 3 = -5907, so hour pages extend far below -16.
    const std::vector<std::pair<qint64, FilelistRequestKind>> cases = {
        {0, FilelistRequestKind::fullPage},    {7, FilelistRequestKind::fullPage},
        {-1, FilelistRequestKind::fullPage},   {-2, FilelistRequestKind::outline},
        {-3, FilelistRequestKind::outline},    {-5, FilelistRequestKind::outline},
        {-6, FilelistRequestKind::fullPage},   {-15, FilelistRequestKind::fullPage},
        {-16, FilelistRequestKind::hour},      {-16 - 23 * 256 - 3, FilelistRequestKind::hour},
    };
    for (const auto &[page, kind] : cases)
        EXPECT_EQ(filelistRequestKindOfPage(page), kind) << page;
}

}  // namespace
