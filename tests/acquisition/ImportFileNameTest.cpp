#include "acquisition/ImportFileName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ScopedTimeZone.h"

using importfilename::ImportFile;

// Start times are local: these cases are taken in Berlin time.
TEST(ImportFileName, StartTimeOfAName) {
    const testsupport::ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* name;
        int64_t micros;
        bool failed;
    };
    const Case cases[] = {
        {"X_2024-03-01 12.00.05.123_Y.csv", 1709290805123000, false},
        // The digits after the last point count milliseconds.
        {"X_2024-03-01 12.00.05.5_Y.csv", 1709290805005000, false},
        // Summer time: 12:00 in Berlin is 10:00 UTC.
        {"X_2024-07-01 12.00.00.000_Y.csv", 1719828000000000, false},
        // Only the text between the first two underscores counts.
        {"free text_2024-03-01 11.59.59.000_more_parts.csv", 1709290799000000, false},
        {"X_2024-03-01 12.00.05.123.csv", -1, false},
        {"X_2024-03-01 12.00.05_Y.csv", -1, false},
        {"X_2024-13-01 12.00.05.123_Y.csv", -1, false},
        {"X__Y.csv", -1, false},
        {"no underscore.csv", -1, false},
        // A date that parses with milliseconds that do not: reading it failed.
        {"X_2024-03-01 12.00.05.abc_Y.csv", 0, true},
    };
    for (const auto& c : cases) {
        const importfilename::StartTime start = importfilename::startTimeOf(c.name);
        EXPECT_EQ(start.micros, c.micros) << c.name;
        EXPECT_EQ(!start.failure.empty(), c.failed) << c.name << ": " << start.failure;
    }
}

TEST(ImportFileName, OnlyCsvNamesAreImportFiles) {
    EXPECT_EQ(importfilename::importFileNames(
                  {"a_x.csv", "DATA.CSV", "notes.txt", ".csv", "csv", "x.csv.bak", "b.csv"}),
              (std::vector<std::string>{"a_x.csv", ".csv", "b.csv"}));
}

TEST(ImportFileName, ReplayOrderIsStartTimeThenName) {
    std::vector<ImportFile> files = {{20, "b"}, {10, "z"}, {20, "a"}, {-1, "none"}, {10, "y"}};
    importfilename::sortByStartTime(files);
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.name);
    EXPECT_EQ(names, (std::vector<std::string>{"none", "y", "z", "a", "b"}));
}
