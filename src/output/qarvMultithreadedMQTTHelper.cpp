#include "output/qarvMultithreadedMQTTHelper.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "frame/LoggerUtils.h"
#include "frame/ProcessExit.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "output/JsonText.h"

namespace {

// How often a waiting caller looks at the shutdown engine, which cannot wake it.
constexpr auto SHUTDOWN_CHECK_PERIOD = std::chrono::milliseconds(100);
// Samples between two shutdown checks while rendering a channel.
constexpr std::size_t SAMPLES_PER_SHUTDOWN_CHECK = 1024;
// Typical length of one rendered value with its quotes and separator, to size the output.
constexpr std::size_t EXPECTED_VALUE_CHARS = 22;

std::shared_ptr<spdlog::logger> log() { return LoggerUtils::getInstance()->logger(); }

std::size_t slot(int index) { return static_cast<std::size_t>(index); }

// A fixed stack buffer that collects small pieces and hands them to the output string in large
// blocks, so the per-value work is a few byte writes.
class ChunkWriter {
  public:
    explicit ChunkWriter(std::string& out) : m_out(out) {}
    ~ChunkWriter() { flush(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Room for at least `size` characters; write them, then commit the new end.
    char* reserve(std::size_t size) {
        if (m_used + size > sizeof m_buffer) flush();
        return m_buffer + m_used;
    }
    char* end() { return m_buffer + sizeof m_buffer; }
    void commit(char* newEnd) { m_used = static_cast<std::size_t>(newEnd - m_buffer); }
    void flush() {
        m_out.append(m_buffer, m_used);
        m_used = 0;
    }

  private:
    std::string& m_out;
    std::size_t m_used = 0;
    char m_buffer[8192];
};

// The quoted values of one channel, separated by commas: numbers through `writeNumber` (at most
// `maxNumberChars` characters), texts escaped. False as soon as `stopAsked()` holds; it is asked
// every SAMPLES_PER_SHUTDOWN_CHECK samples when `honourShutdown` is set.
template <typename WriteNumber, typename StopAsked>
bool appendChannelValues(std::string& out, const std::vector<DataSample>& samples, int channel,
                         bool honourShutdown, StopAsked stopAsked, std::size_t maxNumberChars,
                         WriteNumber writeNumber) {
    ChunkWriter writer(out);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (honourShutdown && i % SAMPLES_PER_SHUTDOWN_CHECK == 0 && stopAsked()) {
            return false;
        }
        const DataSample& sample = samples[i];
        if (sample.getSensorTypeData(channel) == DataSample::TYPE_NUMBER) {
            char* p = writer.reserve(maxNumberChars + 3);
            if (i > 0) *p++ = ',';
            *p++ = '"';
            p = writeNumber(p, writer.end(), sample.getDoubleValue(channel));
            *p++ = '"';
            writer.commit(p);
        } else {
            writer.flush();
            if (i > 0) out += ',';
            out += '"';
            jsontext::appendEscaped(out, sample.getStringValue(channel));
            out += '"';
        }
    }
    return true;
}

}  // namespace

qarvMultithreadedMQTTHelper::qarvMultithreadedMQTTHelper(GenericDataDescription* dataDescriptor,
                                                         int& sinkIndex,
                                                         VantrelMetaInformation* registry,
                                                         ShutdownEngine* shutdown)
    : m_sinkIndex(sinkIndex),
      m_datadescriptor(dataDescriptor),
      m_registry(registry != nullptr ? registry : VantrelMetaInformation::getInstance()),
      m_shutdown(shutdown != nullptr ? shutdown : ShutdownEngine::instance()),
      m_footer("}") {
    m_valueCharsEstimate.store(EXPECTED_VALUE_CHARS);
    try {
        m_qarvUri = m_registry->getSource(m_sinkIndex);
    } catch (const std::out_of_range&) {
        log()->error("MQTT sink {} : no source with this index is registered", m_sinkIndex);
        log()->flush();
    }
    m_uriJson = jsontext::escaped(m_qarvUri);

    m_headerDDObjects = {
        {"message_type", "MQTT"}, {"key", "DataDescription"}, {"source_id", m_uriJson}};
    m_headerDCObjects = {
        {"message_type", "MQTT"}, {"key", "DataContent"}, {"source_id", m_uriJson}};

    m_header_dd = createHeader(CREATE_DATA_DESCRIPTION_FOR_MQTT);
    m_datadescriptionString = m_header_dd + createBodyForDataDescription() + m_footer;
    m_header_dc = createHeader(CREATE_DATA_CONTENT_FOR_MQTT);

    const int channels = numberOfChannels();
    m_channelStrings.resize(slot(channels));
    m_pending.resize(slot(channels));
    m_results.resize(slot(channels));

    // Workers for the cores, not for the channels. The caller of createBodyNode renders as
    // well, so the rendering pool leaves it one core.
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int busy = std::min(channels, cores);
    createMQTTPublishingThreads(std::max(1, busy));
    createRenderingWorkers(std::max(1, busy - 1));
    log()->info(
        "MQTT sink {} : message builder for {} channels with {} rendering and {} per-channel "
        "workers",
        m_sinkIndex, channels, renderingWorkerCount(), perChannelWorkerCount());
    log()->flush();
}

qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper() {
    log()->info("qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper()");
    log()->flush();
    stop();
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        m_exitRendering = true;
    }
    m_renderWork.notify_all();
    // Reverse order of creation: rendering workers, then the per-channel workers.
    for (auto it = m_renderingWorkers.rbegin(); it != m_renderingWorkers.rend(); ++it) {
        if (it->joinable()) it->join();
    }
    std::lock_guard<std::mutex> lock(m_perChannelThreadsMutex);
    for (auto it = m_perChannelWorkers.rbegin(); it != m_perChannelWorkers.rend(); ++it) {
        if (it->joinable()) it->join();
    }
}

std::string qarvMultithreadedMQTTHelper::getJSONDataDescription() {
    return m_datadescriptionString;
}

std::string qarvMultithreadedMQTTHelper::getHeader() {
    return createHeader(CREATE_DATA_CONTENT_FOR_MQTT_ALL_CHANNELS);
}

std::string qarvMultithreadedMQTTHelper::createHeader(int kind) const {
    const auto& objects =
        kind != CREATE_DATA_DESCRIPTION_FOR_MQTT ? m_headerDCObjects : m_headerDDObjects;
    std::string header = "{\"header\": { ";
    std::size_t written = 0;
    for (const auto& [key, value] : objects) {
        header += '"';
        header += key;
        header += "\": \"";
        header += value;
        header += ++written < objects.size() ? "\"," : "\"},";
    }
    return header;
}

std::string qarvMultithreadedMQTTHelper::createBodyForDataDescription() {
    // A copy of the channels first: the description may change while it is read.
    std::vector<ChannelDescription> channels;
    if (m_datadescriptor != nullptr) {
        const int count = m_datadescriptor->getNumberOfChannels();
        try {
            for (int i = 0; i < count; ++i) channels.push_back(m_datadescriptor->getChannelAt(i));
        } catch (const std::out_of_range&) {
            // Channels removed meanwhile: keep those read.
        }
        m_samplingRate = m_datadescriptor->getSamplingRate();
    }

    std::string body = "\"body\":{\"uri\": \"" + m_uriJson + "\",\"normalizationOfTimeToSec\": ";
    jsontext::appendFixed6(body, 1e-6);
    body += ",\"channelDescriptions\": [";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const ChannelDescription& channel = channels[i];
        m_channelKeys.push_back(jsontext::escaped(channel.getChannelKey()));
        body += "{\"key\": \"";
        body += m_channelKeys.back();
        const std::pair<const char*, std::string> labels[] = {
            {"\"path\": \"", channel.getChannelDescription()},
            {"\"type\": \"", channel.getChannelType()},
            {"\"axis\": \"", channel.getChannelAxis()},
            {"\"name\": \"", channel.getChannelName()},
            {"\"unit\": \"", channel.getChannelUnit()},
            {"\"source\": \"", channel.getChannelSource()}};
        for (const auto& [opening, value] : labels) {
            body += "\",";
            body += opening;
            jsontext::appendEscaped(body, value);
        }
        body += "\",\"min\": ";
        jsontext::appendFixed6(body, channel.getChannelMinVal());
        body += ",\"max\": ";
        jsontext::appendFixed6(body, channel.getChannelMaxVal());
        body += "}";
        body += i + 1 < channels.size() ? "," : "],";
    }
    if (channels.empty()) body += "],";
    body += "\"frequency\": ";
    jsontext::appendInt(body, m_samplingRate);
    body += "}";
    return body;
}

bool qarvMultithreadedMQTTHelper::shutdownReported() const { return m_shutdown->inShutdown(); }

void qarvMultithreadedMQTTHelper::checkSampleSizes(const std::vector<DataSample>& samples) const {
    const int channels = numberOfChannels();
    for (const DataSample& sample : samples) {
        if (sample.size() < channels) {
            // The first channel the sample lacks.
            std::cout << "Array index " << sample.size() << " out of bound in DataSample[], exiting"
                      << std::endl;
            exitOnFatalError();
        }
    }
}

// ---- All-channel message ----------------------------------------------------------------

std::string qarvMultithreadedMQTTHelper::createBodyNode(std::vector<DataSample>& samples,
                                                        int index) {
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    if (shutdownReported()) return "";
    checkSampleSizes(samples);
    std::string sourceName;
    try {
        sourceName = m_registry->getSource(index);
    } catch (const std::out_of_range&) {
        log()->error("MQTT sink {} : no source with index {} for the data content", m_sinkIndex,
                     index);
        log()->flush();
        return "";
    }

    if (!renderInParallel(samples, false)) return "";
    std::string body = assembleBody(samples, sourceName, m_channelStrings);
    // The next packet's channels reserve about what this one's values took, and the channel
    // texts are not kept between packets: with thousands of channels they are megabytes.
    const std::size_t values = samples.size() * slot(numberOfChannels());
    if (values > 0) {
        const std::size_t perValue = body.size() / values + 2;
        m_valueCharsEstimate.store(std::clamp<std::size_t>(perValue, 4, EXPECTED_VALUE_CHARS));
    }
    for (std::string& channel : m_channelStrings) std::string().swap(channel);
    return body;
}

bool qarvMultithreadedMQTTHelper::renderInParallel(const std::vector<DataSample>& samples,
                                                   bool perChannelMessages) {
    const int channels = numberOfChannels();
    bool complete = true;
    {
        std::unique_lock<std::mutex> lock(m_renderMutex);
        m_renderSamples = &samples;
        m_renderMessages = perChannelMessages;
        // Blocks of channels, a few per thread, so that a claim costs little beside the work.
        const int threads = renderingWorkerCount() + 1;
        m_channelsPerClaim = std::max(1, channels / (4 * threads));
        m_nextChannelToRender = 0;
        m_channelsInFlight = 0;
        m_channelsRendered = 0;
        m_renderAbandoned = false;
        // One wake-up per packet; the caller renders as well.
        if (channels > m_channelsPerClaim) m_renderWork.notify_all();
        intern_renderClaimedChannels(lock);
        // The workers may still hold channels. At shutdown nothing new is claimed, but the
        // packet stays referenced until every held channel is given back.
        while (!intern_renderFinished()) {
            if (shutdownReported()) {
                m_renderAbandoned = true;
                m_nextChannelToRender = channels;
            }
            m_renderDone.wait_for(lock, SHUTDOWN_CHECK_PERIOD);
        }
        complete = m_channelsRendered == channels;
        m_renderSamples = nullptr;
    }
    if (!complete) {
        log()->info("MQTT sink {} : shutdown reported, the packet of {} samples is not rendered",
                    m_sinkIndex, samples.size());
        log()->flush();
    }
    return complete;
}

std::vector<std::string> qarvMultithreadedMQTTHelper::createChannelMessages(
    std::vector<DataSample>& samples, bool atStop) {
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    if (!atStop && shutdownReported()) return {};
    checkSampleSizes(samples);
    // The timestamp list is the same in every message of the packet.
    m_packetStamps.clear();
    m_packetStamps.reserve(samples.size() * 18 + 32);
    m_packetStamps += "\"timestamp\": [";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) m_packetStamps += ',';
        jsontext::appendInt(m_packetStamps, samples[i].getUnixTimeStamp());
    }
    m_packetStamps += "],";
    std::vector<std::string> messages(slot(numberOfChannels()));
    if (atStop) {
        for (int c = 0; c < numberOfChannels(); ++c) {
            renderChannelMessage(samples, c, messages[slot(c)], false);
        }
        return messages;
    }
    if (!renderInParallel(samples, true)) return {};
    messages.swap(m_channelStrings);
    m_channelStrings.resize(messages.size());
    return messages;
}

bool qarvMultithreadedMQTTHelper::renderChannelMessage(const std::vector<DataSample>& samples,
                                                       int channel, std::string& out,
                                                       bool honourShutdown) const {
    const std::string& key = m_channelKeys[slot(channel)];
    out.clear();
    out.reserve(m_header_dc.size() + m_uriJson.size() + m_packetStamps.size() + key.size() + 64 +
                samples.size() * EXPECTED_VALUE_CHARS);
    out += m_header_dc;
    out += "\"body\":{\"uri\": \"";
    out += m_uriJson;
    out += "\",";
    out += m_packetStamps;
    out += "\"dataValues\":{\"key\": \"";
    out += key;
    out += "\",\"value\": [";
    if (!appendChannelValues(
            out, samples, channel, honourShutdown, [this] { return shutdownReported(); },
            jsontext::FIXED6_MAX_CHARS, jsontext::writeFixed6)) {
        return false;
    }
    out += "]}}}";
    return true;
}

std::string qarvMultithreadedMQTTHelper::createBodyNodeAtStop(std::vector<DataSample>& samples,
                                                              int index) {
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    checkSampleSizes(samples);
    std::string sourceName;
    try {
        sourceName = m_registry->getSource(index);
    } catch (const std::out_of_range&) {
        return "";
    }
    std::vector<std::string> objects(slot(numberOfChannels()));
    for (int c = 0; c < numberOfChannels(); ++c) {
        renderChannelObject(samples, c, objects[slot(c)], false);
    }
    return assembleBody(samples, sourceName, objects);
}

std::string qarvMultithreadedMQTTHelper::assembleBody(
    const std::vector<DataSample>& samples, const std::string& sourceName,
    const std::vector<std::string>& channelObjects) const {
    const int channels = numberOfChannels();
    std::size_t size = 64 + m_uriJson.size() + sourceName.size() + samples.size() * 18;
    for (const std::string& object : channelObjects) size += object.size() + 1;
    std::string body;
    body.reserve(size);
    body += "\"body\":{\"uri\": \"";
    body += m_uriJson;
    body += "\",\"source\": \"";
    jsontext::appendEscaped(body, sourceName);
    body += "\",\"timestamp\": [";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) body += ',';
        jsontext::appendInt(body, samples[i].getUnixTimeStamp());
    }
    body += "],\"dataValues\":[";
    for (int c = 0; c < channels; ++c) {
        if (c > 0) body += ',';
        body += channelObjects[slot(c)];
    }
    body += "]}}";
    return body;
}

bool qarvMultithreadedMQTTHelper::intern_renderFinished() const {
    return m_channelsInFlight == 0 &&
           (m_renderAbandoned || m_channelsRendered == numberOfChannels());
}

void qarvMultithreadedMQTTHelper::intern_renderClaimedChannels(std::unique_lock<std::mutex>& lock) {
    const int channels = numberOfChannels();
    while (m_renderSamples != nullptr && m_nextChannelToRender < channels) {
        const int first = m_nextChannelToRender;
        const int end = std::min(channels, first + m_channelsPerClaim);
        m_nextChannelToRender = end;
        ++m_channelsInFlight;
        const std::vector<DataSample>& samples = *m_renderSamples;
        const bool messages = m_renderMessages;
        lock.unlock();
        bool rendered = true;
        for (int channel = first; channel < end && rendered; ++channel) {
            std::string& out = m_channelStrings[slot(channel)];
            rendered = messages ? renderChannelMessage(samples, channel, out)
                                : renderChannelObject(samples, channel, out);
        }
        lock.lock();
        --m_channelsInFlight;
        if (rendered) {
            m_channelsRendered += end - first;
        } else {
            m_renderAbandoned = true;
            m_nextChannelToRender = channels;
        }
        if (intern_renderFinished()) m_renderDone.notify_all();
    }
}

void qarvMultithreadedMQTTHelper::jsonWorkerThread(int /*worker*/) {
    std::unique_lock<std::mutex> lock(m_renderMutex);
    for (;;) {
        m_renderWork.wait(lock, [this] {
            return m_exitRendering ||
                   (m_renderSamples != nullptr && m_nextChannelToRender < numberOfChannels());
        });
        if (m_exitRendering) return;
        intern_renderClaimedChannels(lock);
    }
}

bool qarvMultithreadedMQTTHelper::renderChannelObject(const std::vector<DataSample>& samples,
                                                      int channel, std::string& out,
                                                      bool honourShutdown) const {
    out.clear();
    out.reserve(samples.size() * m_valueCharsEstimate.load() + m_channelKeys[slot(channel)].size() +
                32);
    out += "{ \"key\": \"";
    out += m_channelKeys[slot(channel)];
    out += "\", \"value\": [";
    if (!appendChannelValues(
            out, samples, channel, honourShutdown, [this] { return shutdownReported(); },
            jsontext::G17_MAX_CHARS, jsontext::writeG17)) {
        return false;
    }
    out += "]}";
    return true;
}

// ---- Per-channel messages ---------------------------------------------------------------

void qarvMultithreadedMQTTHelper::pushDataForProcessing(std::vector<DataSample>& samples) {
    const int channels = numberOfChannels();
    if (m_exitJsonProcessingHelperThread.load() || shutdownReported() || channels == 0 ||
        samples.empty()) {
        return;
    }
    checkSampleSizes(samples);

    // The texts are made before the lock is taken; each channel's packet then goes in whole.
    std::vector<PendingPacket> packets(slot(channels));
    for (PendingPacket& packet : packets) {
        packet.values.reserve(samples.size());
        packet.timeStamps.reserve(samples.size());
    }
    for (const DataSample& sample : samples) {
        const int64_t stamp = sample.getUnixTimeStamp();
        for (int c = 0; c < channels; ++c) {
            PendingPacket& packet = packets[slot(c)];
            if (sample.getSensorTypeData(c) == DataSample::TYPE_NUMBER) {
                packet.values.push_back(jsontext::fixed6(sample.getDoubleValue(c)));
            } else {
                packet.values.push_back(sample.getStringValue(c));
            }
            packet.timeStamps.push_back(stamp);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        for (int c = 0; c < channels; ++c) {
            PendingChannel& pending = m_pending[slot(c)];
            pending.packets.push_back(std::move(packets[slot(c)]));
            if (!pending.scheduled) {
                pending.scheduled = true;
                m_readyChannels.push_back(c);
            }
        }
    }
    m_pendingWork.notify_all();
}

void qarvMultithreadedMQTTHelper::runWorker(int /*worker*/) {
    std::unique_lock<std::mutex> lock(m_pendingMutex);
    for (;;) {
        m_pendingWork.wait(lock, [this] {
            return m_exitJsonProcessingHelperThread.load() || !m_readyChannels.empty();
        });
        if (m_exitJsonProcessingHelperThread.load() || shutdownReported()) return;
        int channel = m_readyChannels.front();
        m_readyChannels.pop_front();
        PendingChannel& pending = m_pending[slot(channel)];
        // This worker owns the channel until its packets are done, so they stay in order.
        while (!pending.packets.empty() && !m_exitJsonProcessingHelperThread.load()) {
            PendingPacket packet = std::move(pending.packets.front());
            pending.packets.pop_front();
            lock.unlock();
            std::string message = getJSONDataContent(packet.values, packet.timeStamps, channel);
            if (!message.empty()) storeResult(channel, std::move(message));
            lock.lock();
        }
        pending.scheduled = false;
    }
}

void qarvMultithreadedMQTTHelper::storeResult(int channel, std::string message) {
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexForResult);
        WaitingResults& waiting = m_results[slot(channel)];
        if (waiting.messages.size() >= MAX_WAITING_MESSAGES_PER_CHANNEL) {
            waiting.messages.pop_front();
            --m_waitingMessages;
            m_droppedMessages.fetch_add(1);
            firstDrop = !waiting.overflowLogged;
            waiting.overflowLogged = true;
        }
        waiting.messages.push_back(std::move(message));
        ++m_waitingMessages;
    }
    m_resultReady.notify_all();
    if (firstDrop) {
        log()->warn(
            "MQTT sink {} : the publishing thread is {} messages behind on channel {}; the "
            "oldest messages are dropped ({} so far)",
            m_sinkIndex, MAX_WAITING_MESSAGES_PER_CHANNEL, channel, m_droppedMessages.load());
        log()->flush();
    }
}

std::string qarvMultithreadedMQTTHelper::getResultForPublishing(int channelIndex) {
    std::lock_guard<std::mutex> lock(m_mutexForResult);
    if (channelIndex < 0 || channelIndex >= numberOfChannels()) return "";
    WaitingResults& waiting = m_results[slot(channelIndex)];
    if (waiting.messages.empty()) return "";
    std::string message = std::move(waiting.messages.front());
    waiting.messages.pop_front();
    --m_waitingMessages;
    if (waiting.messages.empty()) waiting.overflowLogged = false;
    return message;
}

bool qarvMultithreadedMQTTHelper::waitForResults(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutexForResult);
    for (;;) {
        if (m_waitingMessages > 0) return true;
        if (m_exitJsonProcessingHelperThread.load() || shutdownReported()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        m_resultReady.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                         deadline - now, SHUTDOWN_CHECK_PERIOD));
    }
}

std::string qarvMultithreadedMQTTHelper::getJSONDataContent(std::vector<std::string>& values,
                                                            std::vector<int64_t>& timeStamps,
                                                            int& channelIndex) {
    if (channelIndex < 0 || channelIndex >= numberOfChannels()) {
        log()->error("MQTT sink {} : no channel {} for a data-content message", m_sinkIndex,
                     channelIndex);
        log()->flush();
        return "";
    }
    std::string message;
    message.reserve(m_header_dc.size() + m_uriJson.size() + 96 +
                    m_channelKeys[slot(channelIndex)].size() + values.size() * 40);
    message += m_header_dc;
    message += "\"body\":{\"uri\": \"";
    message += m_uriJson;
    message += "\",";
    if (!createVariableBodyContent(message, values, timeStamps, channelIndex)) return "";
    message += "}";
    return message;
}

bool qarvMultithreadedMQTTHelper::createVariableBodyContent(std::string& out,
                                                            const std::vector<std::string>& values,
                                                            const std::vector<int64_t>& timeStamps,
                                                            int channelIndex) {
    if (values.size() != timeStamps.size()) {
        log()->error(
            "MQTT sink {} published message has inconsistencies for channel {} : values.size() "
            "!= timeStamps.size() , that is {} != {}.",
            m_sinkIndex, channelIndex, values.size(), timeStamps.size());
        log()->flush();
        return false;
    }
    out += "\"timestamp\": [";
    for (std::size_t i = 0; i < timeStamps.size(); ++i) {
        if (i > 0) out += ',';
        jsontext::appendInt(out, timeStamps[i]);
    }
    out += "],\"dataValues\":{\"key\": \"";
    out += m_channelKeys[slot(channelIndex)];
    out += "\",\"value\": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        jsontext::appendEscaped(out, values[i]);
        out += '"';
    }
    out += "]}}";
    return true;
}

// ---- Workers and teardown ---------------------------------------------------------------

void qarvMultithreadedMQTTHelper::createMQTTPublishingThreads(int count) {
    std::lock_guard<std::mutex> lock(m_perChannelThreadsMutex);
    try {
        for (int i = 0; i < count; ++i)
            m_perChannelWorkers.emplace_back([this, i] { runWorker(i); });
    } catch (const std::system_error& e) {
        log()->error("MQTT sink {} : could not start a per-channel worker : {}", m_sinkIndex,
                     e.what());
        log()->flush();
    }
}

void qarvMultithreadedMQTTHelper::createRenderingWorkers(int count) {
    // Without any worker the caller of createBodyNode renders every channel itself.
    try {
        for (int i = 0; i < count; ++i) {
            m_renderingWorkers.emplace_back([this, i] { jsonWorkerThread(i); });
        }
    } catch (const std::system_error& e) {
        log()->error("MQTT sink {} : could not start a rendering worker : {}", m_sinkIndex,
                     e.what());
        log()->flush();
    }
}

void qarvMultithreadedMQTTHelper::stop() {
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_exitJsonProcessingHelperThread.store(true);
    }
    m_pendingWork.notify_all();
    {
        // Taken so that a waiter between its test and its wait does not miss the wake-up.
        std::lock_guard<std::mutex> lock(m_mutexForResult);
    }
    m_resultReady.notify_all();
}

void qarvMultithreadedMQTTHelper::joinJsonProcessingWorkerThreads() {
    stop();
    std::lock_guard<std::mutex> lock(m_perChannelThreadsMutex);
    for (std::size_t i = 0; i < m_perChannelWorkers.size(); ++i) {
        std::thread& worker = m_perChannelWorkers[i];
        if (worker.joinable()) {
            worker.join();
            log()->info(
                "The json processing worker thread {} has completed execution and joined the "
                "processing thread for MQTT sink {}.",
                i, m_sinkIndex);
        } else {
            log()->info(
                "The json processing worker thread {} has returned as a nullptr and joined the "
                "processing thread for MQTT sink {}.",
                i, m_sinkIndex);
        }
        log()->flush();
    }
}
