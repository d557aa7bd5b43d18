/*
 * Keeps the process's active self-diagnosis messages in parallel containers keyed by code.
 * m_error_no_vec lists the active codes, and one map per field holds text, severity, info flag,
 * creation time, hold and last raise. Raising adds or refreshes a code; clearing removes it only
 * after its hold since the last raise has run out. status() renders the set as JSON in code order.
 * One mutex guards all containers, and the intern_ methods expect it to be held.
 */
#include "diagnosis/RuntimeTests.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "frame/LoggerUtils.h"

std::atomic<RuntimeTests*> RuntimeTests::m_instance{nullptr};
std::mutex RuntimeTests::m_instanceLock;

RuntimeTests* RuntimeTests::instance() {
    // Lock-free fast path: this acquire load pairs with the release store below, so a caller that
    // sees the pointer sees a fully built object.
    RuntimeTests* current = m_instance.load(std::memory_order_acquire);
    if (current == nullptr) {
        std::lock_guard<std::mutex> lock(m_instanceLock);
        // Looked at again under the lock because another thread may have created the instance
        // between the first load and the lock.
        current = m_instance.load(std::memory_order_relaxed);
        if (current == nullptr) {
            current = new RuntimeTests();
            m_instance.store(current, std::memory_order_release);
        }
    }
    return current;
}

void RuntimeTests::releasInstance() {
    std::lock_guard<std::mutex> lock(m_instanceLock);
    // Detaches and deletes under the same lock as creation; a later instance() call builds a new
    // one.
    delete m_instance.exchange(nullptr, std::memory_order_acq_rel);
}

int64_t RuntimeTests::systemClockMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
int64_t steadyClockMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// An injected clock drives both timestamps and holds; by default timestamps use the wall clock and
// holds the steady clock, so a wall-clock jump neither ends nor lengthens a hold.
RuntimeTests::RuntimeTests(std::function<int64_t()> nowMicros)
    : m_nowMicros(nowMicros ? nowMicros : systemClockMicros),
      m_holdClockMicros(nowMicros ? std::move(nowMicros) : steadyClockMicros),
      m_startTime(m_nowMicros()) {}

std::string RuntimeTests::name() { return "Self diagnosis"; }

std::string RuntimeTests::status() {
    try {
        Json::Value document(Json::objectValue);
        document["Source name"] = name();
        Json::Value messages(Json::arrayValue);
        {
            std::lock_guard<std::mutex> lock(m_dataStructuresLock);
            document["System Status"] = intern_isAllNonCritical();
            std::sort(m_error_no_vec.begin(), m_error_no_vec.end());
            for (const int code : m_error_no_vec) {
                Json::Value message(Json::objectValue);
                // Stored times are microseconds and are shown as milliseconds. Each active code
                // has an entry in every map, so these at() calls find their keys.
                message["timestamp"] = Json::Int64{m_error_created_time_map.at(code) / 1000};
                message["code"] = code;
                message["messageForUI"] = m_error_msg_map.at(code);
                message["critical"] = m_error_critical_info_map.at(code) == CRITICAL;
                message["information"] = m_error_info_flag_map.at(code);
                messages.append(std::move(message));
            }
        }
        document["messages"] = std::move(messages);
        return document.toStyledString();
    } catch (...) {
        try {
            serviceLogger()->critical("Self diagnosis status could not be retrieved.");
        } catch (...) {
            // Without a service log there is nowhere left to report to.
        }
        return "";
    }
}

void RuntimeTests::notifyNewSelfDiagnosisMessage(int number, std::string message,
                                                 criticalInfo flags, bool infoFlag,
                                                 int64_t timeofExpiryInMillis) {
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    const int64_t now = m_nowMicros();
    // The last-raise time is refreshed even for an active code, which restarts its hold.
    m_error_raised_hold_map[number] = m_holdClockMicros();
    // For an already active code only the time and text change; severity, info flag and hold stay
    // those of the first raise until it is cleared.
    if (std::find(m_error_no_vec.begin(), m_error_no_vec.end(), number) != m_error_no_vec.end()) {
        m_error_created_time_map[number] = now;
        m_error_msg_map[number] = std::move(message);
        return;
    }
    // A negative hold becomes 0 and a hold above INT_MAX ms is cut to INT_MAX, so the value fits
    // the int map.
    const int64_t holdMillis =
        std::clamp<int64_t>(timeofExpiryInMillis, 0, std::numeric_limits<int>::max());
    m_error_no_vec.push_back(number);
    m_error_msg_map[number] = std::move(message);
    m_error_critical_info_map[number] = flags;
    m_error_info_flag_map[number] = flags == CRITICAL ? false : infoFlag;
    m_error_created_time_map[number] = now;
    m_error_expiry_duration_map[number] = static_cast<int>(holdMillis);
}

void RuntimeTests::notifyNewSelfDiagnosisMessage(int number, std::string message,
                                                 criticalInfo flags) {
    notifyNewSelfDiagnosisMessage(number, std::move(message), flags, false,
                                  DEFAULT_HOLD_TIME_MILLIS);
}

void RuntimeTests::notifyNewSelfDiagnosisMessage(int number, int index, std::string message,
                                                 criticalInfo flags, bool infoFlag,
                                                 int64_t timeofExpiryInMillis) {
    notifyNewSelfDiagnosisMessage(codeFor(number, index), std::move(message), flags,
                                  flags == CRITICAL ? false : infoFlag, timeofExpiryInMillis);
}

void RuntimeTests::clearSelfDiagnosisMessageByNumber(int number, bool doNotLock) {
    // doNotLock is for callers that already hold m_dataStructuresLock; std::mutex is not
    // recursive, so locking again here would not work.
    if (doNotLock) {
        intern_clearSelfDiagnosisMessage(number);
        return;
    }
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    intern_clearSelfDiagnosisMessage(number);
}

void RuntimeTests::clearSelfDiagnosisMessageByNumber(int number, int index) {
    clearSelfDiagnosisMessageByNumber(codeFor(number, index), false);
}

// Called on every good cycle of the hot paths: for an inactive code this is one search of the
// vector and nothing else.
void RuntimeTests::intern_clearSelfDiagnosisMessage(int number) {
    const auto position = std::find(m_error_no_vec.begin(), m_error_no_vec.end(), number);
    if (position == m_error_no_vec.end()) {
        return;
    }
    // A clear within the hold is ignored: for a code raised at 10,000,000 µs with a 5000 ms hold,
    // a clear at 12,000,000 µs sees 2,000,000 < 5,000,000 and keeps it.
    const int64_t sinceLastRaise = m_holdClockMicros() - m_error_raised_hold_map.at(number);
    // Widened before the ×1000 so that INT_MAX ms cannot overflow.
    const int64_t holdMicros = int64_t{m_error_expiry_duration_map.at(number)} * 1000;
    if (sinceLastRaise < holdMicros) {
        return;
    }
    m_error_no_vec.erase(position);
    m_error_msg_map.erase(number);
    m_error_critical_info_map.erase(number);
    m_error_info_flag_map.erase(number);
    m_error_created_time_map.erase(number);
    m_error_expiry_duration_map.erase(number);
    m_error_raised_hold_map.erase(number);
}

bool RuntimeTests::isActive(int number, int index) const {
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    return std::find(m_error_no_vec.begin(), m_error_no_vec.end(), codeFor(number, index)) !=
           m_error_no_vec.end();
}

void RuntimeTests::clearAllSelfDiagnosisMessages() {
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    m_error_no_vec.clear();
    m_error_msg_map.clear();
    m_error_critical_info_map.clear();
    m_error_info_flag_map.clear();
    m_error_created_time_map.clear();
    m_error_raised_hold_map.clear();
    m_error_expiry_duration_map.clear();
}

void RuntimeTests::notifyMultipleIssues(int messageCode, int index, std::string message,
                                        const std::map<std::string, int>& issueMap,
                                        criticalInfo flags) {
    // An empty issue map clears the message for that code and index.
    if (issueMap.empty()) {
        clearSelfDiagnosisMessageByNumber(messageCode, index);
        return;
    }
    // Only the keys are appended, in the map's sorted order: {"b":1,"a":2} gives "a, b"; the
    // counts are not shown.
    notifyNewSelfDiagnosisMessage(messageCode, index, message + generateErrorStrings(issueMap),
                                  flags, false, DEFAULT_HOLD_TIME_MILLIS);
}

std::string RuntimeTests::generateErrorStrings(const std::map<std::string, int>& issueMap) {
    std::string joined;
    for (auto entry = issueMap.begin(); entry != issueMap.end(); ++entry) {
        if (entry != issueMap.begin()) {
            joined += ", ";
        }
        joined += entry->first;
    }
    return joined;
}

RuntimeTests::ActiveCounts RuntimeTests::activeMessageCounts() const {
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    ActiveCounts counts;
    for (const int code : m_error_no_vec) {
        // Critical wins over the info flag; a non-critical message without the flag counts as a
        // warning.
        if (m_error_critical_info_map.at(code) == CRITICAL) {
            ++counts.critical;
        } else if (m_error_info_flag_map.at(code)) {
            ++counts.information;
        } else {
            ++counts.warning;
        }
    }
    return counts;
}

bool RuntimeTests::isAllNonCritical() const {
    std::lock_guard<std::mutex> lock(m_dataStructuresLock);
    return intern_isAllNonCritical();
}

bool RuntimeTests::intern_isAllNonCritical() const {
    // True when every active message is WARNING, and also when none is active.
    return std::all_of(m_error_critical_info_map.begin(), m_error_critical_info_map.end(),
                       [](const auto& entry) { return entry.second == WARNING; });
}
