#pragma once

class StatusProvider;

// What both status engines offer the components: a list of status providers to register with
// and unregister from. An engine never owns a permanently registered provider: whoever
// registers one keeps it alive and unregisters it before destroying it.
class StatusEngineFather {
  public:
    StatusEngineFather() = default;
    virtual ~StatusEngineFather() = default;
    StatusEngineFather(const StatusEngineFather&) = delete;
    StatusEngineFather& operator=(const StatusEngineFather&) = delete;

    // Appends the provider to the permanent list. Neither null nor duplicates are refused: a
    // null entry is skipped wherever the list is read, a duplicate is held twice.
    virtual void registerStatusProvider(StatusProvider* provider) = 0;
    // Registers the provider for the engine's next use only (what that means is the engine's).
    virtual void registerStatusProviderOnce(StatusProvider* provider) = 0;
    // Removes every occurrence from the permanent list, keeping the order of the rest; false
    // for null and for a provider that is not in the list.
    virtual bool unRegisterStatusProvider(StatusProvider* provider) = 0;
    virtual void run() = 0;
};
