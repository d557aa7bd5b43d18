#pragma once

#include <string>

// The topics of a source's writer, all below "<prefix>/<source>": "/dd" the data description,
// "/dc/all" the all-channel message, "/dc/<channel key>" a channel's message, "/state" the
// writer's state. Names become topic text here; pure, it touches no client.
namespace mqtttopic {

// A name as topic text: UTF-8, with the wildcards "+" and "#" and NUL (which the broker answers
// by closing the connection) replaced by "_", and "/" too unless the text may span levels.
std::string text(const std::string& name, bool levels);

// "<prefix>/<source>" as asked for, and as published: the prefix may span levels, the source
// name may not. An empty prefix leaves the source name alone.
std::string requestedSource(const std::string& prefix, const std::string& source);
std::string source(const std::string& prefix, const std::string& source);

// Below a source topic (as published): a channel's topic as asked for, and as published.
std::string requestedChannel(const std::string& sourceTopic, const std::string& channelKey);
std::string channel(const std::string& sourceTopic, const std::string& channelKey);
std::string allChannels(const std::string& sourceTopic);
std::string description(const std::string& sourceTopic);
std::string state(const std::string& sourceTopic);

// Whether a topic is the all-channel one of its source.
bool isAllChannels(const std::string& topic);

}  // namespace mqtttopic
