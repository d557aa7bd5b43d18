#pragma once

#include <array>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

// Hands signals from signal context to an ordinary thread. The installed handler only writes
// the signal number into a pipe; the forwarding thread reads it and runs the reaction, which
// may print, log and take locks without any risk of deadlock.
class SignalForwarder {
  public:
    using Reaction = std::function<void(int)>;

    static SignalForwarder& instance();

    // Installs (or replaces) the reaction to a signal. The last installation wins.
    void react(int signum, Reaction reaction);

    // Installs the handler again for every signal that has a reaction: for use after a library
    // has replaced a disposition (the MQTT client library ignores SIGPIPE when it starts).
    void reassert();

    // Ends the forwarding thread and joins it; reactions are no longer run afterwards.
    void stop();

    SignalForwarder(const SignalForwarder&) = delete;
    SignalForwarder& operator=(const SignalForwarder&) = delete;

  private:
    SignalForwarder() = default;
    ~SignalForwarder();

    void intern_start();
    static void intern_install(int signum);
    void forwardLoop();
    void unblockReactedSignals();
    static void onSignal(int signum);

    static constexpr int MAX_SIGNAL = 65;
    static int s_writeFd;

    std::mutex m_mutex;
    std::array<Reaction, MAX_SIGNAL> m_reactions{};
    std::thread m_thread;
    int m_readFd = -1;
    bool m_started = false;
};
