#pragma once

#include <string>

// The whole content of a file the API serves as it lies; "" when it cannot be read.
std::string readWholeFile(const std::string& path);
