#include "acquisition/FileImportSource.h"

#include <time.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "acquisition/DataSamplingThread.h"
#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/Utf8Text.h"
#include "model/GenericDataDescription.h"
#include "model/RegistryCell.h"
#include "model/VantrelMetaInformation.h"

namespace {

constexpr long IDLE_WAIT_MICROS = 1000000;

// Splits a data line at ';'. A trailing ';' adds no field; an empty line gives none.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ';')) {
        fields.push_back(field);
    }
    return fields;
}

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::string withDecimalPoint(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

VantrelMetaInformation* registryOf(const DataSamplingThread* thread) {
    return thread->registry() != nullptr ? thread->registry()
                                         : VantrelMetaInformation::getInstance();
}

}  // namespace

FileImportSource::FileImportSource(DataSamplingThread* samplingThread)
    : FileImportSource(
          samplingThread, samplingThread->getIndex(),
          registryOf(samplingThread)->getPointerToSourceDataDescription(samplingThread->getIndex()),
          FileImportEnvironment{
              samplingThread->diagnosis(), samplingThread->shutdownEngine(),
              samplingThread->registry(),
              importFolderFor(
                  registryOf(samplingThread)->getSourceAddress(samplingThread->getIndex()))}) {}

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
      m_diagnosis(environment.diagnosis != nullptr ? environment.diagnosis
                                                   : RuntimeTests::instance()),
      m_shutdown(environment.shutdown != nullptr ? environment.shutdown
                                                 : ShutdownEngine::instance()),
      m_registry(environment.registry != nullptr ? environment.registry
                                                 : VantrelMetaInformation::getInstance()),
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
    logInfo("Getting settings for FileImportSource");
    if (m_targetFolder.empty()) {
        m_targetFolder = importFolderFor("");
    }
    if (m_targetFolder.back() != '/') {
        m_targetFolder += '/';
    }
    logInfo("Reading from File from path " + m_targetFolder);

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
        auto log = LoggerUtils::getInstance()->logger();
        log->error("FileImportSource : the import folder {} cannot be read: {}", m_targetFolder,
                   error.message());
        log->flush();
        return;
    }
    std::vector<std::pair<int64_t, std::string>> keyed;
    std::vector<std::string> withoutStart;
    for (auto& name : getCSVFileFromInput(
             FileAndDirectoryNameFactory::getFilenamesInDirectory(m_targetFolder))) {
        const int64_t start = convertToEpochMicroseconds(name);
        if (start > 0) {
            keyed.emplace_back(start, std::move(name));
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
    std::sort(keyed.begin(), keyed.end());
    for (auto& [start, name] : keyed) {
        m_fileStartTimes.push_back(start);
        m_sortedFileName.push_back(std::move(name));
    }
    if (m_sortedFileName.empty()) {
        logInfo("No files in the directory");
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
            const std::string where = "line " + std::to_string(m_lineNumber) + " of file " +
                                      m_targetFolder + getCurrentFileName();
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
    if (!m_lineBuffer) {
        m_lineBuffer = std::make_unique_for_overwrite<char[]>(MAX_LINE_BYTES + 1);
    }
    inFile.getline(m_lineBuffer.get(), static_cast<std::streamsize>(MAX_LINE_BYTES + 1));
    const std::streamsize extracted = inFile.gcount();
    if (inFile.bad() || (inFile.fail() && inFile.eof())) {
        // Nothing left (or the read failed): a line with characters but without a line break
        // still counts below.
        return LineResult::END;
    }
    ++m_lineNumber;
    if (inFile.fail()) {
        // MAX_LINE_BYTES characters without a line break: skip the rest of the line.
        inFile.clear();
        inFile.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return LineResult::TOO_LONG;
    }
    // The last line may end at the end of the file without a line break; the next read then
    // finds nothing.
    const bool lineBreak = !inFile.eof();
    const size_t length = static_cast<size_t>(extracted) - (lineBreak ? 1u : 0u);
    m_line.assign(m_lineBuffer.get(), length);
    m_line.erase(std::remove(m_line.begin(), m_line.end(), '\r'), m_line.end());
    utf8text::makeUtf8(m_line);
    return LineResult::LINE;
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
            reason = "header line " + std::to_string(m_lineNumber) + " is longer than " +
                     std::to_string(MAX_LINE_BYTES) + " bytes";
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED,
                "Exception caught during filling of data. Error : line " +
                    std::to_string(m_lineNumber) + " of file " + m_targetFolder +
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
    auto log = LoggerUtils::getInstance()->logger();
    log->error("This function should not have been called.");
    log->flush();
    return -1;
}

std::vector<std::string> FileImportSource::getCSVFileFromInput(
    const std::vector<std::string>& names) {
    static const std::string EXTENSION = ".csv";
    std::vector<std::string> csvNames;
    for (const auto& name : names) {
        if (name.size() > 3 && name.size() >= EXTENSION.size() &&
            name.compare(name.size() - EXTENSION.size(), EXTENSION.size(), EXTENSION) == 0) {
            csvNames.push_back(name);
        }
    }
    return csvNames;
}

std::vector<std::string> FileImportSource::sortFilenamesByTimestamp(
    const std::vector<std::string>& names) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (const auto& name : names) {
        keyed.emplace_back(convertToEpochMicroseconds(name), name);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed) {
        sorted.push_back(std::move(entry.second));
    }
    return sorted;
}

int64_t FileImportSource::convertToEpochMicroseconds(const std::string& filename) {
    try {
        const size_t first = filename.find('_');
        const size_t second = first == std::string::npos ? first : filename.find('_', first + 1);
        if (second == std::string::npos) {
            std::cerr << "Invalid filename format!" << std::endl;
            return -1;
        }
        // "2024-03-01 12.00.05.123": the points of the time of day become colons, all but the
        // one that leads the milliseconds.
        std::string stamp = filename.substr(first + 1, second - first - 1);
        const size_t keep = stamp.size() > 4 ? stamp.size() - 4 : 0;
        std::replace(stamp.begin(), stamp.begin() + static_cast<std::ptrdiff_t>(keep), '.', ':');

        const size_t lastPoint = stamp.rfind('.');
        const std::string dateTime =
            lastPoint == std::string::npos ? stamp : stamp.substr(0, lastPoint);
        const std::string millis =
            lastPoint == std::string::npos ? stamp : stamp.substr(lastPoint + 1);

        struct tm calendar {};
        const char* end = ::strptime(dateTime.c_str(), "%Y-%m-%d %H:%M:%S", &calendar);
        if (end == nullptr || *end != '\0') {
            std::cerr << "Failed to parse time!" << std::endl;
            return -1;
        }
        // The recording's local time: the C library decides whether summer time applied.
        calendar.tm_isdst = -1;
        const time_t seconds = ::mktime(&calendar);
        if (seconds == static_cast<time_t>(-1)) {
            std::cerr << "Failed to convert to epoch!" << std::endl;
            return -1;
        }
        // The digits count milliseconds: ".5" is 5 ms.
        const int64_t ms = std::stoi(millis, nullptr, 10);
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_PROCESS_START_INVALID,
                                                       false);
        return (static_cast<int64_t>(seconds) * 1000 + ms) * 1000;
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_PROCESS_START_INVALID,
            "Exception caught while extracting process start from file name " + filename +
                ". Error : " + e.what(),
            RuntimeTests::CRITICAL);
        return 0;
    }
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
    m_lineNumber = 0;
    errno = 0;
    inFile.open(path);
    if (inFile.fail()) {
        const int reason = errno;
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_FILE_UNREADABLE,
            "Input file cannot be opened from path " + path +
                ". Check input file path or file content if valid.",
            RuntimeTests::CRITICAL);
        auto log = LoggerUtils::getInstance()->logger();
        log->error("FileImportSource : the file {} could not be opened: {}", path,
                   reason != 0 ? std::strerror(reason) : "unknown reason");
        log->flush();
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
        logInfo("File Import Source opened successfully.");
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_FILE_UNREADABLE,
                                                       false);
    }
    return true;
}

int FileImportSource::getHeader() {
    logInfo("Obtaining header information into Data Description object.");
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
    logInfo("No files in the directory");
}

void FileImportSource::connectNextFile() {
    m_currentProcessStart = 0;
    if (allFilesDone()) {
        logInfo("All files are processed");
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
    if (isBlank(inpRow)) {
        return FillResult::NO_SAMPLE;
    }
    const std::vector<std::string> fields = splitFields(inpRow);
    // Without a time the line is not a sample: 705 is raised and nothing is delivered.
    double seconds = 0.0;
    int64_t absolute = 0;
    if (!addProcessStart(withDecimalPoint(fields[0]), seconds, absolute)) {
        return FillResult::NO_SAMPLE;
    }
    try {
        // The relative time counts whole seconds.
        sample.timeStamp(std::trunc(seconds));
        sample.setUnixTimeStamp(absolute);
        for (size_t j = 1; j < fields.size(); ++j) {
            const int channel = static_cast<int>(j) - 1;
            GenericDataDescription* description = m_ptrToPtrDataDescription->get();
            if (description == nullptr) {
                throw std::runtime_error("the source has no description");
            }
            const std::string type = boost::algorithm::to_lower_copy(
                description->getChannelAt(channel).getChannelType());
            if (channel >= sample.size()) {
                throw std::out_of_range("channel " + std::to_string(channel) +
                                        " is beyond the sample's " + std::to_string(sample.size()) +
                                        " channels");
            }
            if (type == "int") {
                sample.setValue(channel, static_cast<double>(
                                             std::stoll(withDecimalPoint(fields[j]), nullptr, 10)));
            } else if (type == "double" || type == "float") {
                sample.setValue(channel, std::stod(withDecimalPoint(fields[j])));
            } else {
                sample.setValue(channel, fields[j]);
            }
        }
        m_diagnosis->clearSelfDiagnosisMessageByNumber(
            diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED, false);
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_LINE_CONVERSION_FAILED,
            std::string("Exception caught during filling of data. Error : ") + e.what(),
            RuntimeTests::CRITICAL);
        sample.fill(CONVERSION_FAILED_VALUE);
    }
    return FillResult::DELIVERED;
}

void FileImportSource::writeEofSamples(DataSample& sample) {
    if (allFilesDone()) {
        return;
    }
    try {
        sample.setUnixTimeStamp(getCurrentTimeInUTC());
        GenericDataDescription* description = m_ptrToPtrDataDescription->get();
        if (description == nullptr) {
            throw std::runtime_error("the source has no description");
        }
        const int channels = description->getNumberOfChannels();
        for (int i = 0; i < channels; ++i) {
            const std::string type = description->getChannelAt(i).getChannelType();
            if (i >= sample.size()) {
                throw std::out_of_range("channel " + std::to_string(i) +
                                        " is beyond the sample's " + std::to_string(sample.size()) +
                                        " channels");
            }
            if (type == "int") {
                sample.setValue(i, EOF_INT_VALUE);
            } else if (type == "double" || type == "float") {
                sample.setValue(i, EOF_FLOAT_VALUE);
            } else {
                sample.setValue(i, EOF_TEXT_VALUE);
            }
        }
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_EOF_WRITE_FAILED,
                                                       false);
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_EOF_WRITE_FAILED,
            std::string("Exception caught while writing EOF samples.  Error : ") + e.what(),
            RuntimeTests::CRITICAL);
    }
}

bool FileImportSource::addProcessStart(const std::string& timeInSeconds, double& seconds,
                                       int64_t& absolute) {
    try {
        seconds = std::stod(timeInSeconds);
        const double micros = std::trunc(seconds * 1e6);
        // Beyond this the offset no longer fits the 64-bit timestamp (NaN fails the test too).
        constexpr double LIMIT = 9.2e18;
        if (!(std::fabs(micros) < LIMIT) ||
            __builtin_add_overflow(m_currentProcessStart, static_cast<int64_t>(micros),
                                   &absolute)) {
            throw std::out_of_range("time offset " + timeInSeconds + " s is out of range");
        }
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::FILE_IMPORT_TIME_OFFSET_INVALID,
                                                       false);
        return true;
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::FILE_IMPORT_TIME_OFFSET_INVALID,
            std::string("Exception caught getting time.  Error : ") + e.what(),
            RuntimeTests::CRITICAL);
        return false;
    }
}

void FileImportSource::warn(const std::string& message) {
    auto log = LoggerUtils::getInstance()->logger();
    log->warn("{}", message);
    log->flush();
}

void FileImportSource::logInfo(const std::string& message) {
    auto log = LoggerUtils::getInstance()->logger();
    log->info("{}", message);
    log->flush();
}
