#include "acquisition/DummySource.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <sstream>
#include <utility>

#include "frame/LoggerUtils.h"
#include "model/DataSample.h"

DummySource::DummySource(DataSamplingThread* samplingThread) : PhoenixSource(samplingThread) {}

DummySource::DummySource(ModuleSourceEnvironment environment)
    : PhoenixSource(std::move(environment)) {}

std::string DummySource::status() {
    boost::property_tree::ptree tree;
    tree.put("Source name", "Dummy Source");
    tree.put("Sample Number(1-10000)", getReadCount());
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}

void DummySource::initialize() { serviceLogger()->info("Initialized demo source"); }

void DummySource::shutdown() { serviceLogger()->info("Shutdown demo source"); }

int DummySource::read(DataSample& target) {
    target.setDataSampleReadCount(incrementReadCount());
    const auto t = static_cast<float>(target.timeStamp());
    const float fraction = t - std::trunc(t);
    const double pulse = static_cast<long>(std::trunc(fraction * 10.0f)) % 2 == 0 ? 1.0 : 0.0;

    const int channels = std::min(target.size(), GENERATED_CHANNELS);
    for (int i = 0; i < channels; ++i) {
        if (i < 4) {
            target.setValue(i, static_cast<double>(fraction));
        } else if (i == 4) {
            target.setValue(i, 1.0);
        } else {
            target.setValue(i, pulse);
        }
    }
    return READ_RESULT_NEW_DATA;
}
