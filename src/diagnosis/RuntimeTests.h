#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame/StatusProvider.h"

// The process-wide registry of the self-diagnosis messages that are active now. A component
// raises a numbered message when it detects a problem and asks for a clear when the problem is
// gone. A clear only takes effect once the message's hold time has passed since its last raise,
// so a problem that flickers on and off stays visible. The status document lists the active
// messages for the API and the status monitor.
//
// Base numbers are named in diagnosis/DiagnosisCodes.h. The registry never logs raises or
// clears; it logs only when its status document cannot be produced.
class RuntimeTests : public StatusProvider {
  public:
    enum criticalInfo { CRITICAL = 0, WARNING = 1 };

    // A per-source or per-thread component raises base number + index × this.
    static constexpr int ERROR_CODE_MULTIPLIER = 10000;
    // The hold time every raiser in the service uses.
    static constexpr int64_t DEFAULT_HOLD_TIME_MILLIS = 5000;

    // Without a source (index below 0) the base number itself.
    static constexpr int codeFor(int number, int index) {
        return index < 0 ? number : number + index * ERROR_CODE_MULTIPLIER;
    }

    // The process-wide registry, created on first use (safe from several threads at once).
    static RuntimeTests* instance();
    // Destroys the process-wide registry; the next instance() creates a fresh one.
    static void releasInstance();

    // Microseconds since the Unix epoch on the system clock.
    static int64_t systemClockMicros();

    // A separate registry, for tests; nowMicros replaces the system clock for every time the
    // registry reads (raise and clear times, the start time, getCurrentTimeInUTC()).
    explicit RuntimeTests(std::function<int64_t()> nowMicros = systemClockMicros);
    RuntimeTests(const RuntimeTests&) = delete;
    RuntimeTests& operator=(const RuntimeTests&) = delete;

    // "Self diagnosis".
    std::string name() override;
    // JSON document of the active messages, sorted by code; "" when it cannot be produced.
    std::string status() override;
    ~RuntimeTests() override = default;

    // Raises a message, or refreshes the time and text of an active one; severity, information
    // flag and hold time keep the values of the first raise. A CRITICAL message never carries
    // the information flag; a hold time below 1 ms is stored as 0.
    void notifyNewSelfDiagnosisMessage(int number, std::string message, criticalInfo flags,
                                       bool infoFlag, int64_t timeofExpiryInMillis);
    // The raise every component uses: no information flag, hold time 5000 ms.
    void notifyNewSelfDiagnosisMessage(int number, std::string message, criticalInfo flags);
    // Raises code number + index × ERROR_CODE_MULTIPLIER.
    void notifyNewSelfDiagnosisMessage(int number, int index, std::string message,
                                       criticalInfo flags, bool infoFlag,
                                       int64_t timeofExpiryInMillis);

    // Removes the message unless it is inactive or still within its hold time (then nothing
    // happens). doNotLock true means the caller already holds m_dataStructuresLock.
    void clearSelfDiagnosisMessageByNumber(int number, bool doNotLock);
    // Clears code number + index × ERROR_CODE_MULTIPLIER.
    void clearSelfDiagnosisMessageByNumber(int number, int index);
    // Removes every active message, whatever its hold time.
    void clearAllSelfDiagnosisMessages();
    // Whether code number + index × ERROR_CODE_MULTIPLIER is active.
    bool isActive(int number, int index) const;

    // Raises the indexed message with text message + the issue names joined by ", ", or clears
    // it when there is no issue.
    void notifyMultipleIssues(int messageCode, int index, std::string message,
                              const std::map<std::string, int>& issueMap, criticalInfo flags);
    // The keys of issueMap in map order, joined by ", "; the values are ignored.
    static std::string generateErrorStrings(const std::map<std::string, int>& issueMap);

    // The active messages by severity: critical, warnings, and warnings raised as information.
    struct ActiveCounts {
        int critical = 0;
        int warning = 0;
        int information = 0;
    };
    ActiveCounts activeMessageCounts() const;

    // True when no active message is CRITICAL (also when none is active).
    bool isAllNonCritical() const;
    // The same for a caller that holds m_dataStructuresLock.
    bool intern_isAllNonCritical() const;

    // Now, in microseconds since the Unix epoch.
    int64_t getCurrentTimeInUTC() const { return m_nowMicros(); }
    // Construction time, in microseconds since the Unix epoch.
    int64_t getStartTime() const { return m_startTime; }

  private:
    void intern_clearSelfDiagnosisMessage(int number);

    static std::atomic<RuntimeTests*> m_instance;
    static std::mutex m_instanceLock;

    const std::function<int64_t()> m_nowMicros;
    // Hold times are measured on this clock: the steady clock, or the injected clock in tests.
    const std::function<int64_t()> m_holdClockMicros;
    const int64_t m_startTime;

    // A code is in m_error_no_vec exactly once if and only if each map has an entry for it.
    mutable std::mutex m_dataStructuresLock;
    std::vector<int> m_error_no_vec;                  // active codes, in order of first raise
    std::map<int, std::string> m_error_msg_map;       // text for the user
    std::map<int, int> m_error_critical_info_map;     // criticalInfo value
    std::map<int, bool> m_error_info_flag_map;        // the "information" flag
    std::map<int, int64_t> m_error_created_time_map;  // last raise, microseconds
    std::map<int, int> m_error_expiry_duration_map;   // hold time, milliseconds
    std::map<int, int64_t> m_error_raised_hold_map;   // last raise on the hold clock
};
