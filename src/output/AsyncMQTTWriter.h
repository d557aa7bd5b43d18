#pragma once

#include <mqtt/async_client.h>
#include <mqtt/topic.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/DataSink.h"
#include "output/MqttConnectionSetup.h"
#include "output/MqttLossLog.h"
#include "output/MqttSinkDiagnosis.h"
#include "output/MqttWriterSettings.h"
#include "output/PacketStore.h"

class GenericDataDescription;
struct MqttConnectFailure;
class qarvMultithreadedMQTTHelper;
class RuntimeTests;
class ShutdownEngine;
class VantrelMetaInformation;

// The process-wide services a writer reports to; tests give their own.
struct MqttWriterEnvironment {
    VantrelMetaInformation* registry = nullptr;  // null: the process-wide ones
    RuntimeTests* diagnosis = nullptr;
    ShutdownEngine* shutdown = nullptr;
};

// Carries one source's samples to an MQTT broker: collects them into packets, has the message
// builder render each packet (one all-channel message, or one message per channel) and puts it
// in a bounded store. The writer's publishing thread takes the packets from the store in order
// and publishes each, after the data description (retained), while the broker is connected; a
// packet leaves the store only when the broker has acknowledged it. What is still held at an
// orderly stop goes out, or stays in the store's files for the next start. Problems are
// reported as self-diagnosis messages of the processing thread's index.
//
// The broker may be reached over TLS, with a login or a client certificate (MqttConnectionSetup).
// A failed connection attempt is logged with its reason as the client library tells it
// (MqttConnectFailure). The state topic "<prefix>/<source>/state" says "online" (retained)
// after every connect and "offline" at an orderly stop; the broker says "offline" itself, from
// the Last Will, when the connection ends any other way.
class AsyncMQTTWriter : public DataSink {
  public:
    // Reads its settings from the settings store.
    AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor);
    AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor,
                    MqttWriterSettings settings, MqttWriterEnvironment environment);
    ~AsyncMQTTWriter() override;
    AsyncMQTTWriter(const AsyncMQTTWriter&) = delete;
    AsyncMQTTWriter& operator=(const AsyncMQTTWriter&) = delete;

    void start() override;
    void stop() override;
    void dataInput(DataSample& sample, int& packetSize) override;
    void dataInput(int index, DataSample& sample, int& packetSize) override;
    void flushPending(int& packetSize) override;
    void status(boost::property_tree::ptree& tree, int index) override;

    bool isConnected() const;
    const std::string& topicPrefix() const { return m_topic; }
    const std::string& clientId() const { return m_client_ID; }
    const std::string& stateTopic() const { return m_stateTopic; }
    // Samples not yet acknowledged by the broker: the packet being collected and the store.
    size_t unsentSamples() const;
    const std::string& storeFolder() const { return m_storeFolder; }

  private:
    void initializeAsyncMQTTWriter(const MqttWriterSettings& settings);
    int preparePublish();
    int createClient();
    int connectWithOpts();
    // Starts a connection attempt; its outcome arrives through m_connectListener.
    void startConnect();
    // Without a connection, starts the next attempt once the last one has ended.
    void superviseConnection();
    void connectFailed(const MqttConnectFailure& failure);
    // Clears the connection messages after a connect, again on every call until they are gone:
    // a clear within a message's hold time leaves it active.
    void clearConnectMessages();
    // Publishes "online" on the state topic once per connection, before any data.
    void announceOnline();
    // With MQTT 5 the message carries the content type.
    mqtt::delivery_token_ptr publishMessage(const std::string& topic, const std::string& payload,
                                            bool retained);
    void openStore();
    // Raises or clears the warning that the store cannot be used as configured.
    void updateStoreDiagnosis();
    void publishThreadRun();
    // Renders the samples collected so far as one packet and puts it in the store; false when
    // shutdown interrupted the rendering (the samples then stay for the stop).
    bool storeHeldSamples(bool atStop);
    // Publishes the oldest stored packet; true when the broker acknowledged all of it.
    bool publishStoredPacket();
    // The index of a per-channel topic; -1 for any other (the description).
    int channelIndexOf(const std::string& topic) const;
    void publishFailed(const std::string& topic, const mqtt::exception* error, bool timedOut);
    void publishViaqarvMultithreadedMQTTHelper(const std::string& json, int channelIndex, bool dc);
    void comparePublishTime(int64_t measuredtime);
    void checkReadCounter(uint16_t currentCounter);
    // At an orderly stop: the samples still held go out when the broker is connected, the rest
    // stays in the store's files; what cannot be kept is counted in the log.
    void flushAtStop();
    void finishPublish();
    void wake();
    void waitForWork(std::chrono::milliseconds timeout);
    bool exitRequested();

    void warnChangedTopic(const std::string& wanted, const std::string& used);

    const int m_processingThreadIndex;
    GenericDataDescription* m_datadescriptor;
    VantrelMetaInformation* m_registry;
    RuntimeTests* m_diagnosis;
    ShutdownEngine* m_shutdown;
    const MqttSinkDiagnosis m_sink;
    MqttLossLog m_lossLog;

    bool m_exitProcessing = false;
    std::mutex m_exitProcessingMutex;
    uint16_t m_previousTestReadCount = 0;

    const MqttConnectionSetup m_setup;
    std::string m_client_ID;
    std::string m_address;
    std::string m_topic;
    std::string m_stateTopic;
    bool m_allChannel = true;

    mqtt::create_options m_create_options;
    mqtt::connect_options m_connect_options;
    std::unique_ptr<mqtt::async_client> m_client;
    std::unique_ptr<mqtt::topic> m_topic_dd;
    std::vector<std::unique_ptr<mqtt::topic>> m_topic_dc_vec;
    // Per channel of the builder, the topic of its per-channel message.
    std::vector<std::string> m_channelTopics;

    std::vector<DataSample> m_unSendSamples;
    int64_t m_lastInputMillis = 0;         // steady clock; the processing thread's only
    std::atomic<size_t> m_unsentCount{0};  // for status readers on other threads
    bool m_stopped = false;

    std::string m_storeFolder;
    int m_storeMaxMegabytes = 1024;
    std::unique_ptr<PacketStore> m_store;
    std::string m_storeProblem;  // found at the opening; guarded by m_storeDiagnosisMutex
    std::atomic<bool> m_packetOversized{false};  // the last packet was larger than the bound
    std::mutex m_storeDiagnosisMutex;
    std::string m_raisedStoreProblem;    // guarded by m_storeDiagnosisMutex
    bool m_clearStoreDiagnosis = false;  // guarded by m_storeDiagnosisMutex
    int64_t m_lastWriteProbeMillis = 0;  // steady clock; guarded by m_storeDiagnosisMutex
    std::atomic<uint64_t> m_lastPacketBytes{0};
    std::string m_publishedDescription;  // the last one published; the publishing thread's only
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
    std::atomic<uint64_t> m_connections{0};
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
    bool m_workWaiting = false;
    std::unique_ptr<qarvMultithreadedMQTTHelper> m_qarvJsonHelper;

    std::mutex workerMutex;
    std::unique_ptr<std::thread> m_publishWorker;

    // Outcome of a connection attempt, reported on the library's thread.
    class ConnectListener : public mqtt::iaction_listener {
      public:
        explicit ConnectListener(AsyncMQTTWriter& writer) : m_writer(writer) {}
        void on_success(const mqtt::token&) override;
        void on_failure(const mqtt::token& token) override;

      private:
        AsyncMQTTWriter& m_writer;
    };
    ConnectListener m_connectListener{*this};
    std::atomic<bool> m_clientReady{false};     // m_client is set
    std::atomic<bool> m_connectStarted{false};  // start() made its first attempt
    std::atomic<bool> m_connectPending{false};
    // A connect came: the connection messages go once their hold time allows.
    std::atomic<bool> m_connectMessagesToClear{false};
    std::atomic<int64_t> m_lastConnectAttemptMillis{0};  // steady clock
    std::atomic<uint64_t> m_traceMark{0};  // where the library's trace stood at the attempt
    // A failure that keeps coming is logged at most once a minute, a new reason at once.
    std::mutex m_connectErrorMutex;
    std::string m_lastConnectError;
    int64_t m_lastConnectErrorLogMillis = 0;         // steady clock; 0: none yet
    std::atomic<int64_t> m_connectedSinceMillis{0};  // system clock, of the last connect
    uint64_t m_announcedConnection = 0;              // the publishing thread's only
};
