#pragma once

#include <string>

// One channel of a node-based source as the settings describe it.
struct SourceEntryInfo {
    std::string Key;
    std::string Path;
    std::string Type;
    std::string Signal;
    std::string Axis;
    std::string Unit;
    float min = 0;
    float max = 0;
    std::string source;
    float conversionFactor = 1;
    float offset = 0;
};
