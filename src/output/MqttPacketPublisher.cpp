#include "output/MqttPacketPublisher.h"

#include <algorithm>
#include <chrono>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "output/MqttBrokerConnection.h"
#include "output/MqttTopic.h"
#include "output/StoreRecord.h"

using namespace diagnosis;

namespace {

constexpr auto DESCRIPTION_WAIT = std::chrono::seconds(3);
constexpr auto ALL_CHANNEL_WAIT = std::chrono::seconds(2);
// A message not acknowledged after this many waits is sent again.
constexpr int MAX_WAITS = 3;
// The messages published and not yet acknowledged hold at most this many bytes (a window ends
// after the message that passes it).
constexpr size_t MAX_IN_FLIGHT_BYTES = size_t{8} << 20;
// The channel index by which the messages name the description.
constexpr int DESCRIPTION_CHANNEL = -1;

}  // namespace

MqttPacketPublisher::MqttPacketPublisher(const MqttSinkDiagnosis& sink,
                                         MqttBrokerConnection& connection,
                                         std::string descriptionTopic,
                                         std::vector<std::string> channelTopics)
    : m_sink(sink),
      m_connection(connection),
      m_descriptionTopic(std::move(descriptionTopic)),
      m_channelTopics(std::move(channelTopics)) {}

// The messages of a packet go out one after the other without waiting for each other (up to
// MAX_IN_FLIGHT unacknowledged), and are acknowledged in order; a failure resumes at the first
// message not acknowledged. A message that was not acknowledged in time is waited for again on
// the same connection (a broker that is slow, not gone, then gets it once), and sent again,
// with those after it, after a few such waits or on a new connection.
bool MqttPacketPublisher::publish(const std::shared_ptr<const StoredPacket>& shared,
                                  uint64_t generation) {
    const StoredPacket& packet = *shared;
    if (generation != m_attemptGeneration) {
        // Another packet than the last attempt's (that one was dropped meanwhile).
        m_attemptGeneration = generation;
        m_attemptNext = 0;
        m_inFlight.clear();
        m_attemptUnacknowledged = m_duplicatesCounted = false;
    }
    const uint64_t connection = m_connection.connections();
    if (!m_inFlight.empty() && (connection != m_attemptConnection || m_attemptWaits >= MAX_WAITS)) {
        m_inFlight.clear();  // sent again from the first one not acknowledged
    }
    if (m_attemptNext == 0 && m_inFlight.empty()) {
        publishDescription(std::shared_ptr<const std::string>(shared, &packet.description));
        m_publishedDescription = packet.description;
    }
    const size_t count = packet.messages.size();
    // The messages go out without waiting for each other's acknowledgement, up to
    // MAX_IN_FLIGHT at a time; they are acknowledged in order.
    size_t next = m_attemptNext + m_inFlight.size();
    try {
        while (m_attemptNext < count) {
            // A new window once the last one is acknowledged: the library's threads and this
            // one then meet once per window, not once per message.
            if (next < count && m_inFlight.empty()) {
                if (!m_connection.isConnected()) {
                    publishFailed(packet.messages[next].first, nullptr, false);
                    return false;
                }
                if (m_attemptUnacknowledged && !m_duplicatesCounted) {
                    // QoS 1 is at least once: what went out unacknowledged may arrive twice.
                    m_possibleDuplicates += packet.samples;
                    m_duplicatesCounted = true;
                    serviceLogger()->info(
                        "MQTT sink {} : sent {} samples again after a publish without "
                        "acknowledgement; the broker may deliver them twice ({} so far)",
                        m_sink.index(), packet.samples, m_possibleDuplicates);
                }
                m_attemptConnection = connection;
                m_attemptWaits = 0;
                size_t bytes = 0;
                for (; next < count && m_inFlight.size() < MAX_IN_FLIGHT &&
                       bytes < MAX_IN_FLIGHT_BYTES;
                     ++next) {
                    const auto& [topic, payload] = packet.messages[next];
                    bytes += payload.size();
                    m_inFlight.push_back(m_connection.publish(
                        topic, std::shared_ptr<const std::string>(shared, &payload), false));
                }
            }
            const auto& [topic, payload] = packet.messages[m_attemptNext];
            const bool allChannel = mqtttopic::isAllChannels(topic);
            const auto wait = allChannel ? ALL_CHANNEL_WAIT : DESCRIPTION_WAIT;
            // The broker acknowledges in order: waiting for the window's last message wakes
            // this thread once for all of them.
            if (!m_inFlight.front()->is_complete() && m_inFlight.size() > 1) {
                m_inFlight.back()->wait_for(wait);
            }
            if (!m_inFlight.front()->wait_for(wait)) {
                ++m_attemptWaits;
                m_attemptUnacknowledged = true;
                publishFailed(topic, nullptr, true);
                return false;
            }
            m_inFlight.pop_front();
            ++m_attemptNext;
            if (allChannel) {
                m_sink.clear(MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT);
                m_sink.clear(MQTT_ALL_CHANNEL_PUBLISH_FAILED);
            }
        }
    } catch (const mqtt::exception& e) {
        const std::string& topic = packet.messages[std::min(m_attemptNext, count - 1)].first;
        m_inFlight.clear();
        m_attemptUnacknowledged = true;
        publishFailed(topic, &e, false);
        return false;
    }
    m_attemptNext = 0;
    m_attemptUnacknowledged = false;
    m_duplicatesCounted = false;
    return true;
}

void MqttPacketPublisher::publishDescription(std::shared_ptr<const std::string> json) {
    const std::string index = std::to_string(m_sink.index());
    if (!m_connection.isConnected()) {
        m_sink.raise(MQTT_PUBLISH_TIMEOUT, "Publish failed for processing thread " + index +
                                               " for data description. Connection to broker is "
                                               "not available.");
        return;
    }
    if (json->size() > MAX_MESSAGE_BYTES) {
        serviceLogger()->error("MQTT sink {} : message could be too large: {} bytes",
                               m_sink.index(), json->size());
        return;
    }
    serviceLogger()->info("MQTT sink {} : message is ok : {} bytes", m_sink.index(), json->size());
    try {
        mqtt::delivery_token_ptr token =
            m_connection.publish(m_descriptionTopic, std::move(json), true);
        if (token && token->wait_for(DESCRIPTION_WAIT)) {
            m_sink.clear(MQTT_PUBLISH_TIMEOUT);
            m_sink.clear(MQTT_PUBLISH_FAILED);
        } else {
            m_sink.raise(MQTT_PUBLISH_TIMEOUT, "Publish failed for processing thread " + index +
                                                   " for data description(timeout has occurred).");
        }
    } catch (const mqtt::exception& e) {
        m_sink.raise(MQTT_PUBLISH_FAILED, "Publish failed for processing thread " + index +
                                              " for channel " +
                                              std::to_string(DESCRIPTION_CHANNEL) + ". Error is " +
                                              mqtt::exception::error_str(e.get_return_code()));
    }
}

void MqttPacketPublisher::republishDescription(const std::string& current) {
    if (m_publishedDescription.empty() || m_publishedDescription == current) return;
    m_publishedDescription = current;
    publishDescription(std::make_shared<const std::string>(current));
}

int MqttPacketPublisher::channelIndexOf(const std::string& topic) const {
    const auto found = std::find(m_channelTopics.begin(), m_channelTopics.end(), topic);
    return found == m_channelTopics.end() ? DESCRIPTION_CHANNEL
                                          : static_cast<int>(found - m_channelTopics.begin());
}

void MqttPacketPublisher::publishFailed(const std::string& topic, const mqtt::exception* error,
                                        bool timedOut) {
    const std::string index = std::to_string(m_sink.index());
    if (mqtttopic::isAllChannels(topic)) {
        if (timedOut) {
            serviceLogger()->error(
                "Publish failed for processing thread {} for all channel after timeout.",
                m_sink.index());
            m_sink.raise(MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT,
                         "Publish failed for processing thread for all channel after timeout");
        } else {
            serviceLogger()->error(
                "Publish failed for processing thread {} for all channel with return code {} with "
                "reason {}.",
                m_sink.index(), error != nullptr ? error->get_reason_code() : -1,
                error != nullptr ? mqtt::exception::error_str(error->get_return_code())
                                 : std::string("no connection"));
            m_sink.raise(MQTT_ALL_CHANNEL_PUBLISH_FAILED,
                         "Publish failed for processing thread for all channel");
        }
    } else {
        // The messages name the channel by its index (-1: the description).
        const int channel = channelIndexOf(topic);
        if (timedOut) {
            m_sink.raise(MQTT_PUBLISH_TIMEOUT,
                         channel < 0
                             ? "Publish failed for processing thread " + index +
                                   " for data description(timeout has occurred)."
                             : "Publish failed for processing thread " + index + " for channel " +
                                   std::to_string(channel) + " after timeout.");
        } else {
            m_sink.raise(
                MQTT_PUBLISH_FAILED,
                "Publish failed for processing thread " + index + " for channel " +
                    std::to_string(channel) + ". Error is " +
                    (error != nullptr ? mqtt::exception::error_str(error->get_return_code())
                                      : std::string("no connection")));
        }
    }
    serviceLogger()->info(
        "Sending of data via MQTT has failed. Will attempt reconnection again for "
        "processing thread {}",
        m_sink.index());
    m_sink.raise(MQTT_SEND_FAILED,
                 "Asynchronous MQTT client is unable to publish data to MQTT broker.(Probable "
                 "Cause: MQTT client disconnected from broker)");
}
