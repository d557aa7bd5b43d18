#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsupport {

Process::~Process() {
    if (running()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void Process::start(const std::vector<std::string>& argv, const std::string& stdoutFile,
                    const std::string& stderrFile, const std::string& workDir) {
    std::vector<std::string> words = argv;
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int outFd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            ::_exit(126);
        }
        // The test process ignores SIGPIPE; a peer starts with the default reaction.
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (auto& w : words) {
            args.push_back(w.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
    m_exited = false;
    m_exitStatus.reset();
}

bool Process::running() {
    if (m_pid <= 0 || m_exited) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    m_exited = true;
    if (r == m_pid && WIFEXITED(status)) {
        m_exitStatus = WEXITSTATUS(status);
    }
    return false;
}

void Process::signal(int signum) {
    if (running()) {
        ::kill(m_pid, signum);
    }
}

std::optional<int> Process::waitForExit(std::chrono::seconds timeout) {
    if (!waitUntil([&] { return !running(); }, timeout)) {
        return std::nullopt;
    }
    return m_exitStatus;
}

void Process::stop(std::chrono::seconds grace) {
    signal(SIGTERM);
    if (!waitUntil([&] { return !running(); }, grace)) {
        signal(SIGKILL);
        waitUntil([&] { return !running(); }, std::chrono::seconds(10));
    }
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

namespace {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

bool loopbackPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

// The lowest port the kernel hands out to outgoing connections.
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    range >> low;
    return low;
}

}  // namespace

// A port below the kernel's range for outgoing connections: no client socket of another test
// takes it as its local port while a peer that uses it is stopped, so the peer can start again
// on the same port.
int freeLoopbackPort() {
    constexpr int LOWEST = 10000;
    const int span = firstEphemeralPort() - LOWEST;
    if (span > 1000) {
        static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                                   static_cast<unsigned>(std::random_device{}()));
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = LOWEST + static_cast<int>(random() % static_cast<unsigned>(span));
            if (loopbackPortFree(port)) return port;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool portAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace testsupport
