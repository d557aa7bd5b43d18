#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusEngineLogger.h"
#include "status/StatusEngineRest.h"
#include "status/StatusTestSupport.h"

namespace {

using statustest::FakeProvider;
using statustest::LogTail;

enum class Engine { Logger, Rest };

struct UnregisterCase {
    Engine engine;
    const char* missingLine;       // the line for a provider that is not in the list
    bool onceEntersPermanentList;  // whether registerStatusProviderOnce feeds that list
};

void PrintTo(const UnregisterCase& c, std::ostream* out) {
    *out << (c.engine == Engine::Logger ? "logging engine" : "REST engine");
}

class StatusEngineUnregisterTest : public testing::TestWithParam<UnregisterCase> {
  protected:
    // The logging engine's thread ends at once, so nothing reads the lists meanwhile.
    void SetUp() override { m_shutdown.triggerShutdown(); }

    std::unique_ptr<StatusEngineFather> makeEngine() {
        if (GetParam().engine == Engine::Logger) {
            return std::make_unique<StatusEngineLogger>(&m_shutdown);
        }
        return std::make_unique<StatusEngineRest>(&m_registry);
    }

    ShutdownEngine m_shutdown;
    RuntimeTests m_diagnosis;
    VantrelMetaInformation m_registry{&m_diagnosis};
};

}  // namespace

TEST_P(StatusEngineUnregisterTest, RemovesEveryOccurrenceAndRefusesWhatIsNotThere) {
    FakeProvider twice("Twice", "{}");
    FakeProvider other("Other", "{}");
    auto engine = makeEngine();
    engine->registerStatusProvider(&twice);
    engine->registerStatusProvider(&other);
    engine->registerStatusProvider(&twice);

    EXPECT_TRUE(engine->unRegisterStatusProvider(&twice));
    LogTail log;
    EXPECT_FALSE(engine->unRegisterStatusProvider(&twice));  // the second entry went as well
    EXPECT_FALSE(engine->unRegisterStatusProvider(nullptr));
    EXPECT_TRUE(engine->unRegisterStatusProvider(&other));

    EXPECT_EQ(log.count("Status provider with name: "), 1u) << log.text();
    EXPECT_EQ(log.count(std::string("Status provider with name: Twice ") + GetParam().missingLine),
              1u)
        << log.text();
}

TEST_P(StatusEngineUnregisterTest, ProviderRegisteredOnce) {
    auto once = std::make_unique<FakeProvider>("Once", "{}");
    auto engine = makeEngine();
    engine->registerStatusProviderOnce(once.get());
    EXPECT_EQ(engine->unRegisterStatusProvider(once.get()), GetParam().onceEntersPermanentList);
    if (GetParam().engine == Engine::Logger) {
        static_cast<void>(once.release());  // the logging engine owns its temporary providers
    }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, StatusEngineUnregisterTest,
                         testing::Values(UnregisterCase{Engine::Logger, "is not exist.\n", false},
                                         UnregisterCase{Engine::Rest, "does not exist.\n", true}),
                         [](const testing::TestParamInfo<UnregisterCase>& param) {
                             return param.param.engine == Engine::Logger ? std::string("Logger")
                                                                         : std::string("Rest");
                         });
