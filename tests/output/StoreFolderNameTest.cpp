/*
 * Tests how the store's folders are named. The root comes from the setting, placed under a base
 * folder when relative and ended with one slash. Each source gets a folder whose name cannot lead
 * out of the root, with a suffix that tells apart names sharing the same sanitised form.
 */
#include "output/StoreFolderName.h"

#include <gtest/gtest.h>

#include <string>

TEST(StoreFolderName, RootFromTheSetting) {
    const struct {
        std::string configured;
        std::string root;
    } cases[] = {
        {"", "/data/store/vantrel/"},
        {"/var/lib/packets", "/var/lib/packets/"},
        {"/var/lib/packets/", "/var/lib/packets/"},
        {"packets", "/data/packets/"},
        {"deep/er/", "/data/deep/er/"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        // An empty setting gives the base, store/ and the passed name; a relative setting is put
        // under the base, and an absolute one is kept.
        EXPECT_EQ(StoreFolderName::root(c.configured, "/data/", "vantrel"), c.root) << c.configured;
    }
}

// No source name leads out of the store, and names that differ only in replaced characters get
// folders of their own.
TEST(StoreFolderName, FolderPerSource) {
    const struct {
        std::string source;
        std::string earlier;
    } cases[] = {
        {"Line1", "Line1"}, {"Line/1", "Line_1"},       {"..", "_.."},    {".", "_."},
        {"", "_"},          {"a b.c-d_e", "a_b.c-d_e"}, {"../x", ".._x"},
    };
    for (const auto& c : cases) {
        // In the earlier form, characters other than letters, digits, dot, dash and underscore
        // become underscores, and a name that is empty, . or .. gets a leading underscore.
        EXPECT_EQ(StoreFolderName::earlierForm(c.source), c.earlier) << c.source;
        const std::string folder = StoreFolderName::forSource(c.source);
        // The folder is the earlier form followed by a dash and eight more characters; that suffix
        // separates Line/1 from Line_1, which share the earlier form.
        EXPECT_EQ(folder.substr(0, c.earlier.size() + 1), c.earlier + "-") << c.source;
        EXPECT_EQ(folder.size(), c.earlier.size() + 9) << c.source;
    }
    EXPECT_NE(StoreFolderName::forSource("Line/1"), StoreFolderName::forSource("Line_1"));
}
