#include "output/ChannelRenderPool.h"

#include <algorithm>
#include <system_error>

#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"

ChannelRenderPool::ChannelRenderPool(int workers, int sinkIndex, ShutdownEngine& shutdown)
    : m_shutdown(shutdown) {
    m_shutdownListener = m_shutdown.addWakeListener([this] {
        { std::lock_guard<std::mutex> lock(m_mutex); }
        m_done.notify_all();
    });
    // Without any worker the caller renders every channel itself.
    try {
        for (int i = 0; i < workers; ++i) m_workers.emplace_back([this] { runWorker(); });
    } catch (const std::system_error& e) {
        serviceLogger()->error("MQTT sink {} : could not start a rendering worker : {}", sinkIndex,
                               e.what());
    }
    m_workerCount = static_cast<int>(m_workers.size());
}

ChannelRenderPool::~ChannelRenderPool() {
    m_shutdown.removeWakeListener(m_shutdownListener);
    stop();
    // Reverse order of creation.
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    for (auto it = m_workers.rbegin(); it != m_workers.rend(); ++it) {
        if (it->joinable()) it->join();
    }
}

bool ChannelRenderPool::render(int channels, const RenderChannel& renderChannel) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_job = &renderChannel;
    m_channels = channels;
    m_channelsPerClaim = std::max(1, channels / (4 * (m_workerCount + 1)));
    m_nextChannel = 0;
    m_channelsInFlight = 0;
    m_channelsRendered = 0;
    m_abandoned = false;
    // One wake-up per packet; the caller renders as well.
    if (channels > m_channelsPerClaim) m_work.notify_all();
    intern_renderClaimedChannels(lock);
    // The workers may still hold channels. At shutdown nothing new is claimed, but the job
    // stays referenced until every held channel is given back.
    while (!intern_finished()) {
        if (m_shutdown.inShutdown()) {
            m_abandoned = true;
            m_nextChannel = channels;
        }
        // A shutdown wakes this wait as well: the flag is set before its listener takes m_mutex.
        m_done.wait(lock);
    }
    m_job = nullptr;
    return m_channelsRendered == channels;
}

bool ChannelRenderPool::intern_finished() const {
    return m_channelsInFlight == 0 && (m_abandoned || m_channelsRendered == m_channels);
}

void ChannelRenderPool::intern_renderClaimedChannels(std::unique_lock<std::mutex>& lock) {
    while (m_job != nullptr && m_nextChannel < m_channels) {
        const int first = m_nextChannel;
        const int end = std::min(m_channels, first + m_channelsPerClaim);
        m_nextChannel = end;
        ++m_channelsInFlight;
        const RenderChannel& job = *m_job;
        lock.unlock();
        bool rendered = true;
        for (int channel = first; channel < end && rendered; ++channel) rendered = job(channel);
        lock.lock();
        --m_channelsInFlight;
        if (rendered) {
            m_channelsRendered += end - first;
        } else {
            m_abandoned = true;
            m_nextChannel = m_channels;
        }
        if (intern_finished()) m_done.notify_all();
    }
}

void ChannelRenderPool::runWorker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock,
                    [this] { return m_exit || (m_job != nullptr && m_nextChannel < m_channels); });
        if (m_exit) return;
        intern_renderClaimedChannels(lock);
    }
}

void ChannelRenderPool::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exit = true;
    }
    m_work.notify_all();
}

std::vector<bool> ChannelRenderPool::join() {
    stop();
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    std::vector<bool> joined;
    for (std::thread& worker : m_workers) {
        joined.push_back(worker.joinable());
        if (worker.joinable()) worker.join();
    }
    return joined;
}
