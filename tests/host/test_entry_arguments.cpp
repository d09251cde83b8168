#include "entry_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using hostentry::AppEntryArguments;

// Off Windows the app library's arguments are main's argv after the
// program's path, each one text as given (the Windows form, which reads the
// command line again, runs under scripts/win32-wine-test).
TEST(EntryArguments, AreArgvWithoutTheProgramsPath) {
    struct Row {
        const char *name;
        std::vector<const char *> argv;  // argv[argc] is the null that ends it
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"a b", {"/opt/veyra/ravo_app", "a", "b", nullptr}, {"a", "b"}},
        {"only the program", {"/opt/veyra/ravo_app", nullptr}, {}},
        {"no program name (argc 0)", {nullptr}, {}},
        {"one with a space, and an empty one kept", {"ravo_app", "视频 片段", "", "--x=1 2", nullptr}, {"视频 片段", "", "--x=1 2"}},
        // Bytes that are not UTF-8 pass unchanged: the conversion to the
        // entry's texts is the caller's.
        {"bytes as given", {"ravo_app", "\xff\xfe", nullptr}, {"\xff\xfe"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int argc = static_cast<int>(row.argv.size()) - 1;
        EXPECT_EQ(AppEntryArguments(argc, row.argv.data()), row.expected);
    }
}
