#pragma once

#include <string>

class RuntimeTests;

// The self-diagnosis messages of one MQTT sink, raised and cleared under the index of its
// processing thread, with the hold time every message of the sink has.
class MqttSinkDiagnosis {
  public:
    MqttSinkDiagnosis(RuntimeTests& diagnosis, int index)
        : m_diagnosis(diagnosis), m_index(index) {}

    int index() const { return m_index; }
    void raise(int code, const std::string& text) const;
    void raiseWarning(int code, const std::string& text) const;
    void clear(int code) const;
    // Clears and tells whether the message is gone (a clear within its hold time is not).
    bool clearTakes(int code) const;

  private:
    RuntimeTests& m_diagnosis;
    const int m_index;
};
