#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/DataSource.h"

class RuntimeTests;
class ShutdownEngine;
class VantrelMetaInformation;

// The services a file import source works with; tests give their own.
struct FileImportEnvironment {
    RuntimeTests* diagnosis = nullptr;           // null: the process-wide registry
    ShutdownEngine* shutdown = nullptr;          // null: the process-wide engine
    VantrelMetaInformation* registry = nullptr;  // null: the process-wide registry
    std::string importFolder;                    // empty: the helper's FileImport folder
};

// Replays the recorded measurement files of the import folder as if they were a live source.
//
// An import file is a regular file whose name ends in ".csv" and carries its start time, in
// local time, between the first two underscores: "Press_2024-03-01 12.00.05.123_run.csv". The
// files are replayed in the order of those start times. A file holds the eight-line header
// block of a description, then one line per sample: "<seconds after start>;<channel 0>;...",
// with a point or a comma as decimal separator.
//
// The first file's header becomes the source's description; a later file whose header differs
// is skipped. Every read converts one line; the end of a file gives one end-of-file sample
// (-9999 in every channel). After the last file every read idles for a second.
class FileImportSource : public DataSource {
  public:
    // Marker values of the end-of-file sample.
    static constexpr double EOF_INT_VALUE = -9999;
    static constexpr double EOF_FLOAT_VALUE = -9999.99;
    static constexpr const char* EOF_TEXT_VALUE = "-9999";
    // What every channel holds after a line that could not be converted.
    static constexpr double CONVERSION_FAILED_VALUE = 1e-22;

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

    bool allFilesDone() const;
    void connectToFile();
    int getHeader();
    void connectFirstFile();
    void connectNextFile();
    bool checkHeaderChange();
    void closeFile();
    void fillSample(const std::string& inpRow, DataSample& sample);
    void writeEofSamples(DataSample& sample);
    int64_t addProcessStart(std::string timeInSeconds);
    void logInfo(const std::string& message);

    const int m_sourceIndex;
    RegistryCell<GenericDataDescription>* const m_ptrToPtrDataDescription;
    RuntimeTests* const m_diagnosis;
    ShutdownEngine* const m_shutdown;
    VantrelMetaInformation* const m_registry;
    std::string m_targetFolder;
    const int m_noOfChannels = 0;
    std::ifstream inFile;
    std::vector<std::string> m_sortedFileName;
    int m_currentFileIndex = 0;
    int64_t m_currentProcessStart = 0;
};
