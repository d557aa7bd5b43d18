#pragma once

#include <string>

#include "model/ChannelDescription.h"

struct Terminal;

// One channel of a node-based source as the settings describe it. It is the one record of a
// configured channel: a module-based source's Terminal converts to it, and it converts to the
// ChannelDescription a source publishes; both conversions are below and nowhere else.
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

// The channel at terminal `terminal` of module `module`: key, description (the path), type,
// axis, name (the signal), unit, range, source and scaling from the entry, with the address
// given and the value 0.
ChannelDescription channelDescriptionOf(const SourceEntryInfo& entry, const std::string& address,
                                        int module, int terminal);

// The terminal as a channel record; a terminal has no key, its description stands as the path
// and its name as the signal. Its address is not part of the record.
SourceEntryInfo sourceEntryOf(const Terminal& terminal);
