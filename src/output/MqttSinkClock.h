#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "model/Services.h"

// The clocks of the MQTT sink's rules, in milliseconds: the services' steady clock for every
// duration (retries, rates of log lines, idle packets), the system clock for the times that go
// out in messages.
class MqttSinkClock {
  public:
    explicit MqttSinkClock(Services services = {}) : m_services(std::move(services)) {}

    int64_t steadyMillis() const { return m_services.nowMillis(); }

    static int64_t systemMillis() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

  private:
    Services m_services;
};
