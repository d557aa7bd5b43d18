#include "support/VantrelProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace testsupport {

namespace {

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

VantrelProcess::VantrelProcess() : m_dir("vantrel-e2e") {
    fs::create_directories(root() + "/build/bin");
    fs::copy_file(VANTREL_BINARY, root() + "/build/bin/vantrel");
    fs::permissions(root() + "/build/bin/vantrel", fs::owner_all);
    fs::create_directories(templatesDir());
    for (const char* name : {"settings_template.json", "description_template.json"}) {
        fs::copy_file(std::string(VANTREL_SOURCE_DIR) + "/templates/" + name,
                      templatesDir() + name);
    }
    fs::create_directories(root() + "/build/helper/UI");
    fs::create_directories(root() + "/build/helper/FileImport");
}

VantrelProcess::~VantrelProcess() {
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string VantrelProcess::settingsFile(const std::string& app) const {
    return devFiles() + "settings/" + app + "/Settings/settings.json";
}

void VantrelProcess::start(const std::vector<std::string>& args) {
    const std::string binary = root() + "/build/bin/vantrel";
    const std::string out = root() + "/stdout.txt";
    const std::string err = root() + "/stderr.txt";
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());

    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (::chdir(root().c_str()) != 0) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
}

void VantrelProcess::signal(int signum) const { ::kill(m_pid, signum); }

bool VantrelProcess::waitForLog(const std::string& text, std::chrono::seconds timeout) const {
    return waitUntil([&] { return logText().find(text) != std::string::npos; }, timeout);
}

bool VantrelProcess::waitForOutput(const std::string& text, std::chrono::seconds timeout) const {
    return waitUntil([&] { return standardOutput().find(text) != std::string::npos; }, timeout);
}

bool VantrelProcess::running() {
    if (m_pid <= 0 || m_exited) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    if (r == m_pid) {
        m_exitStatus = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        m_exited = true;
    }
    return false;
}

std::optional<int> VantrelProcess::waitForExit(std::chrono::seconds timeout) {
    if (!waitUntil([&] { return !running(); }, timeout)) {
        return std::nullopt;
    }
    return m_exitStatus;
}

}  // namespace testsupport
