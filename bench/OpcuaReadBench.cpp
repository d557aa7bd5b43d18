// Reads of 1, 100 and 1000 Double variables per call from a node-opcua server, by this client and,
// in the same run, by node-opcua-client (tests/opcua/peer/client-bench.js) as the reference.
//
// Counters: cpu_us_per_value is the client process's own CPU time (user + system) per value read;
// calls_per_s the completed read calls per second; for this client also requests_per_call (round
// trips of one call) and node_cpu_ratio (the reference's CPU per value divided by this client's).
// The "Chunked" case reads from a server whose MaxNodesPerRead is 100.
//
// Needs node and scripts/install-opcua-peer.sh; the peer folder is found from this file's path
// or from VANTREL_OPCUA_PEER_DIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opcua/Client.h"

namespace {

constexpr int NODES = 1000;
constexpr double REFERENCE_SECONDS = 3.0;

std::string peerDirectory() {
    if (const char* dir = std::getenv("VANTREL_OPCUA_PEER_DIR")) return dir;
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/opcua/peer")
        .string();
}

double processCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a node script with its output in a file of the work folder; returns its pid.
pid_t spawnNode(const std::vector<std::string>& arguments, const std::string& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        std::vector<std::string> words = arguments;
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    return pid;
}

// A node-opcua server with Bench.Double.0 .. 999, for the whole run.
class BenchServer {
  public:
    explicit BenchServer(int maxNodesPerRead) : m_port(freeLoopbackPort()) {
        m_work = std::filesystem::temp_directory_path() /
                 ("vantrel-opcua-bench-" + std::to_string(::getpid()) + "-" +
                  std::to_string(maxNodesPerRead));
        std::filesystem::create_directories(m_work);
        const std::string ready = (m_work / "ready").string();
        std::vector<std::string> arguments = {"node",         peerDirectory() + "/server.js",
                                              "--port",       std::to_string(m_port),
                                              "--pki",        m_work.string(),
                                              "--doubles",    std::to_string(NODES),
                                              "--ready-file", ready};
        if (maxNodesPerRead > 0) {
            arguments.insert(arguments.end(),
                             {"--max-nodes-per-read", std::to_string(maxNodesPerRead)});
        }
        m_pid = spawnNode(arguments, (m_work / "server.log").string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready)) {
            if (std::chrono::steady_clock::now() > deadline ||
                ::waitpid(m_pid, nullptr, WNOHANG) != 0) {
                throw std::runtime_error("node-opcua server did not start; is the peer installed?");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~BenchServer() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(m_work, ignored);
    }

    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
    const std::filesystem::path& work() const { return m_work; }

  private:
    int m_port;
    pid_t m_pid = -1;
    std::filesystem::path m_work;
};

BenchServer& server(int maxNodesPerRead) {
    static std::map<int, std::unique_ptr<BenchServer>> servers;
    auto& slot = servers[maxNodesPerRead];
    if (!slot) slot = std::make_unique<BenchServer>(maxNodesPerRead);
    return *slot;
}

std::vector<opcua::NodeId> doubles(int count) {
    std::vector<opcua::NodeId> nodes;
    for (int i = 0; i < count; ++i) nodes.emplace_back(2, "Bench.Double." + std::to_string(i));
    return nodes;
}

// CPU microseconds per value of the reference client, by node count, for the ratio.
std::map<int, double>& referenceCpuPerValue() {
    static std::map<int, double> values;
    return values;
}

double jsonNumber(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) throw std::runtime_error("reference output without " + key);
    return std::stod(json.substr(at + key.size() + 3));
}

void BM_NodeOpcuaClientRead(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    BenchServer& peer = server(0);
    double cpuMicros = 0, wallMicros = 0, calls = 0, values = 0;
    for (auto _ : state) {
        const std::string output = (peer.work() / "reference.json").string();
        const pid_t pid =
            spawnNode({"node", peerDirectory() + "/client-bench.js", "--url", peer.url(), "--nodes",
                       std::to_string(count), "--seconds", std::to_string(REFERENCE_SECONDS),
                       "--pki", peer.work().string()},
                      output);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string json = readText(output);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || json.empty()) {
            state.SkipWithError("reference client failed");
            return;
        }
        cpuMicros += jsonNumber(json, "cpuMicros");
        wallMicros += jsonNumber(json, "wallMicros");
        calls += jsonNumber(json, "calls");
        values += jsonNumber(json, "values");
        state.SetIterationTime(jsonNumber(json, "wallMicros") / 1e6);
    }
    referenceCpuPerValue()[count] = cpuMicros / values;
    state.counters["cpu_us_per_value"] = cpuMicros / values;
    state.counters["calls_per_s"] = calls / (wallMicros / 1e6);
}

void readLoop(benchmark::State& state, int maxNodesPerRead) {
    const int count = static_cast<int>(state.range(0));
    opcua::Client client;
    client.connect(server(maxNodesPerRead).url());
    const auto nodes = doubles(count);
    // Encoded once, as a source does for its node list.
    const opcua::ReadList list(nodes);
    for (int i = 0; i < 20; ++i) client.read(list, opcua::TimestampsToReturn::Both);

    const uint64_t requestsBefore = client.requestsSent();
    const double cpuBefore = processCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    std::size_t reads = 0;
    for (auto _ : state) {
        const auto values = client.read(list, opcua::TimestampsToReturn::Both);
        if (values.size() != nodes.size() || !values.back().value.toDouble()) {
            state.SkipWithError("wrong read result");
            return;
        }
        ++reads;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuPerValue =
        (processCpuMicros() - cpuBefore) / static_cast<double>(reads * nodes.size());
    state.counters["cpu_us_per_value"] = cpuPerValue;
    state.counters["calls_per_s"] = static_cast<double>(reads) / wall;
    state.counters["requests_per_call"] =
        static_cast<double>(client.requestsSent() - requestsBefore) / static_cast<double>(reads);
    const auto reference = referenceCpuPerValue().find(count);
    if (maxNodesPerRead == 0 && reference != referenceCpuPerValue().end()) {
        state.counters["node_cpu_ratio"] = reference->second / cpuPerValue;
    }
    client.disconnect();
}

void BM_VantrelClientRead(benchmark::State& state) { readLoop(state, 0); }
void BM_VantrelClientReadChunked(benchmark::State& state) { readLoop(state, 100); }

}  // namespace

// The reference runs first so that each of this client's rows can carry the ratio.
BENCHMARK(BM_NodeOpcuaClientRead)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VantrelClientRead)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VantrelClientReadChunked)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
