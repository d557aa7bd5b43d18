#include "settings/SourceList.h"

#include <stdexcept>

#include "settings/JsonValueReader.h"

namespace sourcelist {
namespace {

// The text of a member, or "" when it is missing; numbers and booleans are read as their text,
// an array or an object ends the list.
std::string textMember(const Json::Value& source, const char* member) {
    const Json::Value& value = source[member];
    if (value.isNull()) {
        return "";
    }
    if (value.isArray() || value.isObject()) {
        throw std::runtime_error(std::string("member ") + member + " is not a text");
    }
    return jsonvalue::scalarText(value);
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Missing: false; numbers: non-zero is true; a text makes the whole list invalid.
bool axisFlag(const Json::Value& source) {
    const Json::Value& value = source["addAxisToChannelName"];
    if (value.isString()) {
        throw std::runtime_error("addAxisToChannelName is a text");
    }
    return value.asBool();
}

// Missing or empty: 1; 0 becomes 1; a text without a leading number makes the list invalid.
int samplingRate(const Json::Value& source) {
    const Json::Value& value = source["samplingRate"];
    if (value.isNull()) {
        return 1;
    }
    const std::string text = value.isString() ? value.asString() : value.toStyledString();
    if (isBlank(text)) {
        return 1;
    }
    const int rate = std::stoi(text);
    return rate == 0 ? 1 : rate;
}

// Reads the list into `list`, element by element; throws at the first element that is not of
// the expected kind.
void readInto(const Json::Value& settings, SourceList& list) {
    if (!settings.isObject() || !settings.isMember("vantrelSources")) return;  // no sources
    // Read in place: with long node lists the list is megabytes.
    const Json::Value& sources = settings["vantrelSources"];
    if (!sources.isArray() && !sources.isNull()) {
        throw std::runtime_error("vantrelSources is not a list");
    }
    std::string skipped = "[";
    for (Json::ArrayIndex i = 0; i < sources.size(); ++i) {
        const Json::Value& source = sources[i];
        if (!source.isObject()) {
            throw std::runtime_error("a source is not an object");
        }
        const std::string position = std::to_string(i);
        Entry entry;
        entry.name = textMember(source, "name");
        if (isBlank(entry.name)) {
            skipped += "Source name is blank for source index #" + position + ".";
            continue;
        }
        entry.addAxisToChannelName = axisFlag(source);
        entry.type = textMember(source, "sourceType");
        if (isBlank(entry.type)) {
            skipped += "Source type is blank for source index #" + position + ".";
            continue;
        }
        entry.address = textMember(source, "address");
        if (entry.type == "FILEIMPORT") {
            if (isBlank(entry.address)) entry.address.clear();
        } else {
            if (isBlank(entry.address)) {
                skipped += "Source address is blank for source index #" + position + ".";
                continue;
            }
            if (entry.type == "OPC") {
                entry.samplingRate = samplingRate(source);
                entry.nodes = source["node"].toStyledString();
                entry.securityMode = textMember(source, "securityMode");
                entry.securityPolicy = textMember(source, "securityPolicy");
                entry.serverCertificateFingerprint =
                    textMember(source, "serverCertificateFingerprint");
            }
        }
        entry.position = static_cast<int>(i);
        list.sources.push_back(std::move(entry));
    }
    list.skipped = skipped + "]";
}

}  // namespace

SourceList readSourceList(const Json::Value& settings) {
    SourceList list;
    try {
        readInto(settings, list);
    } catch (const std::exception&) {
        list.valid = false;
    }
    return list;
}

}  // namespace sourcelist
