#pragma once

#include <json/json.h>

#include <string>

class GenericDataDescription;
class VantrelMetaInformation;

// The document of GET /api/sources: every configured source in index order with its name, its
// type, whether its pipeline runs, and its channel description with the same content as the
// data-description message its MQTT writer publishes on "<topic>/dd" (header and body with
// uri, normalizationOfTimeToSec, channelDescriptions and frequency). A source whose pipeline
// is being rebuilt has no description for the moment: its "dataDescription" is null.
class SourcesDocument {
  public:
    static std::string render(VantrelMetaInformation& registry);

    // The data-description message of a source of that name, as a JSON value.
    static Json::Value dataDescription(const std::string& sourceName,
                                       GenericDataDescription& description);
};
