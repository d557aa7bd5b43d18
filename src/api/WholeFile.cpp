/*
 * Reads a file's bytes unchanged in binary mode; an unopenable file yields the empty string.
 */
#include "api/WholeFile.h"

#include <fstream>
#include <iterator>

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
