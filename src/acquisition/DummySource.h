#pragma once

#include <string>

#include "acquisition/PhoenixSource.h"

// The demo source: a module-based source that logs its start and stop and whose single-sample
// read generates a synthetic signal (a 1 Hz sawtooth, a constant and a 5 Hz pulse train).
class DummySource : public PhoenixSource {
  public:
    // Channels the demo generator writes.
    static constexpr int GENERATED_CHANNELS = 12;

    explicit DummySource(DataSamplingThread* samplingThread);
    explicit DummySource(ModuleSourceEnvironment environment);

    std::string name() override { return "DummySource::name"; }
    std::string status() override;

    void initialize() override;
    void shutdown() override;
    using PhoenixSource::read;
    // The demo generator, driven by the target's relative time: channels 0-3 the fractional
    // second, channel 4 one, channels 5-11 one in the first tenth of every fifth of a second.
    // A target with fewer channels gets those it has.
    int read(DataSample& target) override;
    virtual bool offersStreamedData() { return false; }
};
