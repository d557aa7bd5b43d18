#pragma once

#include <string>
#include <vector>

// One channel of a module-based source as the settings configure it.
struct Terminal {
    std::string m_name;
    std::string m_description;
    float m_maxValue = 0;
    float m_minValue = 0;
    std::string m_unit;
    float m_conversionFactor = 1;
    float m_offset = 0;
    std::string m_address;
    std::string m_source;
    std::string m_type;
    std::string m_axis;
};

// A module of a module-based source: a named group of terminals.
struct Module {
    std::string m_moduleName;
    int m_terminalsCount = 0;
    std::vector<Terminal> m_terminals;
};
