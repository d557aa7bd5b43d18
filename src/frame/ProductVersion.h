#pragma once

#include <string>

// The product version this binary was built as ("0.1.0"), compiled in, so that it is known
// without the build's version.json.
const std::string& productVersion();
