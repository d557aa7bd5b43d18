#include "model/GenericRingBuffer.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"

GenericRingBuffer::GenericRingBuffer(uint32_t capacity, std::string sourceName,
                                     int indexOfSource, RingBufferEnvironment environment)
    : m_bufferCapacity(capacity),
      m_sourceNameForBuffer(std::move(sourceName)),
      m_sourceIndex(indexOfSource),
      m_diagnosis(environment.diagnosis != nullptr ? environment.diagnosis
                                                   : RuntimeTests::instance()),
      m_nowMillis(std::move(environment.nowMillis)) {
    if (capacity < 2) {
        throw std::invalid_argument("a ring buffer needs at least two slots");
    }
    auto log = LoggerUtils::getInstance()->logger();
    log->info("GenericRingBuffer for Input Source {} is initialized", m_sourceNameForBuffer);
    log->flush();
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    m_bufferArray.resize(capacity);
}

GenericRingBuffer::~GenericRingBuffer() {
    auto log = LoggerUtils::getInstance()->logger();
    log->info("GenericRingBuffer::~GenericRingBuffer");
    log->flush();
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    m_bufferArray.clear();
}

uint32_t GenericRingBuffer::nowMillis() const {
    if (m_nowMillis) {
        return m_nowMillis();
    }
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
}

DataSample& GenericRingBuffer::intern_slot(int idx) {
    auto& slot = m_bufferArray[static_cast<size_t>(idx)];
    if (!slot) {
        slot = std::make_unique<DataSample>();
    }
    return *slot;
}

int GenericRingBuffer::intern_advance(int idx) const {
    return static_cast<uint32_t>(idx + 1) == m_bufferCapacity ? 0 : idx + 1;
}

// Back to the front once nothing is held, keeping clear of the slot the reader may still use.
void GenericRingBuffer::intern_rewindIfEmpty() {
    if (m_bufferUsedSize == 0) {
        m_readIdx = m_writeIdx = (m_handedOutIdx == 0) ? 1 : 0;
    }
}

void GenericRingBuffer::intern_reportFull() {
    const uint32_t now = nowMillis();
    if (static_cast<uint32_t>(now - m_lastInitializationTimeMs) <= FULL_REPORT_INTERVAL_MS) {
        return;
    }
    auto log = LoggerUtils::getInstance()->logger();
    log->error("Generic Ring buffer for source {} is full with max limit {}, unable to write to the buffer.",
               m_sourceNameForBuffer, m_bufferCapacity);
    log->flush();
    m_diagnosis->notifyNewSelfDiagnosisMessage(
        diagnosis::RING_BUFFER_FULL, m_sourceIndex,
        "Data loss. RingBuffer for " + m_sourceNameForBuffer +
            " is full.(Probable Cause: frequency too high)",
        RuntimeTests::CRITICAL, false, 5000);
    m_lastInitializationTimeMs = now;
}

void GenericRingBuffer::writeDataSample(const DataSample& sample) {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    if (intern_isFull()) {
        intern_reportFull();
        return;
    }
    if (m_writeIdx % 10 == 0) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::RING_BUFFER_FULL, m_sourceIndex);
    }
    intern_slot(m_writeIdx) = sample;
    ++m_bufferUsedSize;
    m_writeIdx = intern_advance(m_writeIdx);
}

const DataSample& GenericRingBuffer::getDataSample() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    if (m_bufferUsedSize == 0) {
        return DataSample::EMPTY_SAMPLE;
    }
    m_handedOutIdx = m_readIdx;
    DataSample& oldest = intern_slot(m_readIdx);
    --m_bufferUsedSize;
    m_readIdx = intern_advance(m_readIdx);
    intern_rewindIfEmpty();
    return oldest;
}

std::vector<DataSample> GenericRingBuffer::getAllDataSamples() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    std::vector<DataSample> samples;
    samples.reserve(m_bufferUsedSize);
    while (m_bufferUsedSize > 0) {
        samples.push_back(intern_slot(m_readIdx));
        --m_bufferUsedSize;
        m_readIdx = intern_advance(m_readIdx);
    }
    intern_rewindIfEmpty();
    return samples;
}

bool GenericRingBuffer::isEmpty() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    return intern_isEmpty();
}

bool GenericRingBuffer::isFull() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    return intern_isFull();
}

uint32_t GenericRingBuffer::getSize() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    return intern_getSize();
}

bool GenericRingBuffer::intern_isBufferEightyPercentFull() const {
    return static_cast<double>(m_bufferUsedSize) >=
           0.8 * static_cast<double>(m_bufferCapacity - 1);
}

std::string GenericRingBuffer::status() {
    boost::property_tree::ptree tree;
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        tree.put("Used size", std::to_string(m_bufferUsedSize));
        tree.put("Volume of data in buffer >= 80% of total capacity?",
                 intern_isBufferEightyPercentFull() ? "true" : "false");
    }
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
