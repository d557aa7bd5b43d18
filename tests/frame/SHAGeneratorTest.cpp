#include "frame/SHAGenerator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/TempDir.h"

TEST(SHAGenerator, FileDigestIsLowerCaseHex) {
    testsupport::TempDir dir;
    const struct {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(100000, 'a'),  // spans several read blocks
         "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.path() + "/f";
        testsupport::writeFile(file, c.content);
        char out[SHAGenerator::DIGEST_TEXT_SIZE];
        ASSERT_EQ(SHAGenerator::getInstance()->sha256_file(file, out), 0);
        EXPECT_STREQ(out, c.digest) << c.content.size();
        EXPECT_EQ(SHAGenerator::sha256_text(c.content), c.digest);
    }
}

TEST(SHAGenerator, MissingFileLeavesTheOutputUntouched) {
    char out[SHAGenerator::DIGEST_TEXT_SIZE];
    std::strcpy(out, "unchanged");
    EXPECT_EQ(SHAGenerator::getInstance()->sha256_file("/nonexistent/file", out),
              SHAGenerator::ERROR_CANNOT_OPEN);
    EXPECT_STREQ(out, "unchanged");
}
