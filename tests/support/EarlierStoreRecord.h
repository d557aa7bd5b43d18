#pragma once

#include <string>

#include "output/StoreRecord.h"

namespace testsupport {

// The packet as a record of the earlier form ("VSR1"), which kept no description: what a store
// folder of an earlier version holds.
std::string earlierFormRecord(const StoredPacket& packet);

}  // namespace testsupport
