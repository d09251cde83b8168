#include "messaging/filelist_reply.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The page's entries as one compact JSON array, "none" or "rejected", so that
// a case's expectation is one line.
std::string describe(const FilelistPageRead &read) {
    if (read.rejection) {
        EXPECT_FALSE(read.files) << "a refused reply carries no entries";
        EXPECT_FALSE(read.rejection->isEmpty());
        return "rejected";
    }
    if (!read.files) return "none";
    OrderedJson list = OrderedJson::array();
    for (const OrderedJson &entry : *read.files) list.append(entry);
    return list.toJson().toStdString();
}

std::string describe(const FilelistOutlineRead &read) {
    if (read.rejection) {
        EXPECT_TRUE(read.rows.isEmpty()) << "a refused reply carries no rows";
        return "rejected";
    }
    OrderedJson list = OrderedJson::array();
    for (const TeslaOutlineRow &row : read.rows) list.append(row.toJson());
    return list.toJson().toStdString();
}

struct Case {
    const char *reply;
    const char *expected;
};

TEST(FilelistOutlineTest, RowsByTheRowRules) {
    const std::vector<Case> cases = {
        {R"({"hh":[["2024-03-05_07",12]]})", R"([["2024-03-05_07",12,0,null]])"},
        {R"({"hh":[["a",3,2,7],["b",null,null,null],["c",1.9,4.2,-1.5]]})",
         R"([["a",3,2,7],["b",0,0,null],["c",1,4,-1]])"},
        // Rows of the wrong shape are skipped one by one.
        {R"({"hh":[["a"],["",5],[null,5],"x",{"h":"a"},[],["b",1,0,2,"extra"]]})", R"([["b",1,0,2]])"},
        // A label is the value's text form.
        {R"({"hh":[[7,1],[true,2]]})", R"([["7",1,0,null],["true",2,0,null]])"},
        {R"({"hh":{}})", "[]"},
        {R"({"hh":null})", "[]"},
        {R"({"msg_type":"filelist_outline"})", "[]"},
        {"[]", "[]"},
        // A number field of another kind refuses the whole reply.
        {R"({"hh":[["a",1],["b","12"]]})", "rejected"},
        {R"({"hh":[["a",1,"2"]]})", "rejected"},
        {R"({"hh":[["a",1,2,[3]]]})", "rejected"},
        {R"({"hh":[["a",1e300]]})", "rejected"},
        {R"({"hh":[["a",1,2,-1e19]]})", "rejected"},
        // ... but only in a row that is read at all.
        {R"({"hh":[["","x"],["a","x"]]})", "rejected"},
        {R"({"hh":[["","x"],["a",1]]})", R"([["a",1,0,null]])"},
    };
    for (const Case &c : cases) EXPECT_EQ(describe(readFilelistOutline(json(c.reply))), c.expected) << c.reply;
}

TEST(FilelistOutlineTest, RowsRoundTripThroughTheStoredForm) {
    const std::vector<TeslaOutlineRow> rows = {
        {u"2024-03-05_07"_s, 12, 0, std::nullopt},
        {u"\u6642 07"_s, 3, 6, 4},
        {u"x"_s, 0, 1, -2},
    };
    for (const TeslaOutlineRow &row : rows) {
        const std::optional<OrderedJson> stored = OrderedJson::parse(row.toJson().toJson());
        ASSERT_TRUE(stored);
        EXPECT_EQ(TeslaOutlineRow::fromJson(*stored), row) << row.label.toStdString();
    }
    for (const char *text : {"[\"a\"]", "[\"\",1]", "[\"a\",\"1\"]", "{}", "null", "[\"a\",1,2,1e300]"})
        EXPECT_EQ(TeslaOutlineRow::fromJson(json(text)), std::nullopt) << text;
    EXPECT_EQ((TeslaOutlineRow{u"a"_s, 1, 0, std::nullopt}).effectiveKinds(), 1);
    EXPECT_EQ((TeslaOutlineRow{u"a"_s, 1, 6, std::nullopt}).effectiveKinds(), 6);
}

TEST(FilelistPageTest, EntriesInEachForm) {
    const std::vector<Case> cases = {
        // The "files" form: objects as the device wrote them; nothing else is read.
        {R"({"files":[{"path":"/a.mp4","size":1,"x":[1]},3,"b",null,[],{}],"hh":[{"h":"h","g":[[1,[1]]]}]})",
         R"([{"path":"/a.mp4","size":1,"x":[1]},{}])"},
        {R"({"files":[],"hh":[{"h":"2024-03-05_07","g":[[0,["bad"]]]}],"g":[]})", "[]"},
        // Compact hour form, long names: d + h + -mm-ss-camera.mp4, sizes in MiB.
        {R"({"d":"/tf/TeslaCam/","hh":[{"h":"2024-03-05_07","g":[[2096,[3,2]]]}]})",
         R"([{"path":"/tf/TeslaCam/2024-03-05_07-34-56-front.mp4","size":3145728},)"
         R"({"path":"/tf/TeslaCam/2024-03-05_07-34-56-back.mp4","size":2097152}])"},
        // With a file-name prefix: camera letters, but index 3 has none.
        {R"({"hh":[{"h":"2024-03-05_07","p":"LI","g":[[5,[1,1,1,1,1,1]]]}]})",
         R"([{"path":"LI_20240305_070005_F.mp4","size":1048576},{"path":"LI_20240305_070005_B.mp4","size":1048576},)"
         R"({"path":"LI_20240305_070005_S.mp4","size":1048576},)"
         R"({"path":"2024-03-05_07-00-05-right_pillar.mp4","size":1048576},)"
         R"({"path":"LI_20240305_070005_L.mp4","size":1048576},{"path":"LI_20240305_070005_R.mp4","size":1048576}])"},
        // A prefix but an hour text too short for a date: long names.
        {R"({"hh":[{"h":"07","p":"LI","g":[[61,[1]]]}]})", R"([{"path":"07-01-01-front.mp4","size":1048576}])"},
        // Eight sizes use the first six; sizes of 0 or below make no entry; 3600 s is minute 60.
        {R"({"hh":[{"h":"H","g":[[3600,[0,-1,null,0,0,2,9,9]]]}]})",
         R"([{"path":"H-60-00-right_repeater.mp4","size":2097152}])"},
        {R"({"hh":[{"h":"H","g":[[59.9,[1.7]]]}]})", R"([{"path":"H-00-59-front.mp4","size":1048576}])"},
        // Clips and hours of the wrong shape are skipped.
        {R"({"hh":[{"g":[[1,[1]]]},{"h":"","g":[[1,[1]]]},{"h":"H","g":{}},{"h":"H"},["H"],)"
         R"({"h":"H","g":[[1],[-1,[1]],[null,[1]],[2,3],[3,{}],"x"]}]})",
         "[]"},
        // Loose entries after the hours, in bytes; "d" prefixes them too.
        {R"({"d":"/u/","hh":[{"h":"H","g":[[0,[1]]]}],"o":[["a.bin",5],["b.bin"],[],["",3],[null,3],"c",["d.bin",null]]})",
         R"([{"path":"/u/H-00-00-front.mp4","size":1048576},{"path":"/u/a.bin","size":5},)"
         R"({"path":"/u/b.bin","size":0},{"path":"/u/d.bin","size":0}])"},
        {R"({"hh":[]})", "[]"},
        {R"({"hh":[],"d":null,"o":[[12,1]]})", R"([{"path":"12","size":1}])"},
        // The largest size in MiB whose byte count fits, and the first that does not.
        {R"({"hh":[{"h":"H","g":[[0,[8796093022207]]]}]})",
         R"([{"path":"H-00-00-front.mp4","size":9223372036853727232}])"},
        {R"({"hh":[{"h":"H","g":[[0,[8796093022208]]]}]})", "rejected"},
        {R"({"hh":[{"h":"H","g":[[0,[1e300]]]}]})", "rejected"},
        {R"({"hh":[{"h":"H","g":[[0,["3"]]]}]})", "rejected"},
        {R"({"hh":[{"h":"H","g":[["0",[3]]]}]})", "rejected"},
        {R"({"hh":[{"h":"H","g":[[1e300,[3]]]}]})", "rejected"},
        {R"({"hh":[],"o":[["a","5"]]})", "rejected"},
        // Sizes beyond the sixth camera are not read at all.
        {R"({"hh":[{"h":"H","g":[[0,[0,0,0,0,0,0,"x"]]]}]})", "[]"},
        // Grouped form: d + group title + "-" + name, then the loose entries.
        {R"({"d":"/tf/","g":[{"t":"A","c":[["x.mp4",10]]}],"o":[["y.mp4"]]})",
         R"([{"path":"/tf/A-x.mp4","size":10},{"path":"/tf/y.mp4","size":0}])"},
        {R"({"g":[{"c":[["x",1]]},{"t":"","c":[["y",2]]},{"t":null,"c":[["z",3]]},{"t":5,"c":[["w",4.5]]}]})",
         R"([{"path":"x","size":1},{"path":"y","size":2},{"path":"z","size":3},{"path":"5-w","size":4}])"},
        {R"({"g":[{"t":"A"},{"t":"B","c":{}},"C",[["x",1]],{"t":"D","c":[[],["",1],"x",["ok"]]}]})",
         R"([{"path":"D-ok","size":0}])"},
        {R"({"o":[["only",7]]})", R"([{"path":"only","size":7}])"},
        {R"({"g":[{"t":"A","c":[["x","10"]]}]})", "rejected"},
        {R"({"g":[],"o":[["x",[1]]]})", "rejected"},
        {R"({"g":[{"t":"A","c":[["","bad"]]}]})", "[]"},
        // An empty grouped listing is a page without entries; no entry keys at all is no page.
        {R"({"g":[]})", "[]"},
        {R"({"g":null})", "[]"},
        {R"({"o":[]})", "none"},
        {R"({"o":[[""]]})", "none"},
        {R"({"msg_type":"filelist_page","page":0})", "none"},
        {R"({"files":{},"hh":{}})", "none"},
        {"[]", "none"},
        {"\"files\"", "none"},
    };
    for (const Case &c : cases) EXPECT_EQ(describe(readFilelistPage(json(c.reply))), c.expected) << c.reply;
}

TEST(FilelistPageTest, CompactEntriesHaveExactlyPathAndSize) {
    const FilelistPageRead read =
        readFilelistPage(json(R"({"d":"/tf/","hh":[{"h":"H","g":[[0,[1]]]}],"o":[["a",1]]})"));
    ASSERT_TRUE(read.files);
    ASSERT_EQ(read.files->size(), 2);
    for (const OrderedJson &entry : *read.files) {
        EXPECT_EQ(entry.keys(), (QStringList{u"path"_s, u"size"_s}));
        EXPECT_TRUE(entry[u"path"_s].isString());
        EXPECT_TRUE(entry[u"size"_s].isInteger());
    }
}

}  // namespace
