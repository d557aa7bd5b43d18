#include "frame/SignalForwarder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int SignalForwarder::s_writeFd = -1;

namespace {
constexpr unsigned char STOP_BYTE = 0;
// Tells the forwarding thread that a reaction was added: it unblocks that signal for itself.
constexpr unsigned char REFRESH_BYTE = 0xFF;
}  // namespace

SignalForwarder& SignalForwarder::instance() {
    static SignalForwarder forwarder;
    return forwarder;
}

SignalForwarder::~SignalForwarder() { stop(); }

void SignalForwarder::onSignal(int signum) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signum);
    if (s_writeFd >= 0) {
        // A full pipe drops the signal; the reader is far ahead of any real signal rate.
        [[maybe_unused]] ssize_t written = ::write(s_writeFd, &byte, 1);
    }
    errno = savedErrno;
}

void SignalForwarder::intern_start() {
    if (m_started) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    m_readFd = fds[0];
    s_writeFd = fds[1];
    m_started = true;
    m_thread = std::thread([this] { forwardLoop(); });
}

void SignalForwarder::react(int signum, Reaction reaction) {
    if (signum <= 0 || signum >= MAX_SIGNAL) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reactions[static_cast<size_t>(signum)] = std::move(reaction);
    intern_install(signum);
    if (m_started) {
        [[maybe_unused]] ssize_t written = ::write(s_writeFd, &REFRESH_BYTE, 1);
    } else {
        intern_start();
    }
}

// The process may keep these signals blocked in every thread (main does, from its first line,
// so that a signal arriving during the start waits instead of ending the process). The
// forwarding thread takes them once their handler is installed.
void SignalForwarder::unblockReactedSignals() {
    sigset_t reacted;
    sigemptyset(&reacted);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t signum = 1; signum < m_reactions.size(); ++signum) {
            if (m_reactions[signum]) {
                sigaddset(&reacted, static_cast<int>(signum));
            }
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &reacted, nullptr);
}

void SignalForwarder::intern_install(int signum) {
    struct sigaction action {};
    action.sa_handler = &SignalForwarder::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signum, &action, nullptr);
}

void SignalForwarder::reassert() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t signum = 1; signum < m_reactions.size(); ++signum) {
        if (m_reactions[signum]) {
            intern_install(static_cast<int>(signum));
        }
    }
}

void SignalForwarder::forwardLoop() {
    unblockReactedSignals();
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(m_readFd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == STOP_BYTE) {
            return;
        }
        if (byte == REFRESH_BYTE) {
            unblockReactedSignals();
            continue;
        }
        Reaction reaction;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reaction = m_reactions[byte];
        }
        if (reaction) {
            reaction(byte);
        }
    }
}

void SignalForwarder::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) {
            return;
        }
        const unsigned char byte = STOP_BYTE;
        [[maybe_unused]] ssize_t written = ::write(s_writeFd, &byte, 1);
        worker = std::move(m_thread);
        m_started = false;
    }
    if (worker.joinable()) {
        worker.join();
    }
}
