#pragma once

#include <mqtt/async_client.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "output/MqttSinkDiagnosis.h"

class MqttBrokerConnection;
struct StoredPacket;

// Publishes an MQTT sink's stored packets on its broker connection, one packet at a time, at
// QoS 1: first the data description the packet was built under (retained), then its messages.
// The client library's messages share the packet's texts instead of copying them.
// The messages go out without waiting for each other and are acknowledged in order; a packet
// that was not acknowledged in full is taken up again at its first message not acknowledged.
// Failures are raised as the sink's self-diagnosis messages. The publishing thread's only.
class MqttPacketPublisher {
  public:
    // A message above this size is not published (the broker's bound).
    static constexpr size_t MAX_MESSAGE_BYTES = 0x40000;
    // Messages of a packet published and not yet acknowledged, at most. The client library's
    // own buffer holds more than these (it drops its oldest message beyond its bound), so
    // nothing it holds is dropped.
    static constexpr size_t MAX_IN_FLIGHT = 256;
    static constexpr int LIBRARY_BUFFERED_MESSAGES = static_cast<int>(MAX_IN_FLIGHT) + 8;

    // `channelTopics`: per channel of the message builder, the topic of its message.
    MqttPacketPublisher(const MqttSinkDiagnosis& sink, MqttBrokerConnection& connection,
                        std::string descriptionTopic, std::vector<std::string> channelTopics);

    // Publishes the packet; true when the broker acknowledged all of it. `generation` tells the
    // packet from another one: a packet of the last call's generation resumes where that call
    // stopped. The packet's description must be set.
    bool publish(const std::shared_ptr<const StoredPacket>& packet, uint64_t generation);
    // Publishes a data description (retained) and waits for its acknowledgement.
    void publishDescription(std::shared_ptr<const std::string> json);
    // After packets built under an earlier description, the current one is the retained one
    // again; nothing before the first packet.
    void republishDescription(const std::string& current);
    const std::vector<std::string>& channelTopics() const { return m_channelTopics; }
    // The tokens hold allocations of the client library: they go before the client.
    void forgetInFlight() { m_inFlight.clear(); }

  private:
    // The index of a per-channel topic; -1 for any other (the description).
    int channelIndexOf(const std::string& topic) const;
    void publishFailed(const std::string& topic, const mqtt::exception* error, bool timedOut);

    const MqttSinkDiagnosis m_sink;
    MqttBrokerConnection& m_connection;
    const std::string m_descriptionTopic;
    const std::vector<std::string> m_channelTopics;

    std::string m_publishedDescription;  // the last one published
    // Where publishing the front packet stands: the next message to publish, and the token of
    // the one waiting for its acknowledgement, with the connection it went out on.
    uint64_t m_attemptGeneration = 0;
    size_t m_attemptNext = 0;
    // Tokens of the messages from m_attemptNext on that were published and not yet
    // acknowledged, in order.
    std::deque<mqtt::delivery_token_ptr> m_inFlight;
    uint64_t m_attemptConnection = 0;
    int m_attemptWaits = 0;
    bool m_attemptUnacknowledged = false;  // the front packet may already be at the broker
    bool m_duplicatesCounted = false;
    uint64_t m_possibleDuplicates = 0;  // samples sent again after such a publish
};
