#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "model/DataSample.h"
#include "model/Services.h"
#include "output/ChannelRenderPool.h"
#include "output/MqttMessageRenderer.h"

class GenericDataDescription;
class ShutdownEngine;
class VantrelMetaInformation;

// Builds the JSON messages that the MQTT writer of one source publishes:
//   - the data-description message, built once at construction from the description;
//   - the all-channel data-content message of a packet (createAllChannelMessage);
//   - the per-channel data-content messages of a packet, one per channel
//     (createChannelMessages). This is the one way per-channel messages are made: the writer
//     takes them all at once for the packet it stores.
// The texts come from MqttMessageRenderer; the channels of a packet are rendered in parallel by a
// small ChannelRenderPool and the caller.
//
// The channels are those of the description when the builder is created, like the
// description message. A sample with fewer values than channels ends the process.
class qarvMultithreadedMQTTHelper {
  public:
    // Header kinds: the data-description header, and the data-content header of per-channel and
    // all-channel messages (the same text).
    static constexpr int CREATE_DATA_DESCRIPTION_FOR_MQTT = 0, CREATE_DATA_CONTENT_FOR_MQTT = 1,
                         CREATE_DATA_CONTENT_FOR_MQTT_ALL_CHANNELS = 2;

    // The builder uses the registry and the shutdown engine of the services.
    qarvMultithreadedMQTTHelper(GenericDataDescription* dataDescriptor, int& sinkIndex,
                                const Services& services = {});
    virtual ~qarvMultithreadedMQTTHelper();
    qarvMultithreadedMQTTHelper(const qarvMultithreadedMQTTHelper&) = delete;
    qarvMultithreadedMQTTHelper& operator=(const qarvMultithreadedMQTTHelper&) = delete;

    std::string getJSONDataDescription();
    // The data-content header that every data-content message starts with.
    std::string getHeader();
    // The all-channel message of the packet, header and body in one string; the channels are
    // rendered in parallel, the caller renders too. "" once shutdown is reported (the packet
    // is then not published). The registry's name of source index becomes the "source" member.
    std::string createAllChannelMessage(std::vector<DataSample>& samples, int index);
    // The same message rendered on the calling thread alone, also after shutdown was reported:
    // for the last packet at an orderly stop.
    std::string createAllChannelMessageAtStop(std::vector<DataSample>& samples, int index);

    // The per-channel messages of the packet, one per channel in channel order, rendered in
    // parallel by the rendering workers and the caller. Empty once shutdown is reported;
    // `atStop` renders on the calling thread alone, also after shutdown was reported.
    std::vector<std::string> createChannelMessages(std::vector<DataSample>& samples,
                                                   bool atStop = false);

    // Ends the rendering workers' wait; later packets are rendered by the caller alone.
    void stop();
    // Joins the rendering workers (stopping them first) and logs one line per worker.
    void joinJsonProcessingWorkerThreads();

    int numberOfChannels() const { return m_renderer.channels(); }
    int renderingWorkerCount() const { return m_pool.workerCount(); }

  private:
    // Renders every channel of the packet (channel objects of the all-channel body, or whole
    // per-channel messages) into m_channelStrings; false (and logged) when shutdown cut it
    // short.
    bool renderInParallel(const std::vector<DataSample>& samples, bool perChannelMessages);
    // Characters per value that the channel objects of the packet reserve: what the last
    // packet's values took, or before the first packet what the packet's first sample takes.
    std::size_t valueCharsFor(const std::vector<DataSample>& samples) const;
    // A sample with fewer values than channels ends the process.
    void checkSampleSizes(const std::vector<DataSample>& samples) const;
    bool shutdownReported() const;

    const int m_sinkIndex;
    VantrelMetaInformation* m_registry;
    ShutdownEngine* m_shutdown;
    const MqttMessageRenderer m_renderer;

    // One packet at a time; the caller publishes it and waits.
    std::mutex m_bodyCallMutex;
    std::string m_packetStamps;  // the timestamp member of the per-channel messages
    // Characters per value that a channel object reserves, learned from the last packet; 0
    // before the first.
    std::atomic<std::size_t> m_valueCharsEstimate{0};
    // Entry c is written only by the thread that claimed channel c, and read by the caller
    // after every claim has ended.
    std::vector<std::string> m_channelStrings;
    ChannelRenderPool m_pool;  // last: its workers end before the rest goes
};
