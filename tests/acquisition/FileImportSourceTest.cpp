/*
 * Tests for the source that replays semicolon-separated recordings from an import folder, one
 * sample per read. Each test writes files into a fresh temporary folder, builds a source over it
 * and calls HWInit, which lists the folder, orders the recordings by the start time in their names
 * and fills the registry's description from the first usable header. Each later read turns the
 * next usable line into a sample, or delivers an end-of-file sample when a file runs out. Outcomes
 * are checked through the sample, the diagnosis status text and the service log.
 */
#include "acquisition/FileImportSource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "support/ScopedTimeZone.h"
#include "support/ServiceLogText.h"
#include "support/TempDir.h"

namespace {

using testsupport::ScopedTimeZone;

using testsupport::serviceLog;

using testsupport::occurrences;

// Channels Speed (INT), Temp (double) and State (string).
const char* const HEADER =
    "Date;1;2;3;\n"
    "Axis;-;-;-;\n"
    "Key;Speed;Temp;State;\n"
    "Unit;rpm;degC;-;\n"
    "Name;Spindle speed;Temperature;State;\n"
    "Type;INT;double;string;\n"
    "Description;-;-;-;\n"
    "Source;plc;pt100;plc;\n";

// The same channels with another unit for Temp.
const char* const OTHER_HEADER =
    "Date;1;2;3;\n"
    "Axis;-;-;-;\n"
    "Key;Speed;Temp;State;\n"
    "Unit;rpm;degF;-;\n"
    "Name;Spindle speed;Temperature;State;\n"
    "Type;INT;double;string;\n"
    "Description;-;-;-;\n"
    "Source;plc;pt100;plc;\n";

// 2024-03-01 12:00:05.123 in Berlin (winter time, UTC+1).
const std::string START_NAME = "rec_2024-03-01 12.00.05.123_a.csv";
// Microseconds since the epoch for the start in START_NAME; a line's time offset in seconds is
// added to it, so offset 1 gives START + 1000000.
constexpr int64_t START = 1709290805123000;

// A registry with one FILEIMPORT source and its description; the import folder is a fresh
// directory. All start times are taken in Berlin time.
class FileImportTest : public testing::Test {
  protected:
    // Registers source 0 as a FILEIMPORT source with an empty address and an empty description.
    // The description gets its channels only when HWInit reads a header, which is why
    // EmptyImportFolder still sees zero channels.
    void SetUp() override {
        registry.addSource("Lathe", "", "FILEIMPORT", 100, "", 0, false);
        registry.addSourceDataDescription(std::make_shared<GenericDataDescription>(0, &registry),
                                          0);
    }

    // Builds a new source over the fixture's folder each time. Every test calls HWInit on it
    // before the first read, because that call scans the folder and opens the first recording.
    std::unique_ptr<FileImportSource> makeSource() {
        return std::make_unique<FileImportSource>(
            0, registry.getPointerToSourceDataDescription(0),
            FileImportEnvironment{{&registry, &diagnosis, &shutdown}, folder.path()});
    }

    // Writes a recording and returns a source that has been initialised over the folder.
    std::unique_ptr<FileImportSource> replay(const std::string& name, const std::string& content) {
        // The file must exist before makeSource and HWInit run, or the scan would not find it.
        write(name, content);
        auto source = makeSource();
        source->HWInit();
        return source;
    }

    void write(const std::string& name, const std::string& content) {
        testsupport::writeFile(folder.path() + "/" + name, content);
    }

    // Every read fills the fixture's one sample. A channel that a line leaves out therefore keeps
    // the value from the previous read, which ChannelsWithoutFieldKeepTheirPreviousValues relies
    // on.
    int read(FileImportSource& source) { return source.read(sample, 0, nullptr, nullptr); }

    // The trailing comma ends the number in the status text, so a code is not found merely because
    // a longer code starts with the same digits.
    bool active(int code) {
        return diagnosis.status().find("\"code\" : " + std::to_string(code) + ",") !=
               std::string::npos;
    }

    // The registry's description for source 0, as HWInit filled it from the header it read.
    GenericDataDescription& description() { return *registry.getSourceDataDescription(0); }

    // Members are built in the order they are declared, so the time zone is set before any source
    // converts a start time and is put back only after everything else is gone.
    ScopedTimeZone berlin{"Europe/Berlin"};
    testsupport::TempDir folder{"vantrel-import"};
    // A fixed clock keeps the diagnosis entries independent of the wall time.
    RuntimeTests diagnosis{[] { return int64_t{1700000000000000}; }};
    ShutdownEngine shutdown;
    VantrelMetaInformation registry{&diagnosis};
    // Three values, one for each channel of HEADER; tests with other channel counts assign a new
    // sample before reading.
    DataSample sample{3};
};

}  // namespace

// Two results mean different things: -1 is a name without a start time, which raises nothing, and
// 0 is a failure, which the next test covers.
TEST_F(FileImportTest, StartTimeFromTheFileName) {
    struct Case {
        const char* name;
        int64_t expected;
    };
    // Worked case: ".5" counts as 5 milliseconds, not half a second, so the result is START −
    // 123000 + 5000 = 1709290805005000.
    const Case cases[] = {
        {"X_2024-03-01 12.00.05.123_Y.csv", START},
        // The digits after the last point count milliseconds.
        {"X_2024-03-01 12.00.05.5_Y.csv", 1709290805005000},
        // Summer time: 12:00 in Berlin is 10:00 UTC.
        {"X_2024-07-01 12.00.00.000_Y.csv", 1719828000000000},
        {"free text_2024-03-01 11.59.59.000_more_parts.csv", 1709290799000000},
        // No second underscore, no milliseconds, no valid month: no start time.
        {"X_2024-03-01 12.00.05.123.csv", -1},
        {"X_2024-03-01 12.00.05_Y.csv", -1},
        {"X_2024-13-01 12.00.05.123_Y.csv", -1},
        {"X_garbage_Y.csv", -1},
    };
    auto source = makeSource();
    for (const auto& c : cases) {
        EXPECT_EQ(source->convertToEpochMicroseconds(c.name), c.expected) << c.name;
    }
    // None of the -1 cases raises the invalid-start diagnosis; only milliseconds that are not
    // digits do.
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_PROCESS_START_INVALID));
}

TEST_F(FileImportTest, MillisecondsWithoutDigitsRaise704) {
    auto source = makeSource();
    // The date and time parse here, but the milliseconds do not, so the result is 0 instead of -1
    // and the diagnosis is raised.
    EXPECT_EQ(source->convertToEpochMicroseconds("X_2024-03-01 12.00.05.abc_Y.csv"), 0);
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_PROCESS_START_INVALID));
}

// Only names ending in lower-case ".csv" are kept, and they stay in their input order. ".csv" on
// its own qualifies; "csv" without the point does not.
TEST_F(FileImportTest, OnlyCsvNamesAreImportFiles) {
    EXPECT_EQ(FileImportSource::getCSVFileFromInput(
                  {"a_x.csv", "DATA.CSV", "notes.txt", ".csv", "csv", "x.csv.bak", "b.csv"}),
              (std::vector<std::string>{"a_x.csv", ".csv", "b.csv"}));
}

// Files a and c share a start time, so the name settles their order. The text file and the
// upper-case name are not recordings at all.
TEST_F(FileImportTest, FilesAreReplayedInTheOrderOfTheirStartTimes) {
    write("b_2024-03-01 12.00.05.123_x.csv", HEADER);
    write("a_2024-03-01 11.59.59.000_x.csv", HEADER);
    write("c_2024-03-01 11.59.59.000_x.csv", HEADER);
    write("notes.txt", "not a recording");
    write("DATA.CSV", HEADER);
    auto source = makeSource();
    source->HWInit();

    EXPECT_EQ(source->getSortedFileNames(),
              (std::vector<std::string>{"a_2024-03-01 11.59.59.000_x.csv",
                                        "c_2024-03-01 11.59.59.000_x.csv",
                                        "b_2024-03-01 12.00.05.123_x.csv"}));
    EXPECT_EQ(source->getCurrentFileName(), "a_2024-03-01 11.59.59.000_x.csv");
    // The earliest file, 11:59:59 in Berlin, is six seconds and 123 milliseconds before START.
    EXPECT_EQ(source->getCurrentProcessStart(), 1709290799000000);
    // The description comes from the first file in replay order.
    ASSERT_EQ(description().getNumberOfChannels(), 3);
    EXPECT_EQ(description().getChannelAt(1).getChannelKey(), "Temp");
    EXPECT_EQ(description().getChannelAt(1).getChannelUnit(), "degC");
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_NO_FILES));
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_HEADER_READ_FAILED));
}

TEST_F(FileImportTest, LineConversion) {
    using Value = std::variant<double, std::string>;
    struct Case {
        const char* line;
        int64_t absolute;
        double relative;
        std::vector<Value> values;
    };
    // The first field is the offset in seconds and takes a comma or a point. The relative time
    // stamp holds whole seconds: 1.5 gives 1.0, while the absolute stamp keeps the full 1500000
    // µs.
    const Case cases[] = {
        {"1,5;10;2,5;on", START + 1500000, 1.0, {10.0, 2.5, "on"}},
        {"0.25;7;-3.5;idle;\r", START + 250000, 0.0, {7.0, -3.5, "idle"}},
        // An int channel takes the leading integer; the text channel keeps its comma.
        {"2;3,9;1e3;a,b", START + 2000000, 2.0, {3.0, 1000.0, "a,b"}},
        // An empty text field gives an empty text.
        {"12.25;-4;0;;", START + 12250000, 12.0, {-4.0, 0.0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh source over a file that holds the header and the one line.
        auto source = replay(START_NAME, std::string(HEADER) + c.line + "\n");
        ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        EXPECT_EQ(sample.getUnixTimeStamp(), c.absolute);
        EXPECT_DOUBLE_EQ(sample.timeStamp(), c.relative);
        for (int i = 0; i < 3; ++i) {
            if (const auto* number = std::get_if<double>(&c.values[static_cast<size_t>(i)])) {
                EXPECT_EQ(sample.getSensorTypeData(i), DataSample::TYPE_NUMBER) << i;
                EXPECT_DOUBLE_EQ(sample.getDoubleValue(i), *number) << i;
            } else {
                EXPECT_EQ(sample.getSensorTypeData(i), DataSample::TYPE_STRING) << i;
                EXPECT_EQ(sample.getStringValue(i), std::get<std::string>(c.values[size_t(i)]));
            }
        }
        EXPECT_FALSE(active(diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED));
    }
}

// Failing cases: a field too many, letters in an int channel, an empty number field, and a double
// or an int out of range.
TEST_F(FileImportTest, LinesThatDoNotConvertDeliverTheFailureValue) {
    struct Case {
        const char* line;
        int code;
    };
    const Case cases[] = {
        {"1;2;3;4;5", diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED},  // more fields than channels
        {"1;abc;2;x", diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED},
        {"1;2;;x", diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED},
        {"1;2;1e999;x", diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED},
        {"1;99999999999999999999;2;x", diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Clearing the messages first means active() reports only what this case raised.
        diagnosis.clearAllSelfDiagnosisMessages();
        // Filling the sample with 5.0 first proves that the failure value was written by this read
        // and is not left over from an earlier one.
        sample.fill(5.0);
        auto source = replay(START_NAME, std::string(HEADER) + c.line + "\n");
        EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        EXPECT_TRUE(active(c.code));
        // The failure value goes into every channel as a number, the text channel included.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sample.getSensorTypeData(i), DataSample::TYPE_NUMBER);
            EXPECT_EQ(sample.getDoubleValue(i), FileImportSource::CONVERSION_FAILED_VALUE);
        }
    }
}

// Lines without a sample are passed over within the same read: the next line with a valid time
// is delivered, with the next read count. Blank lines say nothing; a time that does not
// convert raises 705; an over-long line raises 703 and names its file and line in the log.
TEST_F(FileImportTest, LinesWithoutASampleAreSkipped) {
    // The long line is the fifteenth of the file: eight header lines, then "0;1;1.5;a", the empty
    // line, the blank line, the lines beginning "soon", ";" and "1e300", and then the long line
    // itself.
    const std::string longLine = "5;" + std::string(FileImportSource::MAX_LINE_BYTES, '1') + "\n";
    auto source =
        replay(START_NAME, std::string(HEADER) + "0;1;1.5;a\n" + "\n" + " \t\n" + "soon;9;9;bad\n" +
                               ";9;9;bad\n" + "1e300;9;9;bad\n" + longLine + "2;2;2.5;b\n");
    const size_t logStart = serviceLog().size();
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    // Skipped lines use no read count: the second delivered sample carries count 2.
    EXPECT_EQ(sample.getDataSampleReadCount(), 1);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDataSampleReadCount(), 2);
    EXPECT_EQ(sample.getUnixTimeStamp(), START + 2000000);
    EXPECT_DOUBLE_EQ(sample.getDoubleValue(0), 2.0);
    EXPECT_EQ(sample.getStringValue(2), "b");
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_TIME_OFFSET_INVALID));
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED));
    EXPECT_NE(serviceLog().find("line 15 of file " + folder.path() + "/" + START_NAME +
                                    " is longer than 1048576 bytes; the line is skipped",
                                logStart),
              std::string::npos);
    // Once the last line has been delivered, the next read gives the end-of-file sample.
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDoubleValue(0), FileImportSource::EOF_INT_VALUE);
}

// A line of exactly the longest length is read; text that is not UTF-8 is Windows-1252.
TEST_F(FileImportTest, LongestLineAndWindowsText) {
    // The text fills State, so the line comes near MAX_LINE_BYTES without going over it, and the
    // text channel gets all of it.
    const std::string text(FileImportSource::MAX_LINE_BYTES - 8, 'x');
    // The unit is given a single byte that is not valid UTF-8, so the header goes through the same
    // conversion to UTF-8 as the lines do.
    const std::string header = std::string(HEADER).replace(std::string(HEADER).find("degC"), 4,
                                                           "\xB0"
                                                           "C");
    auto source =
        replay(START_NAME, header + "0;1;2;" + text + "\n" + "1;1;2;\xD6l\n" + "2;1;2;\xC3\xB6l\n");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getStringValue(2), text);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    // The single non-UTF-8 byte comes back as a two-byte UTF-8 sequence.
    EXPECT_EQ(sample.getStringValue(2), "\xC3\x96l");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getStringValue(2), "\xC3\xB6l");  // valid UTF-8 stays
    EXPECT_EQ(description().getChannelAt(1).getChannelUnit(),
              "\xC2\xB0"
              "C");
}

TEST_F(FileImportTest, ChannelsWithoutFieldKeepTheirPreviousValues) {
    // The second line, "1;5", has only a time and Speed, so Temp and State keep 2.5 and "on" from
    // the first line.
    auto source = replay(START_NAME, std::string(HEADER) + "0;1;2.5;on\n1;5\n");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_DOUBLE_EQ(sample.getDoubleValue(0), 5.0);
    EXPECT_DOUBLE_EQ(sample.getDoubleValue(1), 2.5);
    EXPECT_EQ(sample.getStringValue(2), "on");
    EXPECT_EQ(sample.getUnixTimeStamp(), START + 1000000);
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED));
}

TEST_F(FileImportTest, EndOfFileSampleMarksEveryChannelByItsType) {
    const std::string header =
        "Date;1;2;3;4;\n"
        "Axis;-;-;-;-;\n"
        "Key;a;b;c;d;\n"
        "Unit;-;-;-;-;\n"
        "Name;a;b;c;d;\n"
        "Type;int;double;Double;text;\n"
        "Description;-;-;-;-;\n"
        "Source;-;-;-;-;\n";
    // The header defines four channels, so the sample is replaced to match.
    sample = DataSample(4);
    // "3,5" is the offset; the relative stamp of 3.0 checked below stays from this line.
    auto source = replay(START_NAME, header + "3,5;1;2;3;x\n");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);

    // The end-of-file sample carries the time at which it was made, so it must fall between these
    // two clock readings.
    const int64_t before = FileImportSource::getCurrentTimeInUTC();
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    const int64_t after = FileImportSource::getCurrentTimeInUTC();

    EXPECT_GE(sample.getUnixTimeStamp(), before);
    EXPECT_LE(sample.getUnixTimeStamp(), after);
    EXPECT_DOUBLE_EQ(sample.timeStamp(), 3.0);  // left from the last line
    // Per channel type: "int" gives -9999.0, "double" gives -9999.99, and any other type gives the
    // text "-9999".
    EXPECT_EQ(sample.getDoubleValue(0), -9999.0);
    EXPECT_EQ(sample.getDoubleValue(1), -9999.99);
    // Types are compared exactly here: "Double" is not a number type.
    EXPECT_EQ(sample.getSensorTypeData(2), DataSample::TYPE_STRING);
    EXPECT_EQ(sample.getStringValue(2), "-9999");
    EXPECT_EQ(sample.getStringValue(3), "-9999");
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_EOF_WRITE_FAILED));
}

// The second file carries OTHER_HEADER (degF instead of degC), so it does not match the
// description taken from the first file.
TEST_F(FileImportTest, ReplayGoesThroughAllFilesAndSkipsAChangedHeader) {
    write("rec_2024-03-01 12.00.00.000_1.csv", std::string(HEADER) + "0;1;1.5;a\n0,5;2;2.5;b\n");
    write("rec_2024-03-01 12.00.10.000_2.csv", std::string(OTHER_HEADER) + "0;777;777;c\n");
    write("rec_2024-03-01 12.00.20.000_3.csv", std::string(HEADER) + "1;3;3.5;d\n");
    auto source = makeSource();
    source->HWInit();
    const size_t logStart = serviceLog().size();

    // The first file starts at 12:00:00 in Berlin; its lines lie 0 and 0.5 seconds after that.
    const int64_t first = 1709290800000000;  // 12:00:00 in Berlin
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getUnixTimeStamp(), first);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getUnixTimeStamp(), first + 500000);
    EXPECT_EQ(sample.getStringValue(2), "b");

    // End of the first file; the second is opened, found different and skipped.
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDoubleValue(0), FileImportSource::EOF_INT_VALUE);
    // The header is checked when the next file is opened, right after the previous file's
    // end-of-file sample.
    EXPECT_EQ(source->getCurrentFileName(), "rec_2024-03-01 12.00.10.000_2.csv");
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_HEADER_CHANGED));
    EXPECT_NE(diagnosis.status().find("Skipping the file rec_2024-03-01 12.00.10.000_2.csv"),
              std::string::npos);

    // The skipped file gives its end-of-file sample only.
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDoubleValue(0), FileImportSource::EOF_INT_VALUE);
    EXPECT_EQ(source->getCurrentFileName(), "rec_2024-03-01 12.00.20.000_3.csv");

    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    // The third file starts at 12:00:20 and its one line sits 1 second after that, so the stamp is
    // first + 21 s.
    EXPECT_EQ(sample.getUnixTimeStamp(), first + 21000000);
    EXPECT_EQ(sample.getStringValue(2), "d");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDoubleValue(0), FileImportSource::EOF_INT_VALUE);
    // After the last file the index points one past it: three files give 3.
    EXPECT_EQ(source->getCurrentFileIndex(), 3);
    EXPECT_FALSE(registry.isSourceFinished(0));

    // All done: reads wait for the shutdown, which is already there, and deliver nothing; the
    // registry learns that the source has delivered all it has.
    shutdown.triggerShutdown();
    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NO_NEW_DATA);
    EXPECT_TRUE(registry.isSourceFinished(0));
    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NO_NEW_DATA);
    // The message appears once, although two reads find nothing left.
    EXPECT_EQ(occurrences(serviceLog().substr(logStart), "All files are processed"), 1u);

    // The description stays that of the first file.
    EXPECT_EQ(description().getChannelAt(1).getChannelUnit(), "degC");
    // Eight reads in all carry count 8: two lines, three end-of-file samples, the third file's
    // line and the two empty reads.
    EXPECT_EQ(sample.getDataSampleReadCount(), 8);
    EXPECT_NE(source->status().find("\"Sample Number(1-10000)\": \"8\""), std::string::npos);

    // A source that starts again replays its folder again.
    source->HWInit();
    EXPECT_FALSE(registry.isSourceFinished(0));
}

TEST_F(FileImportTest, LastLineWithoutLineBreakIsConverted) {
    auto source = replay(START_NAME, std::string(HEADER) + "0;1;1.5;a\n1;2;2.5;b");
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getStringValue(2), "b");
    EXPECT_EQ(sample.getUnixTimeStamp(), START + 1000000);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_EQ(sample.getDoubleValue(0), FileImportSource::EOF_INT_VALUE);
    EXPECT_EQ(source->getCurrentFileIndex(), 1);
}

TEST_F(FileImportTest, ImportFolderOfTheAddress) {
    // An empty address gives the base import folder. An absolute path gains a trailing slash, and
    // a relative one is placed under the helper base directory.
    EXPECT_EQ(FileImportSource::importFolderFor(""),
              FileAndDirectoryNameFactory::baseDirectoryForFileImport());
    EXPECT_EQ(FileImportSource::importFolderFor("/data/recordings"), "/data/recordings/");
    EXPECT_EQ(FileImportSource::importFolderFor("Press/"),
              FileAndDirectoryNameFactory::baseDirectoryForHelper() + "Press/");
}

// With no ".csv" file, HWInit raises the no-files diagnosis and leaves the description empty.
TEST_F(FileImportTest, EmptyImportFolder) {
    write("notes.txt", "no recordings here");
    auto source = makeSource();
    source->HWInit();
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_NO_FILES));
    EXPECT_EQ(description().getNumberOfChannels(), 0);
    shutdown.triggerShutdown();
    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NO_NEW_DATA);
}

// Files before the first readable header and names without a start time are left out: the
// description and the start time come from the first real recording.
TEST_F(FileImportTest, UnusableFilesAreLeftOut) {
    struct Case {
        const char* name;
        std::string content;
        int code;
    };
    // The bad file carries no start time or an earlier one than START_NAME, so it is reached
    // before the real recording or is dropped from the order. Two of the bad headers stop after
    // three lines; in the last of these the key line is longer than MAX_LINE_BYTES.
    const Case cases[] = {
        {"summary.csv", std::string(OTHER_HEADER) + "0;9;9;x\n",
         diagnosis::FILE_IMPORT_PROCESS_START_INVALID},
        {"A_2024-03-01 11.00.00.000_x.csv", "", diagnosis::FILE_IMPORT_HEADER_READ_FAILED},
        {"B_2024-03-01 11.30.00.000_x.csv", "Date;1;\nAxis;-;\nKey;a;\n",
         diagnosis::FILE_IMPORT_HEADER_READ_FAILED},
        {"C_2024-03-01 11.40.00.000_x.csv",
         "Date;1;\nAxis;-;\nKey;" + std::string(FileImportSource::MAX_LINE_BYTES, 'k') + "\n",
         diagnosis::FILE_IMPORT_HEADER_READ_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnosis.clearAllSelfDiagnosisMessages();
        write(c.name, c.content);
        write(START_NAME, std::string(HEADER) + "1;7;1.5;a\n");
        const size_t logStart = serviceLog().size();
        auto source = makeSource();
        source->HWInit();
        EXPECT_TRUE(active(c.code));
        // The log names the left-out file by its full path.
        EXPECT_NE(serviceLog().find(folder.path() + "/" + c.name, logStart), std::string::npos);
        EXPECT_EQ(source->getCurrentFileName(), START_NAME);
        EXPECT_EQ(description().getChannelAt(1).getChannelUnit(), "degC");
        ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        EXPECT_EQ(sample.getUnixTimeStamp(), START + 1000000);
        EXPECT_DOUBLE_EQ(sample.getDoubleValue(0), 7.0);
        // Removing the bad file leaves the next case a folder with only START_NAME and its own bad
        // file.
        std::remove((folder.path() + "/" + c.name).c_str());
    }
}

TEST_F(FileImportTest, VanishedFileIsReportedAsNotOpened) {
    write("rec_2024-03-01 12.00.00.000_1.csv", std::string(HEADER) + "0;1;1.5;a\n");
    write("rec_2024-03-01 12.00.10.000_2.csv", std::string(HEADER) + "0;2;2.5;b\n");
    auto source = makeSource();
    source->HWInit();
    // The file was listed by HWInit and disappears before it is opened, so the failure shows up
    // only when the source switches to it.
    std::remove((folder.path() + "/rec_2024-03-01 12.00.10.000_2.csv").c_str());
    const size_t logStart = serviceLog().size();
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);  // end of the first file
    // A file that cannot be opened is reported as unreadable, not as a header change.
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_FILE_UNREADABLE));
    EXPECT_FALSE(active(diagnosis::FILE_IMPORT_HEADER_CHANGED));
    EXPECT_NE(serviceLog().find("rec_2024-03-01 12.00.10.000_2.csv could not be opened: No such "
                                "file or directory",
                                logStart),
              std::string::npos);
    // A file that could not be opened still gives an end-of-file sample, after which the index
    // moves on.
    ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);  // its end-of-file sample
    EXPECT_EQ(source->getCurrentFileIndex(), 2);
}

TEST_F(FileImportTest, UnreadableFolderIsAnError) {
    // The folder does not exist; the log shows its path with a trailing slash added.
    auto source = std::make_unique<FileImportSource>(
        0, registry.getPointerToSourceDataDescription(0),
        FileImportEnvironment{{&registry, &diagnosis, &shutdown}, folder.path() + "/missing"});
    const size_t logStart = serviceLog().size();
    source->HWInit();
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_NO_FILES));
    EXPECT_NE(serviceLog().find("[error] FileImportSource : the import folder " + folder.path() +
                                    "/missing/ cannot be read: No such file or directory",
                                logStart),
              std::string::npos);
}

TEST_F(FileImportTest, SampleSmallerThanTheDescriptionIsNotOverrun) {
    // Two values for three channels: both the line conversion and the end-of-file sample report a
    // failure instead of writing past the end of the sample.
    sample = DataSample(2);
    auto source = replay(START_NAME, std::string(HEADER) + "0;1;1.5;a\n");
    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED));
    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_TRUE(active(diagnosis::FILE_IMPORT_EOF_WRITE_FAILED));
}

TEST_F(FileImportTest, DemoRecordingsReplayAsOneContinuousRun) {
    auto source = std::make_unique<FileImportSource>(
        0, registry.getPointerToSourceDataDescription(0),
        FileImportEnvironment{{&registry, &diagnosis, &shutdown},
                              VANTREL_SOURCE_DIR "/helper/FileImport"});
    // The demo recordings in the source tree hold three files with four channels.
    source->HWInit();
    ASSERT_EQ(source->getSortedFileNames().size(), 3u);
    ASSERT_EQ(description().getNumberOfChannels(), 4);
    sample = DataSample(4);

    int lines = 0;
    int endsOfFile = 0;
    int64_t previous = 0;
    // Index 3 means all three files are done, which leaves out the read that waits for the
    // shutdown.
    while (source->getCurrentFileIndex() < 3) {
        ASSERT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        // End-of-file samples are recognised by their text channel and are counted apart from the
        // lines.
        if (sample.getStringValue(3) == FileImportSource::EOF_TEXT_VALUE) {
            ++endsOfFile;
            continue;
        }
        ++lines;
        // Stamps must rise strictly across file boundaries as well, so the three files join into
        // one run.
        ASSERT_GT(sample.getUnixTimeStamp(), previous) << "line " << lines;
        previous = sample.getUnixTimeStamp();
    }
    EXPECT_EQ(lines, 3000);
    EXPECT_EQ(endsOfFile, 3);
    // Not a single diagnosis code may be raised anywhere in the demo replay.
    EXPECT_EQ(diagnosis.status().find("\"code\""), std::string::npos) << diagnosis.status();
}
