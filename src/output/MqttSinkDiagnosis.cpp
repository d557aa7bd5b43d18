/*
 * Forwards the sink's self-diagnosis messages to the runtime tests under the sink's index, each
 * with the same 5-second hold; raise reports a critical message and raiseWarning a warning.
 */
#include "output/MqttSinkDiagnosis.h"

#include "diagnosis/RuntimeTests.h"

namespace {

constexpr int HOLD_MILLIS = 5000;

}  // namespace

void MqttSinkDiagnosis::raise(int code, const std::string& text) const {
    m_diagnosis.notifyNewSelfDiagnosisMessage(code, m_index, text, RuntimeTests::CRITICAL, false,
                                              HOLD_MILLIS);
}

void MqttSinkDiagnosis::raiseWarning(int code, const std::string& text) const {
    m_diagnosis.notifyNewSelfDiagnosisMessage(code, m_index, text, RuntimeTests::WARNING, false,
                                              HOLD_MILLIS);
}

void MqttSinkDiagnosis::clear(int code) const {
    m_diagnosis.clearSelfDiagnosisMessageByNumber(code, m_index);
}

// The clear gives no result of its own, so the message's state is read back afterwards; false
// means the caller must clear again later.
bool MqttSinkDiagnosis::clearTakes(int code) const {
    clear(code);
    return !m_diagnosis.isActive(code, m_index);
}
