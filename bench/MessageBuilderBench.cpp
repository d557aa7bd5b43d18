// The all-channel data-content message of one packet: 5000 samples × 100 numeric channels, five
// seconds at 1 kHz. The message builder is measured against two references in the same run:
//   - BareToChars: the same values written with std::to_chars into one preallocated buffer
//     (the practical limit: formatting and nothing else, on one thread);
//   - Ostringstream: the same message built with a std::ostringstream (the naive form).
// "time_per_value" is wall time per rendered value (e.g. 40n = 40 ns). The builder renders on
// its workers and the calling thread, so all three are timed on the wall clock.
//
// Run: cmake --build --preset default --target MessageBuilderBench &&
//      build/default/bin/MessageBuilderBench
#include <benchmark/benchmark.h>

#include <charconv>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "output/JsonText.h"
#include "output/qarvMultithreadedMQTTHelper.h"

namespace {

constexpr int SAMPLES = 5000;
constexpr int CHANNELS = 100;
constexpr int64_t VALUES = int64_t{SAMPLES} * CHANNELS;
constexpr int64_t START_MICROS = 1709294405123456;

// One source with its description and packet, shared by the three benchmarks.
struct Fixture {
    RuntimeTests diagnosis;
    VantrelMetaInformation registry{&diagnosis};
    ShutdownEngine shutdown;
    std::unique_ptr<GenericDataDescription> description;
    std::vector<DataSample> packet;
    std::vector<double> valuesByChannel;  // channel-major copy for the bare loop

    Fixture() {
        registry.addSource("Line1", "", "OPC", 1000, "", 0, false);
        description = std::make_unique<GenericDataDescription>(0, &registry);
        for (int c = 0; c < CHANNELS; ++c) {
            ChannelDescription channel;
            channel.setChannelKey("Ch" + std::to_string(c));
            description->pushChannel(channel);
        }
        // Measured values use the whole mantissa, so most take all 17 digits.
        std::mt19937_64 random(42);
        std::normal_distribution<double> noise(0.0, 1.0);
        packet.assign(SAMPLES, DataSample(CHANNELS));
        for (int s = 0; s < SAMPLES; ++s) {
            packet[static_cast<size_t>(s)].setUnixTimeStamp(START_MICROS + s * 1000);
            for (int c = 0; c < CHANNELS; ++c) {
                packet[static_cast<size_t>(s)].setValue(c, 100.0 * c + noise(random));
            }
        }
        for (int c = 0; c < CHANNELS; ++c) {
            for (const DataSample& sample : packet) {
                valuesByChannel.push_back(sample.getDoubleValue(c));
            }
        }
    }

    std::unique_ptr<qarvMultithreadedMQTTHelper> builder() {
        int index = 0;
        return std::make_unique<qarvMultithreadedMQTTHelper>(
            description.get(), index, Services{&registry, nullptr, &shutdown});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void reportPerValue(benchmark::State& state) {
    state.counters["time_per_value"] = benchmark::Counter(
        static_cast<double>(VALUES),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::string withOstringstream(qarvMultithreadedMQTTHelper& builder,
                              const std::vector<DataSample>& packet) {
    std::ostringstream out;
    out << std::setprecision(17);
    out << builder.getHeader() << "\"body\":{\"uri\": \"Line1\",\"source\": \"Line1\","
        << "\"timestamp\": [";
    for (size_t s = 0; s < packet.size(); ++s) {
        out << (s > 0 ? "," : "") << packet[s].getUnixTimeStamp();
    }
    out << "],\"dataValues\":[";
    for (int c = 0; c < CHANNELS; ++c) {
        out << (c > 0 ? "," : "") << "{ \"key\": \"Ch" << c << "\", \"value\": [";
        for (size_t s = 0; s < packet.size(); ++s) {
            out << (s > 0 ? "," : "") << '"' << packet[s].getDoubleValue(c) << '"';
        }
        out << "]}";
    }
    out << "]}}";
    return out.str();
}

void Builder(benchmark::State& state) {
    Fixture& f = fixture();
    auto builder = f.builder();
    for (auto _ : state) {
        std::string message = builder->createAllChannelMessage(f.packet, 0);
        benchmark::DoNotOptimize(message.data());
    }
    state.counters["workers"] = builder->renderingWorkerCount();
    reportPerValue(state);
}

void BareToChars(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> buffer(static_cast<size_t>(VALUES) * (jsontext::G17_MAX_CHARS + 3));
    for (auto _ : state) {
        char* p = buffer.data();
        char* const end = buffer.data() + buffer.size();
        for (const double value : f.valuesByChannel) {
            *p++ = '"';
            p = std::to_chars(p, end, value, std::chars_format::general, 17).ptr;
            *p++ = '"';
            *p++ = ',';
        }
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    reportPerValue(state);
}

void Ostringstream(benchmark::State& state) {
    Fixture& f = fixture();
    auto builder = f.builder();
    // Both forms must produce the same message, or the comparison means nothing.
    if (withOstringstream(*builder, f.packet) != builder->createAllChannelMessage(f.packet, 0)) {
        state.SkipWithError("the stream form differs from the builder's message");
        return;
    }
    for (auto _ : state) {
        std::string message = withOstringstream(*builder, f.packet);
        benchmark::DoNotOptimize(message.data());
    }
    reportPerValue(state);
}

}  // namespace

BENCHMARK(BareToChars)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Builder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ostringstream)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
