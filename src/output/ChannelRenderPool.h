#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ShutdownEngine;

// A few worker threads that render the channels of one packet together with the calling thread:
// one hand-off per packet, the channels claimed in blocks, a few blocks per thread, so that a
// claim costs little beside the work. The workers wait from construction until stop(); a
// rendering after stop() runs on the calling thread alone.
//
// One rendering at a time: the caller serialises them.
class ChannelRenderPool {
  public:
    // Renders one channel; false when it gave up (shutdown was reported meanwhile).
    using RenderChannel = std::function<bool(int channel)>;

    // Starts `workers` threads; a thread that cannot be started is logged for `sinkIndex` and
    // the others do its share.
    ChannelRenderPool(int workers, int sinkIndex, ShutdownEngine& shutdown);
    // Stops and joins the workers.
    ~ChannelRenderPool();
    ChannelRenderPool(const ChannelRenderPool&) = delete;
    ChannelRenderPool& operator=(const ChannelRenderPool&) = delete;

    int workerCount() const { return m_workerCount; }

    // Renders channels 0 to `channels` - 1 and returns once every claimed channel is given
    // back. Once shutdown is reported nothing new is claimed; false when not every channel was
    // rendered.
    bool render(int channels, const RenderChannel& renderChannel);

    // Ends the workers' wait for work; what they hold they finish.
    void stop();
    // Stops and joins the workers; per worker, in order, whether it was joined now (false: it
    // was joined before or never started).
    std::vector<bool> join();

  private:
    void runWorker();
    // Renders claimed channels until none is left; expects m_mutex held by lock.
    void intern_renderClaimedChannels(std::unique_lock<std::mutex>& lock);
    bool intern_finished() const;

    ShutdownEngine& m_shutdown;
    int m_shutdownListener = -1;  // wakes a caller waiting for the workers at a shutdown
    int m_workerCount = 0;

    std::mutex m_mutex;
    std::condition_variable m_work;  // workers: a channel to claim, or exit
    std::condition_variable m_done;  // caller: every channel rendered or abandoned
    const RenderChannel* m_job = nullptr;
    int m_channels = 0;
    int m_channelsPerClaim = 1;
    int m_nextChannel = 0;
    int m_channelsInFlight = 0;
    int m_channelsRendered = 0;
    bool m_abandoned = false;
    bool m_exit = false;

    std::mutex m_threadsMutex;
    std::vector<std::thread> m_workers;
};
