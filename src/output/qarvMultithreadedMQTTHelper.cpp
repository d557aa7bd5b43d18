/*
 * Builds the JSON texts one MQTT sink publishes, through a MqttMessageRenderer made once for the
 * sink's source. Each packet call holds m_bodyCallMutex and checks every sample against the
 * channel count. It then either renders the channels in parallel through m_pool and the caller
 * into m_channelStrings, or, at stop, renders them in turn on the calling thread. Parallel
 * rendering ends early once the shutdown engine reports shutdown, and the call then returns an
 * empty result. The all-channel path learns how many characters a value took, and the next
 * packet's channel objects reserve that much.
 */
#include "output/qarvMultithreadedMQTTHelper.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "frame/LoggerUtils.h"
#include "frame/ProcessExit.h"
#include "frame/ShutdownEngine.h"
#include "model/VantrelMetaInformation.h"

namespace {

std::size_t slot(int index) { return static_cast<std::size_t>(index); }

// Characters per value a channel object reserves beyond the mean: room for values a little
// longer than the others without growing the text.
constexpr std::size_t VALUE_CHARS_SLACK = 2;
constexpr std::size_t MIN_VALUE_CHARS = 4;

// Slack is added to the mean, and the result is kept between MIN_VALUE_CHARS and
// EXPECTED_VALUE_CHARS; a mean of 1 gives 3, which is raised to 4.
std::size_t boundedValueChars(std::size_t mean) {
    return std::clamp<std::size_t>(mean + VALUE_CHARS_SLACK, MIN_VALUE_CHARS,
                                   MqttMessageRenderer::EXPECTED_VALUE_CHARS);
}

// An unknown index is logged and gives an empty source name, so construction goes on.
std::string sourceOf(VantrelMetaInformation* registry, int sinkIndex) {
    try {
        return registry->getSource(sinkIndex);
    } catch (const std::out_of_range&) {
        serviceLogger()->error("MQTT sink {} : no source with this index is registered", sinkIndex);
        return "";
    }
}

// Workers for the cores, not for the channels. The caller renders as well, so the pool leaves
// it one core.
int renderingWorkersFor(int channels) {
    // hardware_concurrency may report 0, so at least one core is assumed. Three channels on 8
    // cores give min(3, 8) - 1 = 2 workers; a single channel still gets one worker.
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return std::max(1, std::min(channels, cores) - 1);
}

}  // namespace

qarvMultithreadedMQTTHelper::qarvMultithreadedMQTTHelper(GenericDataDescription* dataDescriptor,
                                                         int& sinkIndex, const Services& services)
    : m_sinkIndex(sinkIndex),
      m_registry(services.registryOrProcess()),
      m_shutdown(services.shutdownOrProcess()),
      m_renderer(sourceOf(m_registry, m_sinkIndex), dataDescriptor),
      m_channelStrings(slot(m_renderer.channels())),
      m_pool(renderingWorkersFor(m_renderer.channels()), m_sinkIndex, *m_shutdown) {
    serviceLogger()->info(
        "MQTT sink {} : message builder for {} channels with {} rendering workers", m_sinkIndex,
        numberOfChannels(), renderingWorkerCount());
}

qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper() {
    serviceLogger()->info("qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper()");
}

std::string qarvMultithreadedMQTTHelper::getJSONDataDescription() {
    return m_renderer.descriptionMessage();
}

std::string qarvMultithreadedMQTTHelper::getHeader() { return m_renderer.contentHeader(); }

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

std::string qarvMultithreadedMQTTHelper::createAllChannelMessage(std::vector<DataSample>& samples,
                                                                 int index) {
    // The mutex keeps a second packet from rendering into m_channelStrings while one is under way.
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    if (shutdownReported()) return "";
    checkSampleSizes(samples);
    std::string sourceName;
    try {
        sourceName = m_registry->getSource(index);
    } catch (const std::out_of_range&) {
        serviceLogger()->error("MQTT sink {} : no source with index {} for the data content",
                               m_sinkIndex, index);
        return "";
    }

    if (!renderInParallel(samples, false)) return "";
    std::string message = m_renderer.allChannelMessage(samples, sourceName, m_channelStrings);
    // The next packet's channels reserve about what this one's values took, and the channel
    // texts are not kept between packets: with thousands of channels they are megabytes.
    const std::size_t values = samples.size() * slot(numberOfChannels());
    if (values > 0) {
        std::size_t valueChars = 0;
        for (const std::string& channel : m_channelStrings) valueChars += channel.size();
        // The renderer's framing characters are taken out so that only value characters remain.
        // For example, 10 samples of 2 channels are 20 values; objects of 300 characters with 60
        // of framing give 240 / 20 = 12, which is stored as boundedValueChars(12).
        valueChars -= std::min(valueChars, m_renderer.channelObjectFrameChars());
        m_valueCharsEstimate.store(boundedValueChars(valueChars / values));
    }
    // Swapping each text with an empty string frees its buffer, which clear would keep.
    for (std::string& channel : m_channelStrings) std::string().swap(channel);
    return message;
}

std::string qarvMultithreadedMQTTHelper::createAllChannelMessageAtStop(
    std::vector<DataSample>& samples, int index) {
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    // There is no shutdown check and no pool here, and the learned estimate is read but not
    // updated.
    checkSampleSizes(samples);
    std::string sourceName;
    try {
        sourceName = m_registry->getSource(index);
    } catch (const std::out_of_range&) {
        return "";
    }
    std::vector<std::string> objects(slot(numberOfChannels()));
    const std::size_t valueChars = valueCharsFor(samples);
    for (int c = 0; c < numberOfChannels(); ++c) {
        m_renderer.channelObject(samples, c, valueChars, objects[slot(c)]);
    }
    return m_renderer.allChannelMessage(samples, sourceName, objects);
}

std::vector<std::string> qarvMultithreadedMQTTHelper::createChannelMessages(
    std::vector<DataSample>& samples, bool atStop) {
    std::lock_guard<std::mutex> call(m_bodyCallMutex);
    if (!atStop && shutdownReported()) return {};
    checkSampleSizes(samples);
    // The timestamp list is the same in every message of the packet.
    m_packetStamps = MqttMessageRenderer::packetStamps(samples);
    std::vector<std::string> messages(slot(numberOfChannels()));
    if (atStop) {
        for (int c = 0; c < numberOfChannels(); ++c) {
            m_renderer.channelMessage(samples, c, m_packetStamps, messages[slot(c)]);
        }
        return messages;
    }
    if (!renderInParallel(samples, true)) return {};
    // The swap hands the rendered texts out without copying and leaves m_channelStrings holding
    // the empty strings `messages` had. The resize keeps one entry per channel, which
    // renderInParallel indexes.
    messages.swap(m_channelStrings);
    m_channelStrings.resize(messages.size());
    return messages;
}

std::size_t qarvMultithreadedMQTTHelper::valueCharsFor(
    const std::vector<DataSample>& samples) const {
    const std::size_t learned = m_valueCharsEstimate.load();
    // Before the first packet, the first sample's characters divided by the channel count are
    // used. With no samples or no channels there is nothing to measure, and EXPECTED_VALUE_CHARS
    // is returned.
    if (learned > 0 || samples.empty() || numberOfChannels() == 0) {
        return learned > 0 ? learned : MqttMessageRenderer::EXPECTED_VALUE_CHARS;
    }
    return boundedValueChars(m_renderer.sampleValueChars(samples.front()) /
                             slot(numberOfChannels()));
}

bool qarvMultithreadedMQTTHelper::renderInParallel(const std::vector<DataSample>& samples,
                                                   bool perChannelMessages) {
    // The renderer is given this check, so a channel can be abandoned part way once shutdown is
    // reported.
    const MqttMessageRenderer::StopAsked stopAsked = [this] { return shutdownReported(); };
    const std::size_t valueChars = perChannelMessages ? 0 : valueCharsFor(samples);
    const bool complete = m_pool.render(numberOfChannels(), [&](int channel) {
        // Each channel index writes only its own entry, so the pool's threads and the caller never
        // share a string.
        std::string& out = m_channelStrings[slot(channel)];
        return perChannelMessages
                   ? m_renderer.channelMessage(samples, channel, m_packetStamps, out, stopAsked)
                   : m_renderer.channelObject(samples, channel, valueChars, out, stopAsked);
    });
    if (!complete) {
        serviceLogger()->info(
            "MQTT sink {} : shutdown reported, the packet of {} samples is not rendered",
            m_sinkIndex, samples.size());
    }
    return complete;
}

void qarvMultithreadedMQTTHelper::stop() { m_pool.stop(); }

void qarvMultithreadedMQTTHelper::joinJsonProcessingWorkerThreads() {
    // The result has one entry per worker, and that entry picks which of the two lines is logged.
    const std::vector<bool> joined = m_pool.join();
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i]) {
            serviceLogger()->info(
                "The json processing worker thread {} has completed execution and joined the "
                "processing thread for MQTT sink {}.",
                i, m_sinkIndex);
        } else {
            serviceLogger()->info(
                "The json processing worker thread {} has returned as a nullptr and joined the "
                "processing thread for MQTT sink {}.",
                i, m_sinkIndex);
        }
    }
}
