#pragma once

#include <string>

#include "frame/LoggerUtils.h"
#include "support/TempDir.h"

namespace testsupport {

// What the service logger of this test process has written so far.
inline std::string serviceLog() { return readFile(LoggerUtils::getInstance()->filePath()); }

}  // namespace testsupport
