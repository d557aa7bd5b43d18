#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "output/MqttSinkClock.h"
#include "output/MqttSinkDiagnosis.h"

class MqttLossLog;
class PacketStore;

// Whether an MQTT sink's packet store works as configured, told in the service log and as the
// warning MQTT_STORE_DEGRADED: a problem found at the opening stays for the writer's life, a
// failed write lasts until a write succeeds (while the broker takes every packet and nothing is
// written, a probe asks every 30 s whether the disk has room again), an oversized packet until a
// packet fits again.
class MqttStoreHealth {
  public:
    // `maxMegabytes` 0 or less: the store keeps its packets in memory only.
    MqttStoreHealth(const MqttSinkDiagnosis& sink, const MqttSinkClock& clock, PacketStore& store,
                    std::string folder, int maxMegabytes);

    // Opens the store and tells what it found there; damaged records go to the loss log.
    void open(const std::string& source, MqttLossLog& lossLog);
    // A packet of this many bytes was built for the store.
    void packetBuilt(uint64_t bytes);
    // Raises or clears the warning; the publishing thread's turn.
    void update(bool connected);

  private:
    const MqttSinkDiagnosis m_sink;
    const MqttSinkClock& m_clock;
    PacketStore& m_store;
    const std::string m_folder;
    const int m_maxMegabytes;

    std::atomic<bool> m_packetOversized{false};  // the last packet was larger than the bound
    std::atomic<uint64_t> m_lastPacketBytes{0};
    std::mutex m_mutex;
    std::string m_openingProblem;        // found at the opening; guarded by m_mutex
    std::string m_raisedProblem;         // guarded by m_mutex
    bool m_clearPending = false;         // guarded by m_mutex
    int64_t m_lastWriteProbeMillis = 0;  // steady clock; guarded by m_mutex
};
