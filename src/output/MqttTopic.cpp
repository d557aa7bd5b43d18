/*
 * Turns configured names into topic text and joins them below a source topic. Each published form
 * passes through text(), while the requested forms join the names unchanged.
 */
#include "output/MqttTopic.h"

#include "frame/Utf8Text.h"

namespace mqtttopic {

namespace {

const std::string ALL_CHANNELS = "/dc/all";

}  // namespace

std::string text(const std::string& name, bool levels) {
    // Replacing single bytes after the UTF-8 conversion leaves multibyte characters whole, since
    // none of their bytes equal these ASCII ones.
    std::string result = utf8text::toUtf8(name);
    for (char& c : result) {
        if (c == '+' || c == '#' || c == '\0' || (!levels && c == '/')) c = '_';
    }
    return result;
}

std::string requestedSource(const std::string& prefix, const std::string& sourceName) {
    return prefix.empty() ? sourceName : prefix + "/" + sourceName;
}

// For example, prefix "a/b" and source "x/y+" give "a/b/x_y_": the prefix keeps its levels, and
// the source name loses its slash and wildcard.
std::string source(const std::string& prefix, const std::string& sourceName) {
    return prefix.empty() ? text(sourceName, false)
                          : text(prefix, true) + "/" + text(sourceName, false);
}

std::string requestedChannel(const std::string& sourceTopic, const std::string& channelKey) {
    return sourceTopic + "/dc/" + channelKey;
}

std::string channel(const std::string& sourceTopic, const std::string& channelKey) {
    return sourceTopic + "/dc/" + text(channelKey, false);
}

std::string allChannels(const std::string& sourceTopic) { return sourceTopic + ALL_CHANNELS; }

std::string description(const std::string& sourceTopic) { return sourceTopic + "/dd"; }

std::string state(const std::string& sourceTopic) { return sourceTopic + "/state"; }

bool isAllChannels(const std::string& topic) {
    // A suffix test: "p/s/dc/all" matches, and "p/s/dc/allx" does not.
    return topic.size() >= ALL_CHANNELS.size() &&
           topic.compare(topic.size() - ALL_CHANNELS.size(), ALL_CHANNELS.size(), ALL_CHANNELS) ==
               0;
}

}  // namespace mqtttopic
