/*
 * Builds the JSON of the sources route: render() walks the registry by index, and for each source
 * that currently shares a data description, dataDescription() turns a copied channel list into a
 * header-and-body message. The result is written as one compact line.
 */
#include "api/SourcesDocument.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

Json::Value SourcesDocument::dataDescription(const std::string& sourceName,
                                             GenericDataDescription& description) {
    // A copy of the channels first: the source may replace them while they are read.
    std::vector<ChannelDescription> channels;
    // The count is taken once; if channels disappear before the loop reaches them, getChannelAt
    // throws out_of_range and the loop ends early.
    const int count = description.getNumberOfChannels();
    try {
        for (int i = 0; i < count; ++i) channels.push_back(description.getChannelAt(i));
    } catch (const std::out_of_range&) {
        // Channels removed meanwhile: those read so far.
    }

    Json::Value header(Json::objectValue);
    // Header fields are fixed apart from the source id, which repeats the source name, as does the
    // body's uri.
    header["message_type"] = "MQTT";
    header["key"] = "DataDescription";
    header["source_id"] = sourceName;

    Json::Value list(Json::arrayValue);
    for (const ChannelDescription& channel : channels) {
        Json::Value entry(Json::objectValue);
        entry["key"] = channel.getChannelKey();
        entry["path"] = channel.getChannelDescription();
        entry["type"] = channel.getChannelType();
        entry["axis"] = channel.getChannelAxis();
        entry["name"] = channel.getChannelName();
        entry["unit"] = channel.getChannelUnit();
        entry["source"] = channel.getChannelSource();
        entry["min"] = channel.getChannelMinVal();
        entry["max"] = channel.getChannelMaxVal();
        list.append(std::move(entry));
    }
    Json::Value body(Json::objectValue);
    body["uri"] = sourceName;
    body["normalizationOfTimeToSec"] = 1e-6;
    body["channelDescriptions"] = std::move(list);
    body["frequency"] = description.getSamplingRate();

    Json::Value message(Json::objectValue);
    message["header"] = std::move(header);
    message["body"] = std::move(body);
    return message;
}

std::string SourcesDocument::render(VantrelMetaInformation& registry) {
    Json::Value sources(Json::arrayValue);
    // The source count is read again on each pass, and the same index is passed to every getter
    // for that source.
    for (int index = 0; index < registry.getSourceCount(); ++index) {
        Json::Value source(Json::objectValue);
        const std::string name = registry.getSource(index);
        source["index"] = index;
        source["name"] = name;
        source["type"] = registry.getSourceType(index);
        source["running"] = registry.getIsSourceConnected(index);
        // Held here, the description outlives a rebuild that replaces it meanwhile.
        const std::shared_ptr<GenericDataDescription> description =
            registry.shareSourceDataDescription(index);
        // A source with no shared description gets null rather than an empty message.
        source["dataDescription"] =
            description ? dataDescription(name, *description) : Json::Value(Json::nullValue);
        sources.append(std::move(source));
    }
    Json::Value document(Json::objectValue);
    document["sources"] = std::move(sources);
    Json::StreamWriterBuilder writer;
    // An empty indentation puts the whole document on one line without line breaks.
    writer["indentation"] = "";
    // Numbers with at most six decimals, as the message writes them.
    writer["precision"] = 6;
    // With decimal precision 6, the body's 1e-6 is written as 0.000001, and longer fractions are
    // rounded to six places, e.g. 0.1234567 as 0.123457.
    writer["precisionType"] = "decimal";
    return Json::writeString(writer, document);
}
