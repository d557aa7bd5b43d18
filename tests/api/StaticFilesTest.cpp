// The web UI's files: what lies in the folder is served, nothing outside it, not even through a
// link planted inside.
#include "api/StaticFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "support/TempDir.h"

namespace fs = boost::filesystem;
using testsupport::writeFile;

// Builds a served folder with a nested folder, a sibling folder outside it and three symbolic
// links inside it that point outward, then checks each request path against an expected body and
// content type, or against no answer at all. The cases pin that "/" and a trailing slash map to
// index.html and that doubled slashes collapse, while "..", "." segments, a folder named without
// its trailing slash, a missing file and every link, to a file or to a folder, give nothing. A
// prefix matches only as a whole path segment, and a root folder that does not exist serves
// nothing.
TEST(StaticFiles, ServesRegularFilesBelowTheFolderOnly) {
    testsupport::TempDir dir("vantrel-static");
    const std::string root = dir.path() + "/public";
    fs::create_directories(root + "/js");
    fs::create_directories(dir.path() + "/outside");
    writeFile(root + "/index.html", "<html>");
    writeFile(root + "/js/app.js", "run();");
    writeFile(root + "/js/index.html", "<js>");
    writeFile(dir.path() + "/outside/secret.txt", "secret");
    // Each link lies inside the root but points out of it, one to a file and two to folders; every
    // case that reaches one of them expects no answer.
    ASSERT_EQ(
        ::symlink((dir.path() + "/outside/secret.txt").c_str(), (root + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path() + "/outside").c_str(), (root + "/dir-link").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (root + "/etcdir").c_str()), 0);

    const StaticFiles files("/", root);
    struct Case {
        const char* path;
        std::optional<std::string> body;
        const char* type;
    };
    const Case cases[] = {
        {"/", "<html>", "text/html"},
        {"/index.html", "<html>", "text/html"},
        {"/js/app.js", "run();", "text/javascript"},
        {"/js/", "<js>", "text/html"},
        {"//js//app.js", "run();", "text/javascript"},
        {"/js", std::nullopt, ""},  // a folder without "/"
        {"/file-link", std::nullopt, ""},
        {"/dir-link/secret.txt", std::nullopt, ""},
        {"/etcdir/passwd", std::nullopt, ""},
        {"/../outside/secret.txt", std::nullopt, ""},
        {"/js/../index.html", std::nullopt, ""},
        {"/./index.html", std::nullopt, ""},
        {"/missing", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto answer = files.serve(c.path);
        ASSERT_EQ(answer.has_value(), c.body.has_value()) << c.path;
        if (answer) {
            EXPECT_EQ(answer->body, *c.body) << c.path;
            EXPECT_EQ(answer->contentType, c.type) << c.path;
        }
    }

    // With the prefix "/assets", "/assets/js/app.js" maps to js/app.js under the root, while
    // "/assetsjs/app.js" shares the characters but not the segment and must be refused.
    const StaticFiles assets("/assets", root);
    EXPECT_EQ(assets.serve("/assets/js/app.js")->body, "run();");
    EXPECT_FALSE(assets.serve("/assetsjs/app.js"));
    EXPECT_FALSE(StaticFiles("/", dir.path() + "/none").serve("/index.html"));
}
