#include "settings/SourceList.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

// "name|address|type|rate|position|axis" for each source.
std::vector<std::string> summary(const sourcelist::SourceList& list) {
    std::vector<std::string> lines;
    for (const auto& s : list.sources) {
        lines.push_back(s.name + "|" + s.address + "|" + s.type + "|" +
                        std::to_string(s.samplingRate) + "|" + std::to_string(s.position) + "|" +
                        (s.addAxisToChannelName ? "axis" : "-"));
    }
    return lines;
}

}  // namespace

TEST(SourceList, WhichElementsBecomeSources) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* settings;
        bool valid;
        const char* skipped;
        Lines sources;
    };
    const Case cases[] = {
        {R"({})", true, "[]", {}},
        {R"([1, 2])", true, "[]", {}},
        {R"({"vantrelSources": null})", true, "[]", {}},
        {R"({"vantrelSources": [{"name": "A", "sourceType": "DUMMY", "address": "x"},
                                {"name": "B", "sourceType": "FILEIMPORT"}]})",
         true,
         "[]",
         {"A|x|DUMMY|1|0|-", "B||FILEIMPORT|1|1|-"}},
        // Blank name, type or (but for FILEIMPORT) address: skipped and named; the others keep
        // their place in the list.
        {R"({"vantrelSources": [{"name": " ", "sourceType": "OPC", "address": "x"},
                                {"name": "A", "address": "x"},
                                {"name": "B", "sourceType": "OPC", "address": "\t"},
                                {"name": "C", "sourceType": "DUMMY"},
                                {"name": "D", "sourceType": "FILEIMPORT", "address": "  "},
                                {"name": "E", "sourceType": "OPC", "address": "opc.tcp://h"}]})",
         true,
         "[Source name is blank for source index #0.Source type is blank for source index #1."
         "Source address is blank for source index #2.Source address is blank for source index "
         "#3.]",
         {"D||FILEIMPORT|1|4|-", "E|opc.tcp://h|OPC|1|5|-"}},
        // Texts from any scalar; the axis flag from a number or a boolean.
        {R"({"vantrelSources": [{"name": 12, "sourceType": "DUMMY", "address": true,
                                 "addAxisToChannelName": 1},
                                {"name": "F", "sourceType": "FILEIMPORT", "address": "rec/",
                                 "addAxisToChannelName": true}]})",
         true,
         "[]",
         {"12|true|DUMMY|1|0|axis", "F|rec/|FILEIMPORT|1|1|axis"}},
        // The sampling rate counts for OPC sources only: missing, blank or 0 is 1.
        {R"({"vantrelSources": [{"name": "A", "sourceType": "OPC", "address": "u", "samplingRate": 5},
                                {"name": "B", "sourceType": "OPC", "address": "u", "samplingRate": "20 Hz"},
                                {"name": "C", "sourceType": "OPC", "address": "u", "samplingRate": " "},
                                {"name": "D", "sourceType": "OPC", "address": "u", "samplingRate": 0},
                                {"name": "E", "sourceType": "DUMMY", "address": "u", "samplingRate": 5}]})",
         true,
         "[]",
         {"A|u|OPC|5|0|-", "B|u|OPC|20|1|-", "C|u|OPC|1|2|-", "D|u|OPC|1|3|-", "E|u|DUMMY|1|4|-"}},
        // An element of the wrong kind ends the list; those before it stay.
        {R"({"vantrelSources": {"name": "A"}})", false, "[]", {}},
        {R"({"vantrelSources": [{"name": "A", "sourceType": "DUMMY", "address": "x"}, 7]})",
         false,
         "[]",
         {"A|x|DUMMY|1|0|-"}},
        {R"({"vantrelSources": [{"name": ["A"], "sourceType": "DUMMY", "address": "x"}]})",
         false,
         "[]",
         {}},
        {R"({"vantrelSources": [{"name": "A", "sourceType": "DUMMY", "address": "x",
                                 "addAxisToChannelName": "yes"}]})",
         false,
         "[]",
         {}},
        {R"({"vantrelSources": [{"name": "A", "sourceType": "OPC", "address": "u",
                                 "samplingRate": "fast"}]})",
         false,
         "[]",
         {}},
        {R"({"vantrelSources": [{"name": "A", "sourceType": "OPC", "address": "u",
                                 "securityMode": {}}]})",
         false,
         "[]",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const sourcelist::SourceList list = sourcelist::readSourceList(parse(c.settings));
        EXPECT_EQ(list.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(list.skipped, c.skipped);
        }
        EXPECT_EQ(summary(list), c.sources);
    }
}

TEST(SourceList, NodesAndSecurityOfAnOpcSource) {
    const char* const settings = R"({"vantrelSources": [
        {"name": "A", "sourceType": "OPC", "address": "opc.tcp://h:4840",
         "node": [{"key": "Speed", "path": "ns=2;s=Speed"}],
         "securityMode": "SignAndEncrypt", "securityPolicy": "Basic256Sha256",
         "serverCertificateFingerprint": "AB:CD"},
        {"name": "B", "sourceType": "DUMMY", "address": "x",
         "node": [{"key": "Speed"}], "securityMode": "Sign"}]})";
    const sourcelist::SourceList list = sourcelist::readSourceList(parse(settings));
    ASSERT_EQ(list.sources.size(), 2u);
    const sourcelist::Entry& opc = list.sources[0];
    EXPECT_EQ(parse(opc.nodes), parse(R"([{"key": "Speed", "path": "ns=2;s=Speed"}])"));
    EXPECT_EQ(opc.securityMode, "SignAndEncrypt");
    EXPECT_EQ(opc.securityPolicy, "Basic256Sha256");
    EXPECT_EQ(opc.serverCertificateFingerprint, "AB:CD");
    // Other types take neither.
    const sourcelist::Entry& dummy = list.sources[1];
    EXPECT_EQ(dummy.nodes, "");
    EXPECT_EQ(dummy.securityMode, "");
}
