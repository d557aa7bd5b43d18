#include "frame/ProcessExit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "frame/LoggerUtils.h"

void exitOnFatalError() {
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(1);
}
