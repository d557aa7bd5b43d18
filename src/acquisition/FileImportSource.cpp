#include "acquisition/FileImportSource.h"
#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "acquisition/DataSamplingThread.h"
#include "acquisition/ImportFileName.h"
#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/GenericDataDescription.h"
#include "model/RegistryCell.h"
#include "model/VantrelMetaInformation.h"

namespace {

constexpr long IDLE_WAIT_MICROS = 1000000;

}  // namespace

FileImportSource::FileImportSource(DataSamplingThread* samplingThread)
    : FileImportSource(samplingThread, samplingThread->getIndex(),
                       samplingThread->services().registry->getPointerToSourceDataDescription(
                           samplingThread->getIndex()),
                       FileImportEnvironment{
                           samplingThread->services(),
                           importFolderFor(samplingThread->services().registry->getSourceAddress(
                               samplingThread->getIndex()))}) {}

FileImportSource::FileImportSource(int sourceIndex,
                                   RegistryCell<GenericDataDescription>* description,
                                   FileImportEnvironment environment)
    : FileImportSource(nullptr, sourceIndex, description, std::move(environment)) {}

FileImportSource::FileImportSource(DataSamplingThread* owner, int sourceIndex,
                                   RegistryCell<GenericDataDescription>* description,
                                   FileImportEnvironment environment)
    : DataSource(owner),
      m_sourceIndex(sourceIndex),
      m_ptrToPtrDataDescription(description),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_shutdown(environment.services.shutdownOrProcess()),
      m_registry(environment.services.registryOrProcess()),
      m_targetFolder(std::move(environment.importFolder)) {}

FileImportSource::~FileImportSource() { closeFile(); }

std::string FileImportSource::status() {
    boost::property_tree::ptree tree;
    tree.put("Source name", "File Import Source");
    tree.put("Sample Number(1-10000)", getReadCount());
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}

std::string FileImportSource::importFolderFor(const std::string& address) {
    std::string folder;
    if (address.empty()) {
        folder = FileAndDirectoryNameFactory::baseDirectoryForFileImport();
    } else if (address.front() == '/') {
        folder = address;
    } else {
        folder = FileAndDirectoryNameFactory::baseDirectoryForHelper() + address;
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

void FileImportSource::HWInit() {
    serviceLogger()->info("Getting settings for FileImportSource");
    if (m_targetFolder.empty()) {
        m_targetFolder = importFolderFor("");
    }
    if (m_targetFolder.back() != '/') {
        m_targetFolder += '/';
    }
    serviceLogger()->info("Reading from File from path {}", m_targetFolder);

    closeFile();
    m_currentFileIndex = 0;
    // A rebuilt source replays its folder again.
    m_registry->setSourceFinished(false, m_sourceIndex);
    listImportFiles();
    if (m_sortedFileName.empty()) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::FILE_IMPORT_NO_FILES,
                                                   diagnosis::text::FILE_IMPORT_NO_FILES,
                                                   RuntimeTests::CRITICAL);
        return;
    }
    connectFirstFile();
    m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_NO_FILES, false);
}

void FileImportSource::listImportFiles() {
    m_sortedFileName.clear();
    m_fileStartTimes.clear();
    std::error_code error;
    std::filesystem::directory_iterator listing(m_targetFolder, error);
    if (error) {
        serviceLogger()->error("FileImportSource : the import folder {} cannot be read: {}",
                               m_targetFolder, error.message());
        return;
    }
    std::vector<importfilename::ImportFile> files;
    std::vector<std::string> withoutStart;
    for (auto& name : getCSVFileFromInput(
             FileAndDirectoryNameFactory::getFilenamesInDirectory(m_targetFolder))) {
        const int64_t start = convertToEpochMicroseconds(name);
        if (start > 0) {
            files.push_back({start, std::move(name)});
        } else {
            withoutStart.push_back(std::move(name));
        }
    }
    // Raised after every name was looked at: a valid name clears the message.
    for (const auto& name : withoutStart) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_PROCESS_START_INVALID,
            "Exception caught while extracting process start from file name " + name +
                ". Error : no valid start time between the first two underscores",
            RuntimeTests::CRITICAL);
        warn("FileImportSource : the file " + m_targetFolder + name +
             " is left out: its name has no valid start time between the first two underscores "
             "(like Press_2024-03-01 12.00.05.123_run.csv)");
    }
    importfilename::sortByStartTime(files);
    for (auto& file : files) {
        m_fileStartTimes.push_back(file.start);
        m_sortedFileName.push_back(std::move(file.name));
    }
    if (m_sortedFileName.empty()) {
        serviceLogger()->info("No files in the directory");
    }
}

int FileImportSource::read(DataSample& sample, int, GenericRingBuffer*,
                           RegistryCell<GenericDataDescription>*) {
    if (allFilesDone()) {
        // The last end-of-file sample went out with the read before; nothing more will come.
        m_registry->setSourceFinished(true, m_sourceIndex);
        sample.setDataSampleReadCount(incrementReadCount());
        m_shutdown->sleepWhileNotShutdownQuestioned(IDLE_WAIT_MICROS);
        return READ_RESULT_NO_NEW_DATA;
    }

    // Lines that deliver no sample (blank, no valid time, too long) are passed over, so one
    // read still delivers one sample and the read counter has no gaps.
    for (int lines = 0; lines < MAX_LINES_PER_READ; ++lines) {
        const LineResult result = inFile.is_open() ? readLine() : LineResult::END;
        if (result == LineResult::END) {
            if (inFile.is_open() && inFile.bad()) {
                sample.setDataSampleReadCount(incrementReadCount());
                sample.fill(CONVERSION_FAILED_VALUE);
                inFile.clear();
                return READ_RESULT_ERROR_READING;
            }
            // A file that could not be opened ends like one that has been read to its end.
            sample.setDataSampleReadCount(incrementReadCount());
            closeFile();
            writeEofSamples(sample);
            incrementFileIndex();
            connectNextFile();
            return READ_RESULT_NEW_DATA;
        }
        if (result == LineResult::TOO_LONG) {
            const std::string where = "line " + std::to_string(m_lineReader.lineNumber()) +
                                      " of file " + m_targetFolder + getCurrentFileName();
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED,
                "Exception caught during filling of data. Error : " + where + " is longer than " +
                    std::to_string(MAX_LINE_BYTES) + " bytes",
                RuntimeTests::CRITICAL);
            warn("FileImportSource : " + where + " is longer than " +
                 std::to_string(MAX_LINE_BYTES) + " bytes; the line is skipped");
            continue;
        }
        if (fillSample(m_line, sample) == FillResult::DELIVERED) {
            sample.setDataSampleReadCount(incrementReadCount());
            return READ_RESULT_NEW_DATA;
        }
    }
    return READ_RESULT_NO_NEW_DATA;
}

FileImportSource::LineResult FileImportSource::readLine() {
    const LineResult result = m_lineReader.next(inFile, m_line);
    if (result == LineResult::LINE) {
        importline::makeText(m_line);
    }
    return result;
}

bool FileImportSource::readHeaderText(std::string& text, std::string& reason) {
    text.clear();
    for (size_t row = 0; row < 8; ++row) {
        const LineResult result = inFile.is_open() ? readLine() : LineResult::END;
        if (result == LineResult::END) {
            reason = "the file ends after " + std::to_string(row) + " of the 8 header lines";
            return false;
        }
        if (result == LineResult::TOO_LONG) {
            reason = "header line " + std::to_string(m_lineReader.lineNumber()) +
                     " is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes";
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED,
                "Exception caught during filling of data. Error : line " +
                    std::to_string(m_lineReader.lineNumber()) + " of file " + m_targetFolder +
                    getCurrentFileName() + " is longer than " + std::to_string(MAX_LINE_BYTES) +
                    " bytes",
                RuntimeTests::CRITICAL);
            return false;
        }
        text += m_line;
        text += '\n';
    }
    return true;
}

void FileImportSource::shutdown() { closeFile(); }

int FileImportSource::getModulesCount() {
    serviceLogger()->error("This function should not have been called.");
    return -1;
}

std::vector<std::string> FileImportSource::getCSVFileFromInput(
    const std::vector<std::string>& names) {
    return importfilename::importFileNames(names);
}

std::vector<std::string> FileImportSource::sortFilenamesByTimestamp(
    const std::vector<std::string>& names) {
    std::vector<importfilename::ImportFile> files;
    files.reserve(names.size());
    for (const auto& name : names) {
        files.push_back({convertToEpochMicroseconds(name), name});
    }
    importfilename::sortByStartTime(files);
    std::vector<std::string> sorted;
    sorted.reserve(files.size());
    for (auto& file : files) {
        sorted.push_back(std::move(file.name));
    }
    return sorted;
}

int64_t FileImportSource::convertToEpochMicroseconds(const std::string& filename) {
    const importfilename::StartTime start = importfilename::startTimeOf(filename);
    if (!start.failure.empty()) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_PROCESS_START_INVALID,
            "Exception caught while extracting process start from file name " + filename +
                ". Error : " + start.failure,
            RuntimeTests::CRITICAL);
    } else if (start.micros != importfilename::NO_START_TIME) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_PROCESS_START_INVALID,
                                                       false);
    }
    return start.micros;
}

std::string FileImportSource::getCurrentFileName() const {
    return allFilesDone() ? std::string()
                          : m_sortedFileName[static_cast<size_t>(m_currentFileIndex)];
}

int64_t FileImportSource::getCurrentTimeInUTC() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool FileImportSource::allFilesDone() const {
    return m_currentFileIndex >= static_cast<int>(m_sortedFileName.size());
}

bool FileImportSource::connectToFile() {
    const std::string path = m_targetFolder + getCurrentFileName();
    closeFile();
    m_lineReader.restart();
    errno = 0;
    inFile.open(path);
    if (inFile.fail()) {
        const int reason = errno;
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_FILE_UNREADABLE,
            "Input file cannot be opened from path " + path +
                ". Check input file path or file content if valid.",
            RuntimeTests::CRITICAL);
        serviceLogger()->error("FileImportSource : the file {} could not be opened: {}", path,
                               reason != 0 ? std::strerror(reason) : "unknown reason");
        inFile.close();
        inFile.clear();
        return false;
    }
    if (inFile.peek() == std::ifstream::traits_type::eof()) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_FILE_UNREADABLE,
            "Input file read from path " + path +
                " has no contents. Check input file content is valid.",
            RuntimeTests::CRITICAL);
    } else {
        serviceLogger()->info("File Import Source opened successfully.");
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_FILE_UNREADABLE,
                                                       false);
    }
    return true;
}

int FileImportSource::getHeader() {
    serviceLogger()->info("Obtaining header information into Data Description object.");
    std::string reason;
    try {
        GenericDataDescription* description = m_ptrToPtrDataDescription->get();
        if (description == nullptr) {
            throw std::runtime_error("the source has no description");
        }
        description->clearChannels();
        std::string text;
        if (readHeaderText(text, reason)) {
            std::istringstream header(text);
            header >> *description;
            if (header.fail()) reason = "the header block does not parse";
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!reason.empty()) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::FILE_IMPORT_HEADER_READ_FAILED,
                                                   diagnosis::text::FILE_IMPORT_HEADER_READ_FAILED,
                                                   RuntimeTests::CRITICAL);
        warn("FileImportSource : the header block of the file " + m_targetFolder +
             getCurrentFileName() + " cannot be read (" + reason + "); the file is left out");
        return -1;
    }
    m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_HEADER_READ_FAILED,
                                                   false);
    return 0;
}

void FileImportSource::connectFirstFile() {
    m_currentProcessStart = 0;
    // The first file with a readable header gives the description; those before are left out.
    while (!allFilesDone()) {
        if (connectToFile() && getHeader() == 0) {
            m_currentProcessStart = m_fileStartTimes[static_cast<size_t>(m_currentFileIndex)];
            return;
        }
        closeFile();
        incrementFileIndex();
    }
    serviceLogger()->info("No files in the directory");
}

void FileImportSource::connectNextFile() {
    m_currentProcessStart = 0;
    if (allFilesDone()) {
        serviceLogger()->info("All files are processed");
        return;
    }
    if (!connectToFile()) {
        // Gone or unreadable: the next read ends it through the end-of-file path.
        return;
    }
    if (!checkHeaderChange()) {
        // Skipped: the next read finds the end of the file and delivers its end-of-file sample.
        inFile.clear();
        inFile.seekg(0, std::ios::end);
        return;
    }
    m_currentProcessStart = m_fileStartTimes[static_cast<size_t>(m_currentFileIndex)];
}

bool FileImportSource::checkHeaderChange() {
    try {
        std::string headerText;
        std::string reason;
        if (!readHeaderText(headerText, reason)) {
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::FILE_IMPORT_HEADER_CHANGED,
                diagnosis::text::FILE_IMPORT_HEADER_COMPARISON_FAILED, RuntimeTests::CRITICAL);
            warn("FileImportSource : the header block of the file " + m_targetFolder +
                 getCurrentFileName() + " cannot be read (" + reason + "); the file is skipped");
            return false;
        }
        GenericDataDescription fileDescription(m_sourceIndex, m_registry);
        std::istringstream header(headerText);
        header >> fileDescription;
        GenericDataDescription* description = m_ptrToPtrDataDescription->get();
        if (description == nullptr) {
            throw std::runtime_error("the source has no description");
        }
        const bool unchanged = fileDescription == *description;
        if (!unchanged) {
            const std::string text =
                "Datadescription has changed for current file. Skipping the file " +
                getCurrentFileName();
            m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::FILE_IMPORT_HEADER_CHANGED, text,
                                                       RuntimeTests::CRITICAL);
            // A skipped recording is worth a line in the log as well: the message goes once
            // its hold time is over.
            warn(text);
        }
        // Within its hold time a message raised just now stays active.
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_HEADER_CHANGED,
                                                       false);
        return unchanged;
    } catch (const std::exception&) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_HEADER_CHANGED,
            diagnosis::text::FILE_IMPORT_HEADER_COMPARISON_FAILED, RuntimeTests::CRITICAL);
        return false;
    }
}

void FileImportSource::closeFile() {
    if (inFile.is_open()) {
        inFile.close();
    }
    inFile.clear();
}

FileImportSource::FillResult FileImportSource::fillSample(const std::string& inpRow,
                                                          DataSample& sample) {
    const importline::Conversion conversion = importline::convertLine(
        inpRow, m_currentProcessStart, m_ptrToPtrDataDescription->get(), sample);
    switch (conversion.outcome) {
        case importline::Outcome::BLANK:
            return FillResult::NO_SAMPLE;
        case importline::Outcome::TIME_INVALID:
            // Without a time the line is not a sample: 705 is raised and nothing is delivered.
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::FILE_IMPORT_TIME_OFFSET_INVALID,
                "Exception caught getting time.  Error : " + conversion.error,
                RuntimeTests::CRITICAL);
            return FillResult::NO_SAMPLE;
        case importline::Outcome::CONVERTED:
        case importline::Outcome::VALUES_INVALID:
            break;
    }
    m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_TIME_OFFSET_INVALID,
                                                   false);
    if (conversion.outcome == importline::Outcome::CONVERTED) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(
            diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED, false);
    } else {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED,
            "Exception caught during filling of data. Error : " + conversion.error,
            RuntimeTests::CRITICAL);
    }
    return FillResult::DELIVERED;
}

void FileImportSource::writeEofSamples(DataSample& sample) {
    if (allFilesDone()) {
        return;
    }
    sample.setUnixTimeStamp(getCurrentTimeInUTC());
    const std::string error = importline::markEndOfFile(m_ptrToPtrDataDescription->get(), sample);
    if (error.empty()) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_EOF_WRITE_FAILED,
                                                       false);
    } else {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_EOF_WRITE_FAILED,
            "Exception caught while writing EOF samples.  Error : " + error,
            RuntimeTests::CRITICAL);
    }
}

void FileImportSource::warn(const std::string& message) { serviceLogger()->warn("{}", message); }
