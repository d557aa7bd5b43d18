#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/StatusProvider.h"
#include "model/RegistryCell.h"
#include "model/SourceCounters.h"

class GenericDataDescription;
class GenericRingBuffer;
class DataSamplingThread;
class DataProcessingThread;
class DataSink;
class RuntimeTests;

// The process-wide registry of everything that exists per configured source, addressed by the
// source index (the registration position). The executor registers the sources at start and
// parks each source's pipeline objects here; the registry owns them from then on. Each slot
// table has its own lock; the configuration tables are written only during start-up.
class VantrelMetaInformation : public StatusProvider {
  public:
    static constexpr uint32_t TOTAL_RING_BUFFER_SAMPLES = 100000;

    static VantrelMetaInformation* getInstance();

    // A registry of its own (for tests); messages go to the given self-diagnosis registry,
    // or to the process-wide one when none is given.
    explicit VantrelMetaInformation(RuntimeTests* diagnosis = nullptr);
    ~VantrelMetaInformation() override;
    VantrelMetaInformation(const VantrelMetaInformation&) = delete;
    VantrelMetaInformation& operator=(const VantrelMetaInformation&) = delete;

    std::string name() override { return "VantrelMetaInformation::name"; }
    std::string status() override;

    // How an OPC source secures its connection, as the settings give it (empty: not given).
    struct SourceSecurity {
        std::string mode;         // "None", "Sign", "SignAndEncrypt"
        std::string policy;       // a policy name; empty: the most secure offered
        std::string fingerprint;  // SHA-256 of the server certificate that is pinned
    };

    // Configuration, registered once per source before any pipeline thread runs.
    void addSource(const std::string& source, const std::string& sourceAddress,
                   const std::string& sourceType, int samplingRate, const std::string& nodes,
                   int index, bool addAxisToChannel, const SourceSecurity& security = {});
    int getSourceCount() const { return static_cast<int>(m_sourceVec.size()); }
    std::string getSource(int index) const { return m_sourceVec.at(pos(index)); }
    std::string getSourceAddress(int index) const { return m_sourceAddressVec.at(pos(index)); }
    std::string getSourceType(int index) const { return m_sourceTypeVec.at(pos(index)); }
    std::string getsourceNodes(int index) const { return m_nodesVec.at(pos(index)); }
    SourceSecurity getSourceSecurity(int index) const { return m_securityVec.at(pos(index)); }
    int getSourceSamplingRate(int index) const { return m_sourceSamplingRate.at(pos(index)); }
    bool getAddAxisToChannelValue(int index) const {
        return m_sourceAddAxisToChannel.at(pos(index));
    }
    // The capacity of every source's ring buffer: the total shared out among the sources.
    uint32_t getRingBufferSize() const;
    // The counters of a source; the block lives as long as the registry, across rebuilds.
    SourceCounters& counters(int index) const { return *m_counters.at(pos(index)); }

    // Slots. Parking an object replaces (and destroys) whatever the cell held.
    template <typename T>
    void addSourceDataDescription(std::shared_ptr<T> description, int index) {
        park(m_mutexForSourceDDs, m_dataDescriptionVec, std::move(description), index);
    }
    GenericDataDescription* getSourceDataDescription(int index);
    // The description cell itself: it keeps its address while descriptions are replaced.
    RegistryCell<GenericDataDescription>* getPointerToSourceDataDescription(int index);
    // The description parked now, kept alive for the caller however the cell changes
    // meanwhile (a reader on another thread, such as the API); null while the cell is empty.
    std::shared_ptr<GenericDataDescription> shareSourceDataDescription(int index);

    template <typename T>
    void addSourceBufferMQTT(std::shared_ptr<T> buffer, int index) {
        park(m_mutexForSourceBuffersMQTT, m_bufferVecMQTT, std::move(buffer), index);
    }
    GenericRingBuffer* getSourceBufferMQTT(int index);
    // How full the source's ring buffer is, read while the buffer cannot be removed.
    struct BufferLevel {
        bool present = false;   // false while the slot is empty (between rebuilds)
        uint32_t held = 0;      // samples in the buffer
        uint32_t capacity = 0;  // the most samples it can hold
    };
    BufferLevel bufferMQTTLevel(int index);

    template <typename T>
    DataSamplingThread* addSourceDataSamplingThread(std::shared_ptr<T> thread, int index) {
        return park(m_mutexForSamplingThreads, m_samplingThreadsVec, std::move(thread), index);
    }
    DataSamplingThread* getSourceDataSamplingThread(int index);

    template <typename T>
    DataProcessingThread* addSourceDataProcessingThreadForMQTT(std::shared_ptr<T> thread,
                                                               int index) {
        return park(m_mutexForProcessingThreadsMQTT, m_MQTTprocessingThreadsVec, std::move(thread),
                    index);
    }
    DataProcessingThread* getSourceDataProcessingThreadForMQTT(int index);

    // The parked objects seen as status providers (null while the cell is empty).
    StatusProvider* getSamplingThreadStatusProvider(int index);
    StatusProvider* getBufferMQTTStatusProvider(int index);
    StatusProvider* getProcessingThreadMQTTStatusProvider(int index);
    // The status name of the object in that slot, read while the slot cannot be emptied, so a
    // status request never touches an object being torn down; "" for an empty slot.
    std::string samplingThreadStatusName(int index);
    std::string bufferMQTTStatusName(int index);
    std::string processingThreadMQTTStatusName(int index);

    // A record of the MQTT sinks; they are owned by their processing threads.
    void addMQTTSink(DataSink* sink);
    void removeMQTTSink(DataSink* sink);

    void setIsSourceConnected(bool value, int index);
    bool getIsSourceConnected(int index);
    // A source that has delivered all it ever will (a replay past its last file) says so here;
    // an empty ring buffer behind it is then the end of its data, not a source that stopped.
    void setSourceFinished(bool value, int index);
    bool isSourceFinished(int index);
    bool isSystemStateComplete();

    // Clean-up of one source; an empty cell is left alone.
    void cleanUpDataDescription(int index);
    void cleanUpSourceBuffers(int index);
    void cleanUpSamplingThread(int index);
    void cleanUpProcessingThreads(int index);

    // Teardown of every source, in pipeline order (processing, sampling, buffers, descriptions).
    void deleteAllSourceDataProcessingThreads();
    void deleteAllSourceDataSamplingThreads();
    void deleteAllSourceBuffers();
    void deleteAllSourceDataDescription();
    void deleteAllSinks();

  private:
    template <typename T>
    using Cells = std::vector<std::unique_ptr<RegistryCell<T>>>;

    static size_t pos(int index) { return static_cast<size_t>(index); }

    template <typename T, typename U>
    T* park(std::mutex& mutex, Cells<T>& cells, std::shared_ptr<U> object, int index) {
        std::shared_ptr<T> previous;
        std::lock_guard<std::mutex> lock(mutex);
        RegistryCell<T>& cell = *cells.at(pos(index));
        previous = cell.takeOut();
        cell.park(std::move(object));
        return cell.get();
    }

    template <typename T>
    static RegistryCell<T>* cellAt(std::mutex& mutex, Cells<T>& cells, int index) {
        std::lock_guard<std::mutex> lock(mutex);
        return cells.at(pos(index)).get();
    }

    template <typename T>
    static std::string providerName(std::mutex& mutex, Cells<T>& cells, int index) {
        std::lock_guard<std::mutex> lock(mutex);
        StatusProvider* provider = cells.at(pos(index))->provider();
        return provider != nullptr ? provider->name() : std::string();
    }

    template <typename T>
    static void cleanUp(std::mutex& mutex, Cells<T>& cells, int index);
    template <typename T>
    static void cleanUpAll(std::mutex& mutex, Cells<T>& cells);

    RuntimeTests* m_diagnosis;
    std::vector<std::string> m_sourceVec;
    std::vector<std::string> m_sourceAddressVec;
    std::vector<std::string> m_sourceTypeVec;
    std::vector<int32_t> m_sourceSamplingRate;
    std::vector<bool> m_sourceAddAxisToChannel;
    std::vector<std::string> m_nodesVec;
    std::vector<SourceSecurity> m_securityVec;
    std::vector<std::unique_ptr<SourceCounters>> m_counters;

    std::mutex m_mutexForSourceDDs;
    Cells<GenericDataDescription> m_dataDescriptionVec;
    std::mutex m_mutexForSourceBuffersMQTT;
    Cells<GenericRingBuffer> m_bufferVecMQTT;
    std::mutex m_mutexForSamplingThreads;
    Cells<DataSamplingThread> m_samplingThreadsVec;
    std::mutex m_mutexForProcessingThreadsMQTT;
    Cells<DataProcessingThread> m_MQTTprocessingThreadsVec;

    std::mutex m_mutexForMQTTSinks;
    std::vector<DataSink*> m_MQTTSinksVec;

    std::mutex m_mutexForSystemState;
    std::map<int, bool> m_isSourceConnected;
    std::map<int, bool> m_isSourceFinished;
};
