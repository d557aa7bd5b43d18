#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "acquisition/DataSource.h"
#include "acquisition/Module.h"

class DataDescription;
class ShutdownEngine;

// The services a module-based source works with; tests give their own.
struct ModuleSourceEnvironment {
    DataDescription* description = nullptr;  // null: the process-wide description
    std::optional<Json::Value> settings;     // none: the settings store's document
    ShutdownEngine* shutdown = nullptr;      // null: the process-wide engine
};

// A source whose channels are modules of terminals configured under
// "sources.phoenixSources.module" of the settings. Its hardware initialisation publishes one
// channel per terminal into the process-wide description; it delivers no data itself.
class PhoenixSource : public DataSource {
  public:
    // Module settings keys.
    static constexpr const char* MODULES_KEY = "sources.phoenixSources.module";
    // The channel the layout names as trigger: the fifth.
    static constexpr int TRIGGER_CHANNEL = 4;

    explicit PhoenixSource(DataSamplingThread* samplingThread);
    explicit PhoenixSource(ModuleSourceEnvironment environment);
    ~PhoenixSource() override = default;

    // Reads the module layout from the settings and publishes its channels. The description
    // is rebuilt from scratch, so a source that is initialised again does not add its
    // channels twice. A module layout that is not of the expected shape ends the service.
    void HWInit() override;
    void initialize() override {}
    int read(DataSample&) override { return READ_RESULT_NO_NEW_DATA; }
    int read(char*) override { return READ_RESULT_NO_NEW_DATA; }
    int read(DataSample&, int, GenericRingBuffer*, RegistryCell<GenericDataDescription>*) override {
        return READ_RESULT_NO_NEW_DATA;
    }
    int read(int, GenericRingBuffer*, GenericRingBuffer*,
             RegistryCell<GenericDataDescription>*) override {
        return READ_RESULT_NO_NEW_DATA;
    }
    void shutdown() override {}
    int getModulesCount() override { return m_modulesCount; }
    int getTotalTerminalsCount() override { return m_numnerOfChannels; }
    virtual void setTotalTerminalsCount(int count) { m_numnerOfChannels = count; }

    // A copy of module idx; an index outside the modules logs and gives the first module (an
    // empty one when there is none).
    Module getModuleAt(int idx) const;
    // Builds the module list from the JSON array of modules (appending to what is there).
    void inflateModulesfromJson(const Json::Value& modulesTree, int modulesCount);

    // Conversion factor and offset per channel, in channel order over all modules.
    const std::vector<float>& conversionFactors() const { return m_conversionFactor; }
    const std::vector<float>& offsets() const { return m_offset; }

  protected:
    PhoenixSource(DataSamplingThread* owner, ModuleSourceEnvironment environment);

  private:
    static Terminal terminalFromJson(const Json::Value& tree);
    Json::Value modulesNode() const;

    DataDescription* m_description;
    std::optional<Json::Value> m_settings;
    ShutdownEngine* m_shutdown;
    std::vector<float> m_conversionFactor;
    std::vector<float> m_offset;
    std::vector<Module> m_modulesArray;
    int m_modulesCount = 0;
    int m_numnerOfChannels = 0;
};
