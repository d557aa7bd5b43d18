/*
 * Adds a loss to the running totals under the mutex and, still under it, picks the reasons whose
 * log line is due and resets their counts. The warnings go out after the lock is released, so a
 * slow logger does not hold up other threads that report losses. The self-diagnosis is raised on
 * every call that carries packets.
 */
#include "output/MqttLossLog.h"

#include <utility>
#include <vector>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "model/VantrelMetaInformation.h"
#include "output/MqttSinkClock.h"
#include "output/PacketStore.h"

namespace {

// Losses of one kind that keep coming are logged at most this often, with their count.
constexpr int64_t LOSS_LOG_MILLIS = 10000;

}  // namespace

void MqttLossLog::report(const StoreLoss& lost, bool flush) {
    const int index = m_diagnosis.index();
    std::vector<std::pair<std::string, PendingLoss>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A call with no packets only checks which pending reasons are due, so it can flush or log
        // a reason that has gone quiet.
        if (lost.packets > 0) {
            m_droppedSamples += lost.samples;
            SourceCounters::add(m_registry.counters(index).samplesDroppedBySink, lost.samples);
            PendingLoss& pending = m_pending[lost.reason];
            pending.samples += lost.samples;
            pending.packets += lost.packets;
        }
        const int64_t now = m_clock.steadyMillis();
        for (auto& [reason, pending] : m_pending) {
            if (pending.packets == 0) continue;
            // Due when flushing, when the reason was never logged, or when ten seconds have
            // passed: last logged at 1000 ms, a loss at 8000 ms waits (7000 < 10000), one at 11000
            // ms is logged.
            if (flush || pending.lastLogMillis == 0 ||
                now - pending.lastLogMillis >= LOSS_LOG_MILLIS) {
                due.emplace_back(reason, pending);
                // Zeroing the counts means the next line for this reason reports only what was
                // lost after this one.
                pending.samples = pending.packets = 0;
                pending.lastLogMillis = now;
            }
        }
    }
    if (lost.packets > 0) {
        m_diagnosis.raise(diagnosis::MQTT_DATA_LOSS,
                          "Data loss occurs inside Asynchronous MQTT "
                          "sink.(Probable Cause: MQTT client has "
                          "been disconnected from the broker and reconnection "
                          "is not a success.)");
    }
    if (due.empty()) return;
    // The source name is looked up only when at least one line is written.
    const std::string source = m_registry.getSource(index);
    for (const auto& [reason, pending] : due) {
        // A full store names the running total since the start instead of the packet count.
        if (reason == StoreLoss::FULL) {
            serviceLogger()->warn(
                "MQTT sink {} : the store is full: dropped the {} oldest samples of source {} ({} "
                "dropped so far)",
                index, pending.samples, source, m_droppedSamples.load());
        } else {
            serviceLogger()->warn(
                "MQTT sink {} : {} samples of source {} in {} packets are lost: {}", index,
                pending.samples, source, pending.packets, reason);
        }
    }
}
