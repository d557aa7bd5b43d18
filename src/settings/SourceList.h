#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// The rules for the settings' list of sources ("vantrelSources"): which elements become a
// source, and with which values. Pure: it reads a settings tree and touches nothing else.
namespace sourcelist {

// One source to start, as the list gives it.
struct Entry {
    std::string name;
    std::string address;  // a FILEIMPORT source's import folder; empty: the default folder
    std::string type;
    int samplingRate = 1;  // read for OPC sources only
    std::string nodes;     // an OPC source's "node" member rendered as JSON text, else empty
    int position = 0;      // the element's place in the list
    bool addAxisToChannelName = false;
    // An OPC source's security settings; empty when not given.
    std::string securityMode;
    std::string securityPolicy;
    std::string serverCertificateFingerprint;
};

struct SourceList {
    // The sources to start, in list order; they take the registry indices 0, 1, 2 ... so a
    // skipped element leaves no gap.
    std::vector<Entry> sources;
    // The elements that are skipped and why: "[Source name is blank for source index #1.]";
    // "[]" when none is.
    std::string skipped = "[]";
    // False when the list or an element is not of the expected kind, "addAxisToChannelName"
    // is a text or a sampling rate does not parse: reading stopped there, `sources` holds the
    // elements read before.
    bool valid = true;
};

// Reads the member "vantrelSources" of a settings tree (a missing member is an empty list).
// An element is skipped when its "name" or "sourceType" is blank, or, for a type other than
// FILEIMPORT, its "address" is blank. Texts are read from any scalar; "addAxisToChannelName"
// is false when missing; an OPC source's "samplingRate" is 1 when missing, blank or 0.
SourceList readSourceList(const Json::Value& settings);

}  // namespace sourcelist
