#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "frame/FileAndDirectoryNameFactory.h"
#include "support/TempDir.h"

// Every test process works in a throwaway development layout, so the service's singletons
// (logger, settings) never write into the source tree or below /var/vesk. Death-test children
// (which end without cleaning up) reuse their parent's layout.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The tests' HTTP clients write bodies that a server may refuse and close on early; such a
    // write fails instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    constexpr const char* ROOT_VARIABLE = "VANTREL_TEST_LAYOUT_ROOT";
    std::unique_ptr<testsupport::TempDir> root;
    std::string rootPath;
    if (const char* inherited = std::getenv(ROOT_VARIABLE)) {
        rootPath = inherited;
    } else {
        root = std::make_unique<testsupport::TempDir>("vantrel-tests");
        rootPath = root->path();
        ::setenv(ROOT_VARIABLE, rootPath.c_str(), 1);
    }
    FileAndDirectoryNameFactory::useLayoutRoots(rootPath + "/build/bin", rootPath + "/var/vesk/");
    return RUN_ALL_TESTS();
}
