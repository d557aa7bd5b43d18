#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/WorkerThread.h"
#include "model/Services.h"
#include "output/DataSink.h"
#include "output/MqttBrokerConnection.h"
#include "output/MqttLossLog.h"
#include "output/MqttPacketPublisher.h"
#include "output/MqttSinkClock.h"
#include "output/MqttSinkDiagnosis.h"
#include "output/MqttStoreHealth.h"
#include "output/MqttWriterSettings.h"
#include "output/PacketStore.h"

class GenericDataDescription;
class qarvMultithreadedMQTTHelper;
class RuntimeTests;
class ShutdownEngine;
class VantrelMetaInformation;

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
//
// The writer holds the packets and the publishing thread; its pieces do the rest: the topics
// are named by mqtttopic, the connection is a MqttBrokerConnection, a stored packet goes out
// through the MqttPacketPublisher, lost samples are counted by the MqttLossLog and the store's
// state is told by the MqttStoreHealth.
class AsyncMQTTWriter : public DataSink {
  public:
    // Reads its settings from the settings store.
    AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor);
    AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor,
                    MqttWriterSettings settings, Services services);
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
    const std::string& clientId() const { return m_connection->clientId(); }
    const std::string& stateTopic() const { return m_connection->stateTopic(); }
    // Samples not yet acknowledged by the broker: the packet being collected and the store.
    size_t unsentSamples() const;
    const std::string& storeFolder() const { return m_storeFolder; }

  private:
    void initializeAsyncMQTTWriter(const MqttWriterSettings& settings);
    void publishThreadRun();
    // Renders the samples collected so far as one packet and puts it in the store; false when
    // shutdown interrupted the rendering (the samples then stay for the stop).
    bool storeHeldSamples(bool atStop);
    // Publishes the oldest stored packet; true when the broker acknowledged all of it.
    bool publishStoredPacket();
    void comparePublishTime(int64_t measuredtime);
    void checkReadCounter(uint16_t currentCounter);
    // At an orderly stop: the samples still held go out when the broker is connected, the rest
    // stays in the store's files; what cannot be kept is counted in the log.
    void flushAtStop();
    void wake();

    void warnChangedTopic(const std::string& wanted, const std::string& used);

    const int m_processingThreadIndex;
    GenericDataDescription* m_datadescriptor;
    VantrelMetaInformation* m_registry;
    RuntimeTests* m_diagnosis;
    ShutdownEngine* m_shutdown;
    const MqttSinkClock m_clock;
    const MqttSinkDiagnosis m_sink;
    MqttLossLog m_lossLog;

    uint16_t m_previousTestReadCount = 0;

    std::string m_topic;
    bool m_allChannel = true;

    std::unique_ptr<MqttBrokerConnection> m_connection;
    std::unique_ptr<MqttPacketPublisher> m_publisher;

    std::vector<DataSample> m_unSendSamples;
    int64_t m_lastInputMillis = 0;         // steady clock; the processing thread's only
    std::atomic<size_t> m_unsentCount{0};  // for status readers on other threads
    bool m_stopped = false;

    std::string m_storeFolder;
    int m_storeMaxMegabytes = 1024;
    std::unique_ptr<PacketStore> m_store;
    std::unique_ptr<MqttStoreHealth> m_storeHealth;
    std::unique_ptr<qarvMultithreadedMQTTHelper> m_qarvJsonHelper;

    WorkerThread m_publishWorker;
};
