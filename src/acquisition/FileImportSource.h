#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/BoundedLineReader.h"
#include "acquisition/DataSource.h"
#include "acquisition/ImportLine.h"
#include "model/Services.h"

class RuntimeTests;
class ShutdownEngine;
class VantrelMetaInformation;

// The services a file import source works with; tests give their own.
struct FileImportEnvironment {
    Services services;
    std::string importFolder;  // empty: the helper's FileImport folder
};

// Replays the recorded measurement files of the import folder as if they were a live source.
// The folder is the source's address (absolute, or relative to the helper directory), or the
// helper's FileImport folder when the address is empty.
//
// An import file is a regular file whose name ends in ".csv" and carries its start time, in
// local time, between the first two underscores: "Press_2024-03-01 12.00.05.123_run.csv". The
// files are replayed in the order of those start times; a name without a valid start time is
// left out. A file holds the eight-line header block of a description, then one line per
// sample: "<seconds after start>;<channel 0>;...", with a point or a comma as decimal separator.
// Text that is not UTF-8 is read as Windows-1252. A line is at most MAX_LINE_BYTES long; the
// rest of a longer line is skipped and the line delivers no sample.
//
// The first file with a readable header gives the source's description; files before it are
// left out, a later file whose header differs or cannot be read is skipped. Every read delivers
// the next line that has a valid time (blank lines deliver nothing); the end of a file gives
// one end-of-file sample (-9999 in every channel). After the last file every read idles for a
// second.
class FileImportSource : public DataSource {
  public:
    // Marker values of the end-of-file sample.
    static constexpr double EOF_INT_VALUE = importline::EOF_INT_VALUE;
    static constexpr double EOF_FLOAT_VALUE = importline::EOF_FLOAT_VALUE;
    static constexpr const char* EOF_TEXT_VALUE = importline::EOF_TEXT_VALUE;
    // What every channel holds after a line that could not be converted.
    static constexpr double CONVERSION_FAILED_VALUE = importline::CONVERSION_FAILED_VALUE;
    // Longest line read, header lines included; 1 MiB.
    static constexpr size_t MAX_LINE_BYTES = size_t{1} << 20;
    // Lines one read passes over at most while none of them delivers a sample.
    static constexpr int MAX_LINES_PER_READ = 1000;

    // The import folder for a FILEIMPORT source's address: empty gives the helper's FileImport
    // folder, a relative path lies below the helper directory. Ends in "/".
    static std::string importFolderFor(const std::string& address);

    explicit FileImportSource(DataSamplingThread* samplingThread);
    FileImportSource(int sourceIndex, RegistryCell<GenericDataDescription>* description,
                     FileImportEnvironment environment = {});
    ~FileImportSource() override;
    FileImportSource(const FileImportSource&) = delete;
    FileImportSource& operator=(const FileImportSource&) = delete;

    std::string name() override { return "FileImportSource::name"; }
    std::string status() override;

    // Lists and orders the import files, opens the first and reads its header.
    void HWInit() override;
    void initialize() override {}
    int read(DataSample&) override { return READ_RESULT_NO_NEW_DATA; }
    int read(char*) override { return READ_RESULT_NO_NEW_DATA; }
    // Replays one line. Index, buffer and description are not used: the source works on the
    // description cell it was given.
    int read(DataSample& sample, int sourceIndex, GenericRingBuffer* sourceBuffer,
             RegistryCell<GenericDataDescription>* dataDescriptor) override;
    int read(int, GenericRingBuffer*, GenericRingBuffer*,
             RegistryCell<GenericDataDescription>*) override {
        return READ_RESULT_NO_NEW_DATA;
    }
    void shutdown() override;
    int getModulesCount() override;
    int getTotalTerminalsCount() override { return m_noOfChannels; }

    // The names that follow the file-name rule, in the order given.
    static std::vector<std::string> getCSVFileFromInput(const std::vector<std::string>& names);
    // Ordered by the start time in the name; names with equal start times by name.
    std::vector<std::string> sortFilenamesByTimestamp(const std::vector<std::string>& names);
    // The start time written in the name, in microseconds since the epoch; -1 when the name
    // has no start time that parses, 0 when taking it threw.
    int64_t convertToEpochMicroseconds(const std::string& filename);

    const std::string& importFolder() const { return m_targetFolder; }
    int getCurrentFileIndex() const { return m_currentFileIndex; }
    void incrementFileIndex() { ++m_currentFileIndex; }
    // The file being replayed, "" when all are done.
    std::string getCurrentFileName() const;
    int64_t getCurrentProcessStart() const { return m_currentProcessStart; }
    const std::vector<std::string>& getSortedFileNames() const { return m_sortedFileName; }
    static int64_t getCurrentTimeInUTC();

  private:
    FileImportSource(DataSamplingThread* owner, int sourceIndex,
                     RegistryCell<GenericDataDescription>* description,
                     FileImportEnvironment environment);

    using LineResult = BoundedLineReader::Result;
    enum class FillResult { DELIVERED, NO_SAMPLE };

    bool allFilesDone() const;
    // The names of the folder that follow the file-name rule and carry a start time, in
    // replay order, with their start times; the others are reported and left out.
    void listImportFiles();
    bool connectToFile();
    // Reads the next line of the current file into m_line (without its line break, carriage
    // returns removed, in UTF-8).
    LineResult readLine();
    // Reads the eight header lines; false (with the reason) when the file ends before or a
    // line is too long.
    bool readHeaderText(std::string& text, std::string& reason);
    int getHeader();
    void connectFirstFile();
    void connectNextFile();
    bool checkHeaderChange();
    void closeFile();
    void warn(const std::string& message);
    FillResult fillSample(const std::string& inpRow, DataSample& sample);
    void writeEofSamples(DataSample& sample);

    const int m_sourceIndex;
    RegistryCell<GenericDataDescription>* const m_ptrToPtrDataDescription;
    RuntimeTests* const m_diagnosis;
    ShutdownEngine* const m_shutdown;
    VantrelMetaInformation* const m_registry;
    std::string m_targetFolder;
    const int m_noOfChannels = 0;
    std::ifstream inFile;
    std::vector<std::string> m_sortedFileName;
    std::vector<int64_t> m_fileStartTimes;  // parallel to m_sortedFileName
    int m_currentFileIndex = 0;
    BoundedLineReader m_lineReader{MAX_LINE_BYTES};  // counts the lines of the current file
    std::string m_line;
    int64_t m_currentProcessStart = 0;
};
