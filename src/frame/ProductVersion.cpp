#include "frame/ProductVersion.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

const std::string& productVersion() {
    static const std::string version = VANTREL_VERSION;
    return version;
}
