#include "frame/SHAGenerator.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t READ_BLOCK = 32768;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void toHex(const unsigned char* digest, unsigned int length, char* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    out[2 * length] = '\0';
}

}  // namespace

SHAGenerator* SHAGenerator::getInstance() {
    static SHAGenerator* const instance = new SHAGenerator();
    return instance;
}

int SHAGenerator::sha256_file(const std::string& path, char* out) const {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return ERROR_CANNOT_OPEN;
    }
    std::vector<char> buffer;
    try {
        buffer.resize(READ_BLOCK);
    } catch (const std::bad_alloc&) {
        return ERROR_NO_MEMORY;
    }
    DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return ERROR_NO_MEMORY;
    }
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = file.gcount();
        if (got > 0) {
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    toHex(digest, length, out);
    return 0;
}

std::string SHAGenerator::sha256_text(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    toHex(digest, length, hex);
    return hex;
}
