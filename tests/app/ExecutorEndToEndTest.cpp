// The real binary with several sources: skipped entries, a source that cannot be built and is
// retried, the demo source that ends at once and is rebuilt, and an unreadable source list.
#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>

#include "support/MosquittoBroker.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::SettingsBuilder;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

using testsupport::occurrences;

// The address member is written only when it is non-empty, so the default leaves it absent rather
// than an empty string.
Json::Value source(const std::string& name, const std::string& type,
                   const std::string& address = "") {
    Json::Value s;
    s["name"] = name;
    s["sourceType"] = type;
    if (!address.empty()) {
        s["address"] = address;
    }
    return s;
}

class ExecutorEndToEnd : public testing::Test {
  protected:
    // Writes settings from the template with the given source list (and extra members).
    void configure(const Json::Value& sources, const Json::Value& extra = Json::Value()) {
        // Each top-level member of extra replaces the member of the same name in the tree whole;
        // nested members are not merged.
        SettingsBuilder settings(vantrel);
        settings.broker(broker.address()).sources(sources);
        for (const auto& name : extra.getMemberNames()) {
            settings.tree()[name] = extra[name];
        }
        settings.write(vantrel);
    }

    MosquittoBroker broker;
    VantrelProcess vantrel;
};

}  // namespace

// The entry with a blank name is skipped, leaving two sources numbered 0 and 1. So "Broken", whose
// type is unknown, is index 1 and is retried, while "Good" at index 0 never is.
TEST_F(ExecutorEndToEnd, BrokenSourceIsRetriedWhileTheGoodOneRuns) {
    // A recording with one int channel: eight header rows, each with its label, then four data
    // lines.
    writeFile(vantrel.importDir() + "Good_2024-06-12 08.00.00.000_a.csv",
              "Date;d;\nAxis;X;\nKey;Speed;\nUnit;rpm;\nName;Speed;\nType;int;\n"
              "Description;speed;\nSource;PLC;\n0;1;\n1;2;\n2;3;\n3;4;\n");
    Json::Value sources(Json::arrayValue);
    sources.append(source("Good", "FILEIMPORT"));
    sources.append(source("", "FILEIMPORT"));
    sources.append(source("Broken", "XYZ", "somewhere"));
    configure(sources);
    // The subscriber is created before start so the first packet cannot be missed.
    MqttSubscriber live(broker, "vantrel/Good/dc/all");
    vantrel.start();

    ASSERT_TRUE(live.waitForMessages("vantrel/Good/dc/all", 1, 60s)) << vantrel.logText();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Requiring two attempts shows that the retry repeats rather than happening once.
            return occurrences(vantrel.logText(), "Attempting reconnection for source index : 1") >=
                   2;
        },
        60s))
        << vantrel.logText();
    const std::string log = vantrel.logText();
    EXPECT_EQ(occurrences(log,
                          "Note : [Source name is blank for source index #1.]. These "
                          "sources will be skipped."),
              1u);
    EXPECT_NE(log.find("Number of sources for the vantrel is : 2."), std::string::npos);
    EXPECT_EQ(log.find("Attempting reconnection for source index : 0"), std::string::npos);
    EXPECT_NE(log.find("Incorrect Sampling type : XYZ. Sampling thread will be shut down."),
              std::string::npos);

    vantrel.signal(SIGTERM);
    // Exit status 0 after SIGTERM is the expected orderly shutdown.
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

TEST_F(ExecutorEndToEnd, DemoSourceEndsAtOnceAndIsRebuilt) {
    Json::Value modules(Json::arrayValue);
    // Two modules, with 3 and 2 double terminals named T30 to T32 and T20 to T21.
    for (int terminals : {3, 2}) {
        Json::Value module;
        module["name"] = "Module" + std::to_string(terminals);
        for (int t = 0; t < terminals; ++t) {
            Json::Value terminal;
            terminal["name"] = "T" + std::to_string(terminals) + std::to_string(t);
            terminal["type"] = "double";
            module["terminal"].append(terminal);
        }
        modules.append(module);
    }
    Json::Value extra;
    // The module list goes under sources.phoenixSources.module, placed there through configure's
    // extra members.
    extra["sources"]["phoenixSources"]["module"] = modules;
    Json::Value sources(Json::arrayValue);
    sources.append(source("Demo", "DUMMY", "demo"));
    configure(sources, extra);
    vantrel.start();

    // Two exit lines for thread 0 show that the demo source ended, was rebuilt and ended again.
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(vantrel.logText(), "Exiting sampling thread 0 with ID") >= 2; },
        60s))
        << vantrel.logText();
    EXPECT_GE(occurrences(vantrel.logText(), "Attempting reconnection for source index : 0"), 1u);
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

TEST_F(ExecutorEndToEnd, UnreadableSourceListEndsWithStatusOne) {
    Json::Value opc = source("Press", "OPC", "opc.tcp://127.0.0.1:4840");
    // A non-numeric samplingRate makes the source list unreadable, so the process is expected to
    // end on its own with status 1, without a signal.
    opc["samplingRate"] = "abc";
    Json::Value sources(Json::arrayValue);
    sources.append(opc);
    configure(sources);
    vantrel.start();
    EXPECT_EQ(vantrel.waitForExit(), 1);
    EXPECT_NE(vantrel.logText().find("getSourceInfo() : ERROR in Json file."), std::string::npos);
    EXPECT_NE(vantrel.logText().find("Source information was not successully obtained"),
              std::string::npos);
}
