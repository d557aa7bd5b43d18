/*
 * Derives the store's folder names: the cleaned source name, the same name with a hash suffix, and
 * the root folder, which ends in "/".
 */
#include "output/StoreFolderName.h"

#include <cctype>

#include "frame/SHAGenerator.h"

namespace {

constexpr size_t HASH_CHARACTERS = 8;

}  // namespace

std::string StoreFolderName::earlierForm(const std::string& source) {
    std::string name;
    for (const char c : source) {
        const bool plain =
            std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    // An empty name, or one made only of dots such as "..", gets a leading "_", so it can never
    // name the current or the parent folder: ".." becomes "_..".
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "_" + name;
    return name;
}

std::string StoreFolderName::forSource(const std::string& source) {
    return earlierForm(source) + "-" + SHAGenerator::sha256_text(source).substr(0, HASH_CHARACTERS);
}

std::string StoreFolderName::root(const std::string& configured, const std::string& dataDirectory,
                                  const std::string& applicationName) {
    std::string folder = configured;
    if (folder.empty()) {
        folder = dataDirectory + "store/" + applicationName;
    } else if (folder.front() != '/') {
        // A relative setting is appended to the data directory as it stands, with no separator
        // added.
        folder = dataDirectory + folder;
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}
