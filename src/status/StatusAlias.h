#pragma once

#include <string>

#include "frame/StatusProvider.h"

// Another provider under a name of its own: its status() is the target's. It lets one object
// answer under two names, such as a source under its kind's name and under "Source::" + the
// name of its source. Owns nothing; whoever registers it unregisters it before the target goes.
class StatusAlias : public StatusProvider {
  public:
    StatusAlias(std::string name, StatusProvider* target)
        : m_name(std::move(name)), m_target(target) {}

    std::string name() override { return m_name; }
    std::string status() override { return m_target != nullptr ? m_target->status() : ""; }

  private:
    const std::string m_name;
    StatusProvider* const m_target;
};
