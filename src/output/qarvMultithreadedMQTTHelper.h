#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/DataSample.h"

class GenericDataDescription;
class ShutdownEngine;
class VantrelMetaInformation;

// Renders the JSON messages that the MQTT writer of one source publishes:
//   - the data-description message, built once at construction from the description;
//   - the all-channel data-content message of a packet (createBodyNode), whose channels a small
//     pool of rendering workers and the caller render in parallel;
//   - per-channel data-content messages, built in the background from pushed packets and
//     collected in order by the writer's publishing thread.
// Texts (source name, keys, labels, text values) are escaped as JSON strings; a message whose
// texts need no escaping is the plain concatenation of the fixed fragments.
//
// The channels are those of the description when the builder is created, like the
// description message. A sample with fewer values than channels ends the process.
class qarvMultithreadedMQTTHelper {
  public:
    static constexpr int CREATE_DATA_DESCRIPTION_FOR_MQTT = 0, CREATE_DATA_CONTENT_FOR_MQTT = 1,
                         CREATE_DATA_CONTENT_FOR_MQTT_ALL_CHANNELS = 2;
    // Finished per-channel messages of one channel that wait for the publishing thread. The
    // writer keeps at most ten packets itself; past this the oldest message is dropped and
    // counted.
    static constexpr std::size_t MAX_WAITING_MESSAGES_PER_CHANNEL = 10;

    // registry/shutdown: null means the process-wide ones.
    qarvMultithreadedMQTTHelper(GenericDataDescription* dataDescriptor, int& sinkIndex,
                                VantrelMetaInformation* registry = nullptr,
                                ShutdownEngine* shutdown = nullptr);
    virtual ~qarvMultithreadedMQTTHelper();
    qarvMultithreadedMQTTHelper(const qarvMultithreadedMQTTHelper&) = delete;
    qarvMultithreadedMQTTHelper& operator=(const qarvMultithreadedMQTTHelper&) = delete;

    std::string getJSONDataDescription();
    // The data-content header that the all-channel body follows.
    std::string getHeader();
    // The all-channel body of the packet, rendered in parallel; the caller renders too.
    // "" once shutdown is reported (the packet is then not published). The registry's name of
    // source index becomes the "source" member.
    std::string createBodyNode(std::vector<DataSample>& samples, int index);
    // The same body rendered on the calling thread alone, also after shutdown was reported:
    // for the last packet at an orderly stop.
    std::string createBodyNodeAtStop(std::vector<DataSample>& samples, int index);

    // The per-channel messages of the packet, one per channel in channel order, rendered in
    // parallel by the rendering workers and the caller: one hand-off per packet, the channels
    // claimed in blocks. Empty once shutdown is reported; `atStop` renders on the calling thread
    // alone, also after shutdown was reported.
    std::vector<std::string> createChannelMessages(std::vector<DataSample>& samples,
                                                   bool atStop = false);

    // Hands a packet to the per-channel workers: one message per channel and packet.
    // Ignored after stop() and once shutdown is reported.
    void pushDataForProcessing(std::vector<DataSample>& samples);
    // The oldest finished message of that channel, "" when none is waiting.
    std::string getResultForPublishing(int channelIndex);
    // Blocks until some channel has a finished message, stop() was called, shutdown was
    // reported, or the timeout passed; true when a message is waiting.
    bool waitForResults(std::chrono::milliseconds timeout);
    // One per-channel message of the given values (texts) and timestamps; "" when their
    // counts differ (logged) or the channel does not exist.
    std::string getJSONDataContent(std::vector<std::string>& values,
                                   std::vector<int64_t>& timeStamps, int& channelIndex);

    // Ends the per-channel work and wakes every waiter.
    void stop();
    // Joins the per-channel workers (stopping them first) and logs one line per worker.
    void joinJsonProcessingWorkerThreads();

    int numberOfChannels() const { return static_cast<int>(m_channelKeys.size()); }
    int renderingWorkerCount() const { return static_cast<int>(m_renderingWorkers.size()); }
    int perChannelWorkerCount() const { return static_cast<int>(m_perChannelWorkers.size()); }
    // Per-channel messages dropped because the publishing thread fell too far behind.
    uint64_t droppedMessages() const { return m_droppedMessages.load(); }

  private:
    // One pushed packet of one channel: value texts and timestamps, always of equal length.
    struct PendingPacket {
        std::vector<std::string> values;
        std::vector<int64_t> timeStamps;
    };
    // Lists, not deques: an empty deque already allocates half a kilobyte, and there is one
    // queue of each kind per channel, also in all-channel mode where they stay empty.
    struct PendingChannel {
        std::list<PendingPacket> packets;
        // In m_readyChannels or held by a worker; keeps one channel on one worker at a time,
        // so its messages stay in order.
        bool scheduled = false;
    };
    struct WaitingResults {
        std::list<std::string> messages;
        bool overflowLogged = false;
    };

    std::string createHeader(int kind) const;
    std::string createBodyForDataDescription();
    // Appends the channel body; false (and logged) when the counts differ.
    bool createVariableBodyContent(std::string& out, const std::vector<std::string>& values,
                                   const std::vector<int64_t>& timeStamps, int channelIndex);
    void createMQTTPublishingThreads(int count);
    void createRenderingWorkers(int count);
    void runWorker(int worker);
    void jsonWorkerThread(int worker);

    // Renders every channel of the packet (channel objects of the all-channel body, or whole
    // per-channel messages) into m_channelStrings; false when shutdown cut it short.
    bool renderInParallel(const std::vector<DataSample>& samples, bool perChannelMessages);
    bool renderChannelMessage(const std::vector<DataSample>& samples, int channel, std::string& out,
                              bool honourShutdown = true) const;
    // Renders claimed channels until none is left; expects m_renderMutex held by lock.
    void intern_renderClaimedChannels(std::unique_lock<std::mutex>& lock);
    bool intern_renderFinished() const;
    // Renders one channel object; false when shutdown was reported meanwhile.
    bool renderChannelObject(const std::vector<DataSample>& samples, int channel, std::string& out,
                             bool honourShutdown = true) const;
    std::string assembleBody(const std::vector<DataSample>& samples, const std::string& sourceName,
                             const std::vector<std::string>& channelObjects) const;
    void storeResult(int channel, std::string message);
    // A sample with fewer values than channels ends the process.
    void checkSampleSizes(const std::vector<DataSample>& samples) const;
    bool shutdownReported() const;

    const int m_sinkIndex;
    GenericDataDescription* m_datadescriptor;
    VantrelMetaInformation* m_registry;
    ShutdownEngine* m_shutdown;

    // Raw source name, and the escaped forms used in every message.
    std::string m_qarvUri;
    std::string m_uriJson;
    std::vector<std::string> m_channelKeys;  // escaped
    int m_samplingRate = 0;

    std::map<std::string, std::string> m_headerDDObjects;
    std::map<std::string, std::string> m_headerDCObjects;
    std::string m_header_dd;
    std::string m_footer;
    std::string m_datadescriptionString;
    std::string m_header_dc;

    // All-channel rendering. One packet at a time; the caller publishes it and waits.
    std::mutex m_bodyCallMutex;
    std::mutex m_renderMutex;
    std::condition_variable m_renderWork;  // workers: a channel to claim, or exit
    std::condition_variable m_renderDone;  // caller: every channel rendered or abandoned
    const std::vector<DataSample>* m_renderSamples = nullptr;
    bool m_renderMessages = false;
    int m_channelsPerClaim = 1;
    std::string m_packetStamps;  // the timestamp member of the per-channel messages
    // Characters per value that a channel object reserves, learned from the last packet.
    std::atomic<std::size_t> m_valueCharsEstimate{0};
    int m_nextChannelToRender = 0;
    int m_channelsInFlight = 0;
    int m_channelsRendered = 0;
    bool m_renderAbandoned = false;
    bool m_exitRendering = false;
    // Entry c is written only by the thread that claimed channel c, and read by the caller
    // after every claim has ended.
    std::vector<std::string> m_channelStrings;
    std::vector<std::thread> m_renderingWorkers;

    // Per-channel path.
    std::atomic<bool> m_exitJsonProcessingHelperThread{false};
    std::mutex m_pendingMutex;
    std::condition_variable m_pendingWork;
    std::vector<PendingChannel> m_pending;
    std::deque<int> m_readyChannels;
    std::mutex m_mutexForResult;
    std::condition_variable m_resultReady;
    std::vector<WaitingResults> m_results;
    std::size_t m_waitingMessages = 0;
    std::atomic<uint64_t> m_droppedMessages{0};
    std::mutex m_perChannelThreadsMutex;
    std::vector<std::thread> m_perChannelWorkers;
};
