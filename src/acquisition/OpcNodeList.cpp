#include "acquisition/OpcNodeList.h"

#include <json/json.h>

#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* STRIPPED_PREFIX = "ns=2;s=";
constexpr uint16_t DEFAULT_NAMESPACE = 2;

// A path written like a node id in the standard text form: "ns=<n>;..." or "i=", "s=", "g=",
// "b=" for namespace 0.
bool looksLikeNodeIdText(const std::string& path) {
    if (path.rfind("ns=", 0) == 0) return true;
    return path.size() >= 2 && path[1] == '=' &&
           (path[0] == 'i' || path[0] == 's' || path[0] == 'g' || path[0] == 'b');
}

}  // namespace

OpcNodeList OpcNodeList::parse(const std::string& text) {
    OpcNodeList list;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &root, &list.notJson)) {
        if (list.notJson.empty()) list.notJson = "not JSON";
        return list;
    }
    try {
        if (!root.isNull() && !root.isArray()) {
            throw std::runtime_error("the node list is not an array");
        }
        list.entries.reserve(root.size());
        for (const Json::Value& node : root) {
            SourceEntryInfo entry;
            entry.Key = node.get("key", "").asString();
            entry.Path = node.get("path", "").asString();
            entry.Type = node.get("type", "").asString();
            entry.Axis = node.get("axis", "%").asString();
            entry.Signal = node.get("signal", "").asString();
            entry.Unit = node.get("unit", "").asString();
            entry.min = node.get("min", 0.0).asFloat();
            entry.max = node.get("max", 10.0).asFloat();
            entry.source = node.get("source", "").asString();
            entry.conversionFactor = node.get("conversionFactor", 1.0).asFloat();
            entry.offset = static_cast<float>(node.get("offset", 0).asInt());
            list.entries.push_back(std::move(entry));
        }
    } catch (const std::exception& error) {
        list.invalid = error.what();
    }
    return list;
}

std::optional<opcua::NodeId> OpcNodeList::nodeOfPath(const std::string& path) {
    if (looksLikeNodeIdText(path)) return opcua::NodeId::parse(path);
    return opcua::NodeId(DEFAULT_NAMESPACE, path);
}

std::string OpcNodeList::channelAddressOf(const std::string& path) {
    std::string address = path;
    const std::size_t prefix = address.find(STRIPPED_PREFIX);
    if (prefix != std::string::npos) {
        address.erase(0, prefix + std::char_traits<char>::length(STRIPPED_PREFIX));
    }
    return address;
}
