#include "acquisition/PhoenixSource.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "acquisition/DataSamplingThread.h"
#include "acquisition/SourceEntryInfo.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/DataDescription.h"
#include "settings/SettingsHelper.h"

namespace {

// Values a terminal keeps when its number is missing or unreadable: a neutral scaling.
constexpr float NEUTRAL_RANGE = 0.0f;
constexpr float NEUTRAL_FACTOR = 1.0f;
constexpr float NEUTRAL_OFFSET = 0.0f;

// A JSON number, or a text that is a decimal number as a whole (blanks around it allowed).
bool readFloat(const Json::Value& value, float& result) {
    if (value.isNumeric()) {
        result = value.asFloat();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    const std::string text = value.asString();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float parsed = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    result = parsed;
    return true;
}

float numberOf(const Json::Value& terminal, const char* key, float fallback,
               const char* missingMessage) {
    float value = fallback;
    if (!readFloat(terminal[key], value)) {
        serviceLogger()->error(missingMessage);
        return fallback;
    }
    return value;
}

}  // namespace

PhoenixSource::PhoenixSource(DataSamplingThread* samplingThread)
    : PhoenixSource(
          samplingThread,
          ModuleSourceEnvironment{
              nullptr, std::nullopt,
              samplingThread != nullptr ? samplingThread->services().shutdown : nullptr}) {}

PhoenixSource::PhoenixSource(ModuleSourceEnvironment environment)
    : PhoenixSource(nullptr, std::move(environment)) {}

PhoenixSource::PhoenixSource(DataSamplingThread* owner, ModuleSourceEnvironment environment)
    : DataSource(owner),
      m_description(environment.description != nullptr ? environment.description
                                                       : DataDescription::getInstance()),
      m_settings(std::move(environment.settings)),
      m_shutdown(environment.shutdown != nullptr ? environment.shutdown
                                                 : ShutdownEngine::instance()) {}

void PhoenixSource::HWInit() {
    m_modulesArray.clear();
    try {
        const Json::Value modules = modulesNode();
        inflateModulesfromJson(modules, static_cast<int>(modules.size()));
    } catch (const std::exception& e) {
        serviceLogger()->error(e.what());
        serviceLogger()->error("ERROR in XML modules Configuration..");
        m_shutdown->triggerFailureShutdown();
    }
    // On a configuration error, the modules read before it.
    m_modulesCount = static_cast<int>(m_modulesArray.size());

    m_numnerOfChannels = 0;
    for (const auto& module : m_modulesArray) {
        m_numnerOfChannels += module.m_terminalsCount;
    }
    m_conversionFactor.assign(static_cast<size_t>(m_numnerOfChannels), NEUTRAL_FACTOR);
    m_offset.assign(static_cast<size_t>(m_numnerOfChannels), NEUTRAL_OFFSET);

    serviceLogger()->info("Hardware initialization is started");
    m_description->clearChannels();
    size_t channel = 0;
    for (size_t i = 0; i < m_modulesArray.size(); ++i) {
        const auto& terminals = m_modulesArray[i].m_terminals;
        for (size_t j = 0; j < terminals.size(); ++j, ++channel) {
            const Terminal& terminal = terminals[j];
            m_description->pushChannel(channelDescriptionOf(sourceEntryOf(terminal),
                                                            terminal.m_address, static_cast<int>(i),
                                                            static_cast<int>(j)));
            m_conversionFactor[channel] = terminal.m_conversionFactor;
            m_offset[channel] = terminal.m_offset;
        }
    }
    m_description->triggerChannel(TRIGGER_CHANNEL);
    serviceLogger()->info("Hardware initialization finished successfully..");
}

Module PhoenixSource::getModuleAt(int idx) const {
    if (idx >= 0 && idx < static_cast<int>(m_modulesArray.size())) {
        return m_modulesArray[static_cast<size_t>(idx)];
    }
    serviceLogger()->error(
        "SettingsHelper::getModuleAt have been asked for non existing module with index{}", idx);
    return m_modulesArray.empty() ? Module{} : m_modulesArray.front();
}

void PhoenixSource::inflateModulesfromJson(const Json::Value& modulesTree, int modulesCount) {
    for (int i = 0; i < modulesCount; ++i) {
        const Json::Value& moduleTree = modulesTree[static_cast<Json::ArrayIndex>(i)];
        Module module;
        module.m_moduleName = moduleTree["name"].asString();
        const Json::Value& terminals = moduleTree["terminal"];
        module.m_terminalsCount = static_cast<int>(terminals.size());
        for (Json::ArrayIndex j = 0; j < terminals.size(); ++j) {
            module.m_terminals.push_back(terminalFromJson(terminals[j]));
        }
        m_modulesArray.push_back(std::move(module));
    }
}

Terminal PhoenixSource::terminalFromJson(const Json::Value& tree) {
    Terminal terminal;
    terminal.m_name = tree["name"].asString();
    terminal.m_description = tree["terminalDescription"].asString();
    terminal.m_unit = tree["unit"].asString();
    terminal.m_axis = tree["axis"].asString();
    terminal.m_type = tree["type"].asString();
    terminal.m_address = tree["address"].asString();
    terminal.m_source = tree["source"].asString();
    terminal.m_maxValue = numberOf(tree, "maxValue", NEUTRAL_RANGE,
                                   "PhoenixSource::inflateModulesfromJson  maxvalue missisng");
    terminal.m_minValue = numberOf(tree, "minValue", NEUTRAL_RANGE,
                                   "PhoenixSource::inflateModulesfromJson  minvalue missisng");
    terminal.m_conversionFactor =
        numberOf(tree, "conversionFactor", NEUTRAL_FACTOR,
                 "PhoenixSource::inflateModulesfromJson  conversionFactor missisng");
    terminal.m_offset = numberOf(tree, "offset", NEUTRAL_OFFSET,
                                 "PhoenixSource::inflateModulesfromJson  offset missisng");
    return terminal;
}

Json::Value PhoenixSource::modulesNode() const {
    const Json::Value settings =
        m_settings.has_value() ? *m_settings : SettingsHelper::getInstance()->getJsonTree();
    const Json::Value* node = &settings;
    for (const auto& key : SettingsHelper::splitKey(MODULES_KEY)) {
        // Asking something that is neither an object nor null for a member throws
        // Json::LogicError; a missing member gives null.
        node = &(*node)[key];
    }
    return *node;
}
