#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include "model/DataSample.h"
#include "output/ProcessingType.h"

// Where a processing thread hands its samples.
class DataSink {
  public:
    virtual ~DataSink() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void dataInput(DataSample& sample, int& packetSize) = 0;
    virtual void dataInput(int index, DataSample& sample, int& packetSize) = 0;
    // Called while no samples arrive: a sink that holds complete packets sends them now if it
    // can, so samples held through an outage do not wait for the next sample to go out.
    virtual void flushPending(int& /*packetSize*/) {}
    // Adds the sink's members to the caller's status tree.
    virtual void status(boost::property_tree::ptree& tree, int index) = 0;

    processing::ProcessingType sink_Type = processing::MQTT;
};
