/*
 * Watches one sink's packet store and shows at most one MQTT_STORE_DEGRADED warning at a time.
 * open runs once to open the store and record any lasting problem. packetBuilt records packet
 * sizes in atomics. update picks the problem to show, probes a failed disk, and raises or clears
 * the warning only when the problem's text changes. The mutex guards what open writes and update
 * reads.
 */
#include "output/MqttStoreHealth.h"

#include <algorithm>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "output/MqttLossLog.h"
#include "output/MqttSinkClock.h"
#include "output/PacketStore.h"

using namespace diagnosis;

namespace {

// How often a store whose last write failed is probed while the broker takes every packet.
constexpr int64_t WRITE_PROBE_MILLIS = 30000;

}  // namespace

MqttStoreHealth::MqttStoreHealth(const MqttSinkDiagnosis& sink, const MqttSinkClock& clock,
                                 PacketStore& store, std::string folder, int maxMegabytes)
    : m_sink(sink),
      m_clock(clock),
      m_store(store),
      m_folder(std::move(folder)),
      m_maxMegabytes(maxMegabytes) {}

void MqttStoreHealth::open(const std::string& source, MqttLossLog& lossLog) {
    // Without a bound there is no disk store to open, so no opening problem is recorded and update
    // is not called here.
    if (m_maxMegabytes <= 0) {
        serviceLogger()->info(
            "MQTT sink {} : packets that cannot be published are kept in memory only",
            m_sink.index());
        return;
    }
    StoreLoss damaged;
    const std::string error = m_store.open(damaged);
    for (const std::string& warning : m_store.openingWarnings()) {
        serviceLogger()->warn("MQTT sink {} : {}", m_sink.index(), warning);
    }
    if (!error.empty()) {
        serviceLogger()->error(
            "MQTT sink {} : the store at {} cannot be used ({}); packets that cannot be published "
            "are kept in memory only",
            m_sink.index(), m_folder, error);
        // Locked because update reads m_openingProblem under the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openingProblem = "The packet store of MQTT sink " + std::to_string(m_sink.index()) +
                           " cannot be used; packets that cannot be published are kept in memory "
                           "only.(Probable Cause: " +
                           error + ")";
    } else if (m_store.samples() > 0) {
        serviceLogger()->info(
            "MQTT sink {} : {} samples of source {} from an earlier run are in the store at {}; "
            "they go out before new data",
            m_sink.index(), m_store.samples(), source, m_folder);
    }
    // A read-only folder is an opening problem too, so it outranks the write-failure text that
    // update would build for the same store.
    if (error.empty() && !m_store.writable()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openingProblem = "The packet store of MQTT sink " + std::to_string(m_sink.index()) +
                           " cannot be written; " + std::to_string(m_store.samples()) +
                           " stored samples are published but stay in the store, new packets are "
                           "kept in memory only.(Probable Cause: the folder " +
                           m_folder + " is read-only)";
    }
    if (damaged.packets > 0) {
        serviceLogger()->warn("MQTT sink {} : the store at {} had damaged records: {}",
                              m_sink.index(), m_folder, damaged.reason);
        // Damaged records that carried neither samples nor bytes are only logged.
        if (damaged.samples > 0 || damaged.bytes > 0) lossLog.report(damaged, true);
    }
    // Raises an opening problem at once; false skips the write probe.
    update(false);
}

// A store problem found at the opening stays for the writer's life; a failed write lasts until
// a write succeeds; an oversized packet until a packet fits again.
void MqttStoreHealth::update(bool connected) {
    // Only one problem is shown, checked in order: opening, then failed write, then oversized
    // packet. Its text is compared with the raised one, so a changed text, such as a new write
    // error, raises the warning again.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_store.onDisk() && !m_store.lastWriteError().empty() && connected &&
        m_store.packets() == 0 &&
        m_clock.steadyMillis() - m_lastWriteProbeMillis >= WRITE_PROBE_MILLIS) {
        // Nothing is written while the broker takes every packet: whether the disk has room
        // again is asked with a probe of a packet's size.
        m_lastWriteProbeMillis = m_clock.steadyMillis();
        // The probe is at least 4096 bytes: a last packet of 1000 bytes probes 4096, and one of 1
        // MB probes 1 MB.
        m_store.probeWrite(static_cast<size_t>(std::max<uint64_t>(m_lastPacketBytes.load(), 4096)));
    }
    std::string problem = m_openingProblem;
    if (problem.empty() && m_store.onDisk() && !m_store.writable()) {
        problem = "The packet store of MQTT sink " + std::to_string(m_sink.index()) +
                  " cannot be written; packets are kept in memory only and the oldest are "
                  "lost.(Probable Cause: " +
                  m_store.lastWriteError() + ")";
    }
    if (problem.empty() && m_packetOversized) {
        problem = "A packet of MQTT sink " + std::to_string(m_sink.index()) +
                  " is larger than the bound of its store; only the newest packet is kept while "
                  "the broker is away.(Probable Cause: storeMaxMegabytes too small for the "
                  "channels and the sampling rate)";
    }
    if (problem == m_raisedProblem) {
        // A clear within the message's hold time leaves it active: it is asked again.
        if (problem.empty() && m_clearPending) {
            m_clearPending = !m_sink.clearTakes(MQTT_STORE_DEGRADED);
        }
        return;
    }
    m_raisedProblem = problem;
    if (problem.empty()) {
        serviceLogger()->info("MQTT sink {} : the store at {} is written again", m_sink.index(),
                              m_folder);
        // A clear that does not take leaves m_clearPending set, so each later update with the same
        // empty problem retries it.
        m_clearPending = !m_sink.clearTakes(MQTT_STORE_DEGRADED);
    } else {
        serviceLogger()->warn("MQTT sink {} : {}", m_sink.index(), problem);
        m_sink.raiseWarning(MQTT_STORE_DEGRADED, problem);
    }
}

void MqttStoreHealth::packetBuilt(uint64_t bytes) {
    if (m_maxMegabytes > 0) {
        // 1024 MB gives 1073741824 bytes; a packet of exactly that size is not oversized.
        const uint64_t bound = static_cast<uint64_t>(m_maxMegabytes) << 20;
        const bool oversized = bytes > bound;
        // Logged only on the change to oversized, not for each oversized packet; the flag resets
        // as soon as a packet fits.
        if (oversized && !m_packetOversized) {
            serviceLogger()->warn(
                "MQTT sink {} : a packet of {} bytes is larger than the store's bound of {} MB "
                "(processing.sinks.mqttWriter.storeMaxMegabytes): while the broker is away only "
                "the newest packet is kept",
                m_sink.index(), bytes, m_maxMegabytes);
        }
        m_packetOversized = oversized;
    }
    // Kept as the size of the write probe.
    m_lastPacketBytes = bytes;
}
