#pragma once

#include <cstdint>
#include <string>

// The messages of a writer's state topic, "<prefix>/<source>/state". They are retained, so a
// subscriber learns at once whether the writer is there: "online" after every connect,
// "offline" at an orderly stop, and "offline" from the broker (the Last Will) when the
// connection ends any other way.
namespace mqttstate {

// {"state":"online","since":<ms>,"version":"<version>"}: connected since that time.
std::string online(int64_t sinceMillis, const std::string& version);
// {"state":"offline","since":<ms>,"reason":"stopped","version":"<version>"}: stopped then.
std::string stopped(int64_t sinceMillis, const std::string& version);
// {"state":"offline","reason":"connection lost","version":"<version>"}: the Last Will.
std::string lost(const std::string& version);

}  // namespace mqttstate
