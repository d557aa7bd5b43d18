#pragma once

#include <string>

// A component whose state the status engines can collect. name() stays the same for the
// provider's lifetime; status() returns a JSON text.
class StatusProvider {
  public:
    virtual std::string name() = 0;
    virtual std::string status() = 0;
    virtual ~StatusProvider() = default;
};
