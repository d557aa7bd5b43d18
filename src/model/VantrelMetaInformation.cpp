/*
 * Keeps the per-source configuration in parallel vectors and the per-source runtime objects in
 * registry cells, with one cell vector and one mutex for each kind. addSource appends to every
 * vector, so they keep the same length, position for position. In the shown code cells are only
 * emptied, never removed, so a kept cell address stays usable. Cleanup takes objects out under the
 * matching lock and destroys them after that lock is released. The destructor nulls the sinks,
 * then tears down processing threads, sampling threads, buffers and descriptions, in that order.
 */
#include "model/VantrelMetaInformation.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "model/GenericRingBuffer.h"

// The instance is created on first call through thread-safe static initialization and is never
// deleted, so its destructor does not run at exit.
VantrelMetaInformation* VantrelMetaInformation::getInstance() {
    static VantrelMetaInformation* const m_VantrelMetaInformationInstance =
        new VantrelMetaInformation();
    return m_VantrelMetaInformationInstance;
}

// An explicit diagnosis registry is used in place of the process-wide one.
VantrelMetaInformation::VantrelMetaInformation(RuntimeTests* diagnosis)
    : m_diagnosis(diagnosis != nullptr ? diagnosis : RuntimeTests::instance()) {}

VantrelMetaInformation::~VantrelMetaInformation() {
    deleteAllSinks();
    deleteAllSourceDataProcessingThreads();
    deleteAllSourceDataSamplingThreads();
    deleteAllSourceBuffers();
    deleteAllSourceDataDescription();
    serviceLogger()->info(
        "Data sampling threads, processing threads and buffers have been cleaned up.");
}

std::string VantrelMetaInformation::status() {
    boost::property_tree::ptree tree;
    tree.put("name", name());
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}

void VantrelMetaInformation::addSource(const std::string& source, const std::string& sourceAddress,
                                       const std::string& sourceType, int samplingRate,
                                       const std::string& nodes, int index, bool addAxisToChannel,
                                       const SourceSecurity& security) {
    // The vectors grow by append, whatever the index is; only the connection map is keyed by the
    // given index.
    m_sourceVec.push_back(source);
    m_sourceAddressVec.push_back(sourceAddress);
    m_sourceTypeVec.push_back(sourceType);
    m_sourceSamplingRate.push_back(samplingRate);
    m_sourceAddAxisToChannel.push_back(addAxisToChannel);
    m_nodesVec.push_back(nodes);
    m_securityVec.push_back(security);
    // Each counter block sits behind a unique_ptr so its address stays fixed as the vector grows,
    // as atomics cannot be moved.
    m_counters.push_back(std::make_unique<SourceCounters>());
    {
        std::lock_guard<std::mutex> lock(m_mutexForSourceDDs);
        // Each cell starts empty and its object is parked later; the vector holds pointers, so the
        // cell itself never moves.
        m_dataDescriptionVec.push_back(std::make_unique<RegistryCell<GenericDataDescription>>());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexForSourceBuffersMQTT);
        m_bufferVecMQTT.push_back(std::make_unique<RegistryCell<GenericRingBuffer>>());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexForSamplingThreads);
        m_samplingThreadsVec.push_back(std::make_unique<RegistryCell<DataSamplingThread>>());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexForProcessingThreadsMQTT);
        m_MQTTprocessingThreadsVec.push_back(
            std::make_unique<RegistryCell<DataProcessingThread>>());
    }
    std::lock_guard<std::mutex> lock(m_mutexForSystemState);
    // emplace leaves an existing entry untouched, so adding a source at an index that is already
    // present keeps that index's connection state.
    m_isSourceConnected.emplace(index, false);
}

uint32_t VantrelMetaInformation::getRingBufferSize() const {
    // The total sample budget is split evenly, counting at least one source: a total of 12000 over
    // 3 sources gives 4000 each, and integer division drops any remainder.
    return TOTAL_RING_BUFFER_SAMPLES / static_cast<uint32_t>(std::max(1, getSourceCount()));
}

GenericDataDescription* VantrelMetaInformation::getSourceDataDescription(int index) {
    // The raw pointer does not keep the description alive across a cleanup;
    // shareSourceDataDescription returns an owning share instead.
    return cellAt(m_mutexForSourceDDs, m_dataDescriptionVec, index)->get();
}

RegistryCell<GenericDataDescription>* VantrelMetaInformation::getPointerToSourceDataDescription(
    int index) {
    return cellAt(m_mutexForSourceDDs, m_dataDescriptionVec, index);
}

std::shared_ptr<GenericDataDescription> VantrelMetaInformation::shareSourceDataDescription(
    int index) {
    std::lock_guard<std::mutex> lock(m_mutexForSourceDDs);
    // The share is taken under the lock that cleanup takes objects out under, so it is either of
    // the live object or empty.
    return m_dataDescriptionVec.at(pos(index))->share();
}

GenericRingBuffer* VantrelMetaInformation::getSourceBufferMQTT(int index) {
    return cellAt(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT, index)->get();
}

VantrelMetaInformation::BufferLevel VantrelMetaInformation::bufferMQTTLevel(int index) {
    // Holding the buffer lock keeps the buffer from being taken out while its size is read; for an
    // empty cell, present stays false.
    std::lock_guard<std::mutex> lock(m_mutexForSourceBuffersMQTT);
    BufferLevel level;
    if (const GenericRingBuffer* buffer = m_bufferVecMQTT.at(pos(index))->get()) {
        level.present = true;
        level.held = buffer->getSize();
        level.capacity = buffer->getCapacity() - 1;  // one slot always stays free
    }
    return level;
}

DataSamplingThread* VantrelMetaInformation::getSourceDataSamplingThread(int index) {
    return cellAt(m_mutexForSamplingThreads, m_samplingThreadsVec, index)->get();
}

DataProcessingThread* VantrelMetaInformation::getSourceDataProcessingThreadForMQTT(int index) {
    return cellAt(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec, index)->get();
}

StatusProvider* VantrelMetaInformation::getSamplingThreadStatusProvider(int index) {
    // This is the view captured at parking: null when the cell is empty or the parked type does
    // not derive from StatusProvider.
    return cellAt(m_mutexForSamplingThreads, m_samplingThreadsVec, index)->provider();
}

StatusProvider* VantrelMetaInformation::getBufferMQTTStatusProvider(int index) {
    return cellAt(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT, index)->provider();
}

StatusProvider* VantrelMetaInformation::getProcessingThreadMQTTStatusProvider(int index) {
    return cellAt(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec, index)->provider();
}

std::string VantrelMetaInformation::samplingThreadStatusName(int index) {
    return providerName(m_mutexForSamplingThreads, m_samplingThreadsVec, index);
}

std::string VantrelMetaInformation::bufferMQTTStatusName(int index) {
    return providerName(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT, index);
}

std::string VantrelMetaInformation::processingThreadMQTTStatusName(int index) {
    return providerName(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec, index);
}

void VantrelMetaInformation::addMQTTSink(DataSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutexForMQTTSinks);
    // Only the pointer is stored; the registry does not own the sink.
    m_MQTTSinksVec.push_back(sink);
}

void VantrelMetaInformation::removeMQTTSink(DataSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutexForMQTTSinks);
    // Removing a sink nulls its entry rather than erasing it, so the other sinks keep their
    // positions; a sink added twice is nulled in both places.
    std::replace(m_MQTTSinksVec.begin(), m_MQTTSinksVec.end(), sink,
                 static_cast<DataSink*>(nullptr));
}

void VantrelMetaInformation::setIsSourceConnected(bool value, int index) {
    {
        std::lock_guard<std::mutex> lock(m_mutexForSystemState);
        // operator[] inserts the index if it is not in the map yet.
        m_isSourceConnected[index] = value;
    }
    // The diagnosis call runs after the state lock has been released.
    if (value) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::SOURCE_NOT_CONNECTED, index);
    } else {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::SOURCE_NOT_CONNECTED, index,
            "The vantrel could not establish a connection with " + getSource(index) +
                ".(Probable Cause: Check if the input source is available)",
            RuntimeTests::CRITICAL, false, 5000);
    }
}

bool VantrelMetaInformation::getIsSourceConnected(int index) {
    std::lock_guard<std::mutex> lock(m_mutexForSystemState);
    // operator[] adds a false entry for an unknown index, so the answer is then false.
    return m_isSourceConnected[index];
}

void VantrelMetaInformation::setSourceFinished(bool value, int index) {
    std::lock_guard<std::mutex> lock(m_mutexForSystemState);
    m_isSourceFinished[index] = value;
}

bool VantrelMetaInformation::isSourceFinished(int index) {
    std::lock_guard<std::mutex> lock(m_mutexForSystemState);
    // find leaves the map unchanged; an unknown index counts as not finished.
    const auto found = m_isSourceFinished.find(index);
    return found != m_isSourceFinished.end() && found->second;
}

bool VantrelMetaInformation::isSystemStateComplete() {
    std::lock_guard<std::mutex> lock(m_mutexForSystemState);
    bool complete = true;
    // Checks indices 0 to count - 1 whatever indices were registered; with no sources the result
    // is true.
    for (int i = 0; i < getSourceCount(); ++i) {
        complete = m_isSourceConnected[i] && complete;
    }
    return complete;
}

template <typename T>
void VantrelMetaInformation::cleanUp(std::mutex& mutex, Cells<T>& cells, int index) {
    // Declared before the guard, so it is destroyed after the lock is released and the object's
    // destructor runs without the registry lock held.
    std::shared_ptr<T> removed;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex);
    removed = cells.at(pos(index))->takeOut();
}

template <typename T>
void VantrelMetaInformation::cleanUpAll(std::mutex& mutex, Cells<T>& cells) {
    // The objects are collected under the lock and destroyed only once the lock has been released.
    std::vector<std::shared_ptr<T>> removed;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& cell : cells) {
        removed.push_back(cell->takeOut());
    }
}

void VantrelMetaInformation::cleanUpDataDescription(int index) {
    // Unlike the other cleanups, this one also marks the source as not connected. The state lock
    // is taken while the description lock is held.
    std::shared_ptr<GenericDataDescription> removed;
    std::lock_guard<std::mutex> lock(m_mutexForSourceDDs);
    removed = m_dataDescriptionVec.at(pos(index))->takeOut();
    std::lock_guard<std::mutex> stateLock(m_mutexForSystemState);
    m_isSourceConnected[index] = false;
}

void VantrelMetaInformation::cleanUpSourceBuffers(int index) {
    cleanUp(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT, index);
}

void VantrelMetaInformation::cleanUpSamplingThread(int index) {
    cleanUp(m_mutexForSamplingThreads, m_samplingThreadsVec, index);
}

void VantrelMetaInformation::cleanUpProcessingThreads(int index) {
    cleanUp(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec, index);
}

void VantrelMetaInformation::deleteAllSourceDataProcessingThreads() {
    cleanUpAll(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec);
}

void VantrelMetaInformation::deleteAllSourceDataSamplingThreads() {
    cleanUpAll(m_mutexForSamplingThreads, m_samplingThreadsVec);
}

void VantrelMetaInformation::deleteAllSourceBuffers() {
    cleanUpAll(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT);
}

void VantrelMetaInformation::deleteAllSourceDataDescription() {
    cleanUpAll(m_mutexForSourceDDs, m_dataDescriptionVec);
}

void VantrelMetaInformation::deleteAllSinks() {
    std::lock_guard<std::mutex> lock(m_mutexForMQTTSinks);
    // Every entry is nulled but the vector keeps its length; the sinks themselves are not deleted.
    std::fill(m_MQTTSinksVec.begin(), m_MQTTSinksVec.end(), nullptr);
}
