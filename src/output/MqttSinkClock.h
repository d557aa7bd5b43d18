#pragma once

#include <chrono>
#include <cstdint>

// The clocks of the MQTT sink's rules, in milliseconds: the steady clock for every duration, the
// system clock for the times that go out in messages.
namespace mqttclock {

inline int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mqttclock
