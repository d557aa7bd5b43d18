#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "output/MqttSinkClock.h"
#include "output/MqttSinkDiagnosis.h"

struct StoreLoss;
class VantrelMetaInformation;

// Counts the samples an MQTT sink loses and tells the service log, by reason. Every loss is
// counted at once (in the source's counters, and as a self-diagnosis message); the log gets the
// first one of a reason at once and then one line per ten seconds with the samples lost since,
// so a long outage does not flood it. Safe to call from any thread.
class MqttLossLog {
  public:
    MqttLossLog(const MqttSinkDiagnosis& diagnosis, const MqttSinkClock& clock,
                VantrelMetaInformation& registry)
        : m_diagnosis(diagnosis), m_clock(clock), m_registry(registry) {}

    // `flush`: every loss not yet in the log is logged now. A loss of no packets only logs
    // what is due.
    void report(const StoreLoss& lost, bool flush = false);

  private:
    struct PendingLoss {
        uint64_t samples = 0;  // not yet in the log
        uint64_t packets = 0;
        int64_t lastLogMillis = 0;  // steady clock; 0: never logged
    };

    const MqttSinkDiagnosis m_diagnosis;
    const MqttSinkClock& m_clock;
    VantrelMetaInformation& m_registry;
    std::atomic<uint64_t> m_droppedSamples{0};  // lost since the start
    std::mutex m_mutex;
    std::map<std::string, PendingLoss> m_pending;  // by reason
};
