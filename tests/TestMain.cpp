#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "frame/FileAndDirectoryNameFactory.h"

// Every test process works in a throwaway development layout, so the service's singletons
// (logger, settings) never write into the source tree or below /var/vesk.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir root("vantrel-tests");
    FileAndDirectoryNameFactory::useLayoutRoots(root.path() + "/build/bin",
                                                root.path() + "/var/vesk/");
    return RUN_ALL_TESTS();
}
