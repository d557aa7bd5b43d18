/*
 * Collects one source's samples on the processing thread, renders each full or idle packet through
 * the JSON helper and pushes it into a PacketStore, waking the publishing thread. That thread
 * loops: it supervises the connection, mirrors store counts into the registry, publishes the
 * store's front packet and pops it only after the publisher succeeds, otherwise waiting IDLE_WAIT
 * or RETRY_WAIT. The PacketStore and the publisher are shared by both threads, while
 * m_unSendSamples belongs to the processing thread alone and is mirrored for other threads through
 * the atomic m_unsentCount. stop() halts the publishing thread before flushAtStop builds the last
 * packet, publishes for at most five seconds from the calling thread and persists or counts what
 * remains.
 */
#include "output/AsyncMQTTWriter.h"

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <limits>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/Utf8Text.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "output/MqttSinkClock.h"
#include "output/MqttTopic.h"
#include "output/StoreFolderName.h"
#include "output/qarvMultithreadedMQTTHelper.h"
#include "settings/SettingsHelper.h"

using namespace diagnosis;

namespace {

// How long the publishing thread waits between passes while disconnected or with an empty store;
// storeHeldSamples calls wake() after each stored packet.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// After a publish that failed, the next attempt waits this long (or for a new connection).
constexpr auto RETRY_WAIT = std::chrono::milliseconds(500);
// At an orderly stop, held packets are published for at most this long; the rest stays stored.
constexpr auto STOP_PUBLISH_TIME = std::chrono::seconds(5);
// Samples older than this when published raise the time-difference message.
constexpr int64_t MAX_TIME_DIFFERENCE_MICROS = 10000000;
// A packet's time: five seconds of samples.
constexpr int64_t PARTIAL_PACKET_IDLE_MILLIS = 5000;

}  // namespace

// Delegates with settings read from the SettingsHelper singleton and an empty Services.
AsyncMQTTWriter::AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor)
    : AsyncMQTTWriter(processingThreadIndex, dataDescriptor,
                      MqttWriterSettings::read(*SettingsHelper::getInstance()), {}) {}

// Members are built in declaration order: m_clock and m_sink come before m_lossLog, which takes
// both by reference.
AsyncMQTTWriter::AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor,
                                 MqttWriterSettings settings, Services services)
    : m_processingThreadIndex(processingThreadIndex),
      m_datadescriptor(dataDescriptor),
      m_registry(services.registryOrProcess()),
      m_diagnosis(services.diagnosisOrProcess()),
      m_shutdown(services.shutdownOrProcess()),
      m_clock(services),
      m_sink(*m_diagnosis, processingThreadIndex),
      m_lossLog(m_sink, m_clock, *m_registry),
      m_publishWorker(m_shutdown) {
    sink_Type = processing::MQTT;
    // Must run first: it sets m_topic, m_connection, m_storeMaxMegabytes and m_storeFolder, which
    // everything below uses.
    initializeAsyncMQTTWriter(settings);
    int index = m_processingThreadIndex;
    PacketStore::Options options;
    // A positive megabyte limit makes the store disk-backed in the store folder; zero or less
    // leaves the directory unset and the store stays in memory.
    if (m_storeMaxMegabytes > 0) options.directory = m_storeFolder;
    // In memory ten packets are the bound.
    options.maxBytes = m_storeMaxMegabytes > 0 ? static_cast<uint64_t>(m_storeMaxMegabytes) << 20
                                               : std::numeric_limits<uint64_t>::max();
    // The disk limit is megabytes shifted left by 20, e.g. 1024 becomes 1,073,741,824 bytes.
    m_store = std::make_unique<PacketStore>(options);
    m_storeHealth = std::make_unique<MqttStoreHealth>(m_sink, m_clock, *m_store, m_storeFolder,
                                                      m_storeMaxMegabytes);
    // The helper gets the same registry and shutdown but no diagnosis object.
    m_qarvJsonHelper = std::make_unique<qarvMultithreadedMQTTHelper>(
        m_datadescriptor, index, Services{m_registry, nullptr, m_shutdown});
    // The channels are those the builder took from the description.
    std::vector<std::string> channelTopics;
    // Topics are collected in the helper's channel order, which storeHeldSamples relies on when it
    // pairs messages[c] with channelTopics[c].
    for (int c = 0; c < m_qarvJsonHelper->numberOfChannels(); ++c) {
        std::string key;
        try {
            key = m_datadescriptor->getChannelAt(c).getChannelKey();
        } catch (const std::out_of_range&) {
            break;  // channels removed meanwhile
        }
        channelTopics.push_back(mqtttopic::channel(m_topic, key));
        // When cleaning the key changes it, the published channel topic differs from the requested
        // one, and the warning names both.
        if (mqtttopic::text(key, false) != key) {
            warnChangedTopic(mqtttopic::requestedChannel(m_topic, key), channelTopics.back());
        }
    }
    m_publisher = std::make_unique<MqttPacketPublisher>(
        m_sink, *m_connection, mqtttopic::description(m_topic), std::move(channelTopics));
    // The thread starts only once the store, the helper and the publisher exist, since its first
    // pass already uses them.
    m_publishWorker.start([this] { publishThreadRun(); });
    m_previousTestReadCount = 0;
    serviceLogger()->info("Asynchronous MQTT sink successfully created for processing thread {}",
                          m_processingThreadIndex);
}

void AsyncMQTTWriter::initializeAsyncMQTTWriter(const MqttWriterSettings& settings) {
    // The client id joins the configured id, the thread index and the system milliseconds, e.g.
    // "sink" with index 3 at 123456 ms gives "sink3_123456".
    const std::string clientId = settings.clientId + std::to_string(m_processingThreadIndex) + "_" +
                                 std::to_string(MqttSinkClock::systemMillis());
    const std::string source = m_registry->getSource(m_processingThreadIndex);
    const std::string wanted = mqtttopic::requestedSource(settings.topicPrefix, source);
    m_topic = mqtttopic::source(settings.topicPrefix, source);
    if (m_topic != wanted) warnChangedTopic(wanted, m_topic);
    // The connection gets wake() as its callback, so whatever it signals rouses the publishing
    // thread.
    m_connection = std::make_unique<MqttBrokerConnection>(
        m_sink, m_clock, settings, clientId, mqtttopic::state(m_topic), [this] { wake(); });
    m_allChannel = settings.allChannel;
    m_storeMaxMegabytes = settings.storeMaxMegabytes;
    const std::string root =
        StoreFolderName::root(settings.storeDirectory, FileAndDirectoryNameFactory::baseDirectory(),
                              FileAndDirectoryNameFactory::getApplicationName());
    m_storeFolder = root + StoreFolderName::forSource(source);
    // The folder an earlier version named after the cleaned source name alone is taken over,
    // with what it holds (its packets carry their own topics).
    const std::string earlier = root + StoreFolderName::earlierForm(source);
    // The error_code overloads keep filesystem failures from throwing; an exists() that fails
    // counts as a missing folder.
    std::error_code error;
    // Only for a disk store whose folder does not exist yet while an earlier-form folder does; an
    // existing new folder leaves the earlier one untouched.
    if (m_storeMaxMegabytes > 0 && !std::filesystem::exists(m_storeFolder, error) &&
        std::filesystem::is_directory(earlier, error)) {
        std::filesystem::rename(earlier, m_storeFolder, error);
        if (error) {
            serviceLogger()->warn(
                "MQTT sink {} : the store folder {} of an earlier version could not be renamed to "
                "{} ({}); it is used as it is",
                m_processingThreadIndex, earlier, m_storeFolder, error.message());
            // When the rename fails the earlier folder stays the store folder, so the packets it
            // holds are still read.
            m_storeFolder = earlier;
        } else {
            serviceLogger()->info(
                "MQTT sink {} : the store folder {} of an earlier version is now {}",
                m_processingThreadIndex, earlier, m_storeFolder);
        }
    }
    serviceLogger()->info(
        "Asynchronous MQTT sink successfully initialized for processing "
        "thread {}",
        m_processingThreadIndex);
}

AsyncMQTTWriter::~AsyncMQTTWriter() {
    serviceLogger()->info("AsyncMQTTWriter::~AsyncMQTTWriter()");
    // A writer deleted without a stop still keeps what it holds.
    stop();
    m_qarvJsonHelper.reset();
    m_connection->close();
    // What holds allocations of the client library goes before the client: they live in the
    // library's own heap, which its last client takes along.
    m_publisher->forgetInFlight();
    m_connection.reset();
    m_unSendSamples.clear();
}

void AsyncMQTTWriter::warnChangedTopic(const std::string& wanted, const std::string& used) {
    serviceLogger()->warn(
        "MQTT sink {} : the topic {} is published as {} (\"+\", \"#\" and NUL in a topic level, "
        "\"/\" in a source name or channel key become \"_\")",
        m_processingThreadIndex, utf8text::toUtf8(wanted), used);
}

bool AsyncMQTTWriter::isConnected() const { return m_connection->isConnected(); }

// The count of the packet being collected comes from the atomic mirror, so a caller on another
// thread never reads m_unSendSamples.
size_t AsyncMQTTWriter::unsentSamples() const {
    return m_unsentCount.load() + static_cast<size_t>(m_store->samples());
}

void AsyncMQTTWriter::start() {
    m_storeHealth->open(m_registry->getSource(m_processingThreadIndex), m_lossLog);
    m_connection->open(MqttPacketPublisher::LIBRARY_BUFFERED_MESSAGES);
}

void AsyncMQTTWriter::dataInput(DataSample& sample, int& packetSize) {
    // The time of the last input drives flushPending's idle check.
    m_lastInputMillis = m_clock.steadyMillis();
    m_unSendSamples.push_back(sample);
    checkReadCounter(sample.getDataSampleReadCount());
    // A negative packetSize counts as 0, so every sample then forms its own packet; with 50, a
    // packet is stored at the 50th sample.
    const size_t packet = static_cast<size_t>(std::max(packetSize, 0));
    if (m_unSendSamples.size() >= packet) {
        // The result is ignored: when rendering is interrupted the samples stay collected and are
        // tried again with the next input or at the stop.
        storeHeldSamples(false);
    }
    m_unsentCount.store(m_unSendSamples.size());
}

// A packet that stays incomplete because nothing new arrived for a packet's time (the end of a
// replay, a stopped machine) goes out as it is.
void AsyncMQTTWriter::flushPending(int&) {
    if (m_unSendSamples.empty()) return;
    // With the last input at 10,000 ms, a call at 15,000 ms stores the partial packet; at 14,999
    // ms it keeps waiting.
    if (m_clock.steadyMillis() - m_lastInputMillis >= PARTIAL_PACKET_IDLE_MILLIS) {
        storeHeldSamples(false);
        m_unsentCount.store(m_unSendSamples.size());
    }
}

// The indexed overload does nothing; samples reach this writer only through the two-argument form.
void AsyncMQTTWriter::dataInput(int, DataSample&, int&) {}

bool AsyncMQTTWriter::storeHeldSamples(bool atStop) {
    if (m_unSendSamples.empty()) return true;
    StoredPacket packet;
    packet.samples = static_cast<uint32_t>(m_unSendSamples.size());
    // The oldest sample's time, which comparePublishTime later measures against the time of
    // publishing.
    packet.firstTimestamp = m_unSendSamples.front().getUnixTimeStamp();
    if (m_allChannel) {
        std::string message = atStop ? m_qarvJsonHelper->createAllChannelMessageAtStop(
                                           m_unSendSamples, m_processingThreadIndex)
                                     : m_qarvJsonHelper->createAllChannelMessage(
                                           m_unSendSamples, m_processingThreadIndex);
        // An empty message returns before the samples are cleared, so none are lost.
        if (message.empty()) return false;
        packet.messages.emplace_back(mqtttopic::allChannels(m_topic), std::move(message));
    } else {
        std::vector<std::string> messages =
            m_qarvJsonHelper->createChannelMessages(m_unSendSamples, atStop);
        const std::vector<std::string>& channelTopics = m_publisher->channelTopics();
        // With no channel topics an empty message list is accepted, and the packet carries no
        // channel messages.
        if (messages.empty() && !channelTopics.empty()) return false;
        // The smaller count is used, so surplus messages or surplus topics are left out.
        const size_t channels = std::min(messages.size(), channelTopics.size());
        packet.messages.reserve(channels);
        for (size_t c = 0; c < channels; ++c) {
            // An oversized channel message is logged and left out; the packet is still stored with
            // the other channels.
            if (messages[c].size() > MqttPacketPublisher::MAX_MESSAGE_BYTES) {
                serviceLogger()->error("MQTT sink {} : message could be too large: {} bytes",
                                       m_processingThreadIndex, messages[c].size());
                continue;
            }
            packet.messages.emplace_back(channelTopics[c], std::move(messages[c]));
        }
    }
    packet.description = m_qarvJsonHelper->getJSONDataDescription();
    m_storeHealth->packetBuilt(packet.bytes());
    // clear() keeps the capacity; the reserve makes room for the last packet's size plus five so
    // an equal next packet does not reallocate.
    const size_t reserve = m_unSendSamples.size() + 5;
    m_unSendSamples.clear();
    m_unSendSamples.reserve(reserve);
    const bool connected = isConnected();
    // Whatever the store drops on the push goes to the loss log; the second argument tells the
    // store the broker is unreachable.
    m_lossLog.report(m_store->push(std::move(packet), !connected));
    if (!connected) {
        m_sink.raise(MQTT_NOT_CONNECTED_PACKET_WAITING,
                     "Asynchronous MQTT client is unable to connect to MQTT broker.(Probable "
                     "Cause: MQTT client disconnected from broker)");
    }
    wake();
    return true;
}

bool AsyncMQTTWriter::publishStoredPacket() {
    StoreLoss damaged;
    // front() also reports stored packets it could not read, which go to the loss log; a null
    // packet means an empty store and counts as success.
    std::shared_ptr<const StoredPacket> packet = m_store->front(damaged);
    m_lossLog.report(damaged);
    if (!packet) return true;

    // Packets of an earlier version kept no description: they go out under the current one
    // (a copy of their own; the store's packet stays as it was read).
    if (packet->description.empty()) {
        auto described = std::make_shared<StoredPacket>(*packet);
        described->description = m_qarvJsonHelper->getJSONDataDescription();
        packet = std::move(described);
    }
    // On failure the packet stays at the front and the same packet is tried again, so packets
    // leave in order.
    if (!m_publisher->publish(packet, m_store->frontGeneration())) return false;
    m_store->popFront();
    SourceCounters::add(m_registry->counters(m_processingThreadIndex).samplesPublished,
                        packet->samples);
    comparePublishTime(packet->firstTimestamp);
    // One acknowledged packet clears all six connection and delivery messages at once.
    for (int code :
         {MQTT_CONNECTION_LOST, MQTT_SEND_FAILED, MQTT_DATA_LOSS, MQTT_NOT_CONNECTED_PACKET_WAITING,
          MQTT_PUBLISH_TIMEOUT, MQTT_PUBLISH_FAILED}) {
        m_sink.clear(code);
    }
    return true;
}

void AsyncMQTTWriter::wake() { m_publishWorker.wake(); }

void AsyncMQTTWriter::publishThreadRun() {
    while (!m_publishWorker.stopRequested()) {
        // Each pass mirrors the store's sample count into the registry for status readers.
        m_registry->counters(m_processingThreadIndex).samplesInStore.store(m_store->samples());
        m_connection->supervise();
        // An empty loss lets the loss log write out counts it still holds back.
        m_lossLog.report(StoreLoss{});  // losses still to be logged
        m_connection->announceOnline();
        m_storeHealth->update(isConnected());
        if (isConnected() && m_store->packets() == 0) {
            // The last packets may have been built under an earlier description.
            m_publisher->republishDescription(m_qarvJsonHelper->getJSONDataDescription());
        }
        if (!isConnected() || m_store->packets() == 0) {
            if (!isConnected() && m_store->onDisk() && m_store->packetsInMemory() > 0) {
                // The broker went away with packets waiting: they go to disk as well.
                StoreLoss lost;
                m_store->persist(lost);
                m_lossLog.report(lost);
            }
            m_publishWorker.waitFor(IDLE_WAIT);
            continue;
        }
        // A failed publish waits RETRY_WAIT before the same packet is tried again; a success loops
        // at once to the next packet.
        if (!publishStoredPacket()) {
            m_publishWorker.waitFor(RETRY_WAIT);
        }
    }
    serviceLogger()->info("Exiting publishing thread of MQTT sink {}", m_processingThreadIndex);
}

void AsyncMQTTWriter::comparePublishTime(int64_t measuredtime) {
    // A replay publishes samples of the past: their age says nothing about this service.
    if (m_datadescriptor->getSamplingType() == "FILEIMPORT") return;
    // Both times are in the unit of MAX_TIME_DIFFERENCE_MICROS: a first sample 12,000,000 older
    // than now raises the message, and a later packet within 10,000,000 clears it.
    const double difference =
        static_cast<double>(m_diagnosis->getCurrentTimeInUTC() - measuredtime);
    if (difference > static_cast<double>(MAX_TIME_DIFFERENCE_MICROS)) {
        m_sink.raise(MQTT_TIME_DIFFERENCE_GROWING,
                     "Growing time difference to physical data source.(Probable Cause: "
                     "Packet size too "
                     "high. Please ignore if FILEIMPORT is being run.)");
    } else {
        m_sink.clear(MQTT_TIME_DIFFERENCE_GROWING);
    }
}

void AsyncMQTTWriter::checkReadCounter(uint16_t currentCounter) {
    // A count of 1 restarts the sequence and is always accepted; otherwise it must be exactly the
    // previous count plus one, e.g. previous 7 then 8 clears, then 10 raises.
    if (currentCounter == 1) {
        m_previousTestReadCount = 0;
        m_sink.clear(MQTT_READ_COUNT_INCORRECT);
    } else if (static_cast<int>(currentCounter) - static_cast<int>(m_previousTestReadCount) == 1) {
        m_sink.clear(MQTT_READ_COUNT_INCORRECT);
    } else {
        m_sink.raise(MQTT_READ_COUNT_INCORRECT,
                     "Incorrect read count in MQTT Sink " +
                         std::to_string(m_processingThreadIndex) + " .Current Read count is " +
                         std::to_string(currentCounter) + ". Previous count was " +
                         std::to_string(m_previousTestReadCount) +
                         ". (Probable Cause:Source maybe disconnected)");
    }
    // Stored in every case, so after a gap the next consecutive count clears the message again.
    m_previousTestReadCount = currentCounter;
}

void AsyncMQTTWriter::stop() {
    if (m_stopped) return;
    m_stopped = true;
    {
        if (m_publishWorker.started()) {
            // The publishing thread is stopped first, which leaves the final publishing to
            // flushAtStop on this thread.
            m_publishWorker.stop();
            serviceLogger()->info(
                "The publishing thread for MQTT sink {} has completed "
                "execution and joined the "
                "processing thread for MQTT sink {}.",
                m_processingThreadIndex, m_processingThreadIndex);
        } else {
            serviceLogger()->info(
                "The publishing thread for MQTT sink {} has returned as a "
                "nullptr and joined the "
                "processing thread for MQTT sink {}.",
                m_processingThreadIndex, m_processingThreadIndex);
        }
    }
    flushAtStop();
    // The helper's workers stop only after the flush, which still needs the helper to render the
    // last packet.
    m_qarvJsonHelper->stop();
    m_qarvJsonHelper->joinJsonProcessingWorkerThreads();
}

void AsyncMQTTWriter::flushAtStop() {
    // Counted before the last packet is built: samples still collected plus those already stored.
    const uint64_t held = m_unSendSamples.size() + m_store->samples();
    storeHeldSamples(true);
    m_unsentCount.store(0);
    // With the broker there, what is held goes out now, for a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + STOP_PUBLISH_TIME;
    // Publishing ends when the store is empty, the broker is gone, five seconds have passed or a
    // publish fails.
    while (m_store->packets() > 0 && isConnected() && std::chrono::steady_clock::now() < deadline) {
        if (!publishStoredPacket()) break;
    }
    const uint64_t left = m_store->samples();
    const std::string source = m_registry->getSource(m_processingThreadIndex);
    // E.g. 300 held and 100 left logs 200 samples published.
    if (held > left) {
        serviceLogger()->info("MQTT sink {} : published the {} samples held at the stop",
                              m_processingThreadIndex, held - left);
    }
    if (left > 0) {
        StoreLoss lost;
        const uint64_t kept = m_store->persist(lost);
        m_lossLog.report(lost);
        if (kept > 0) {
            serviceLogger()->info(
                "MQTT sink {} : {} samples of source {} kept in the store at {} for the next "
                "start",
                m_processingThreadIndex, kept, source, m_storeFolder);
        }
        // What was neither kept nor counted as lost by the store is dropped: 300 left, 20 lost and
        // 250 kept gives 30 samples dropped by the sink.
        if (left - lost.samples > kept) {
            SourceCounters::add(m_registry->counters(m_processingThreadIndex).samplesDroppedBySink,
                                left - lost.samples - kept);
            serviceLogger()->warn(
                "MQTT sink {} : {} samples of source {} could not be sent before the stop and "
                "are lost",
                m_processingThreadIndex, left - lost.samples - kept, source);
        }
    }
    m_lossLog.report(StoreLoss{}, true);
    // What stays for the next start is on disk; memory goes with the writer.
    m_registry->counters(m_processingThreadIndex).samplesInStore.store(m_store->samplesOnDisk());
}

void AsyncMQTTWriter::status(boost::property_tree::ptree& tree, int) {
    // The constructor sets sink_Type to MQTT, so a writer built here reports "MQTT".
    tree.put("Processing type", sink_Type == processing::CSV    ? "CSV"
                                : sink_Type == processing::MQTT ? "MQTT"
                                                                : "Invalid_Value");
    tree.put("Number of unsent samples", std::to_string(unsentSamples()));
}
