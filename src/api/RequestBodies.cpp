#include "api/RequestBodies.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/SecretMask.h"

namespace restapi {

namespace {

// Deeper documents are refused, so neither the reader nor the walks below can exhaust the
// stack.
constexpr int MAX_NESTING = 200;

std::string memberText(const Json::Value& body, const char* name) {
    if (!body.isObject()) {
        return "";
    }
    const Json::Value& member = body[name];
    return member.isString() ? member.asString() : "";
}

bool isMaskText(const Json::Value& value) {
    return value.isString() && value.asString() == secretmask::MASK;
}

// What maskSecrets shows of a secret member's value: the mask for anything but null and "".
bool showsAsMask(const Json::Value& secret) {
    return !secret.isNull() && !(secret.isString() && secret.asString().empty());
}

// An address whose password is the mask.
bool isMaskedAddress(const std::string& text) {
    const auto credentials = secretmask::splitAddressCredentials(text);
    return credentials && credentials->password == secretmask::MASK;
}

void maskInPlace(Json::Value& node) {
    if (node.isString()) {
        // An address may carry its credentials (opc.tcp://user:password@host:4840).
        const std::string text = node.asString();
        const std::string masked = secretmask::maskAddressPassword(text);
        if (masked != text) {
            node = masked;
        }
    } else if (node.isObject()) {
        for (const auto& name : node.getMemberNames()) {
            Json::Value& member = node[name];
            if (secretmask::isSecretName(name) && showsAsMask(member)) {
                member = secretmask::MASK;
            } else {
                maskInPlace(member);
            }
        }
    } else if (node.isArray()) {
        for (auto& element : node) {
            maskInPlace(element);
        }
    }
}

// The "name" of an array entry as it was shown (a name may look like an address, too), or
// nothing for an entry without a text name.
std::optional<std::string> entryName(const Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember("name") || !entry["name"].isString()) {
        return std::nullopt;
    }
    return secretmask::maskAddressPassword(entry["name"].asString());
}

// Puts the stored secrets back into a posted tree; stops at the first mask it cannot match.
class SecretRestorer {
  public:
    bool restore(Json::Value& posted, const Json::Value* stored, const std::string& path) {
        if (posted.isObject()) {
            return restoreObject(posted, stored, path);
        }
        if (posted.isArray()) {
            return restoreArray(posted, stored, path);
        }
        if (posted.isString() && isMaskedAddress(posted.asString())) {
            // Only an address that comes back exactly as it was shown keeps its password: the
            // stored password never goes to a host or user it was not stored for.
            if (stored == nullptr || !stored->isString() ||
                secretmask::maskAddressPassword(stored->asString()) != posted.asString()) {
                return refuse(path);
            }
            posted = *stored;
        }
        return true;
    }

    const std::string& error() const { return m_error; }

  private:
    bool restoreObject(Json::Value& posted, const Json::Value* stored, const std::string& path) {
        const bool storedObject = stored != nullptr && stored->isObject();
        for (const auto& name : posted.getMemberNames()) {
            Json::Value& member = posted[name];
            const Json::Value* counterpart =
                storedObject && stored->isMember(name) ? &(*stored)[name] : nullptr;
            const std::string memberPath = path.empty() ? name : path + "." + name;
            if (secretmask::isSecretName(name)) {
                if (isMaskText(member)) {
                    if (counterpart == nullptr || !showsAsMask(*counterpart)) {
                        return refuse(memberPath);
                    }
                    member = *counterpart;
                }
            } else if (!restore(member, counterpart, memberPath)) {
                return false;
            }
        }
        if (storedObject) {
            keepMissingSecrets(posted, *stored);
        }
        return true;
    }

    bool restoreArray(Json::Value& posted, const Json::Value* stored, const std::string& path) {
        const bool storedArray = stored != nullptr && stored->isArray();
        // The stored entries of each name in order, and how many of each name were posted.
        std::unordered_map<std::string, std::vector<const Json::Value*>> storedByName;
        std::unordered_map<std::string, size_t> postedByName;
        if (storedArray) {
            for (const auto& entry : *stored) {
                if (const auto name = entryName(entry)) {
                    storedByName[*name].push_back(&entry);
                }
            }
        }
        for (Json::ArrayIndex i = 0; i < posted.size(); ++i) {
            const Json::Value* counterpart = nullptr;
            if (const auto name = entryName(posted[i])) {
                const size_t occurrence = postedByName[*name]++;
                const auto found = storedByName.find(*name);
                if (found != storedByName.end() && occurrence < found->second.size()) {
                    counterpart = found->second[occurrence];
                }
            } else if (storedArray && i < stored->size()) {
                counterpart = &(*stored)[i];
            }
            if (!restore(posted[i], counterpart, path + "[" + std::to_string(i) + "]")) {
                return false;
            }
        }
        return true;
    }

    // Secret members of the stored object that the posted one lacks, at any depth of nested
    // objects (entries of arrays that were left out stay out).
    static void keepMissingSecrets(Json::Value& posted, const Json::Value& stored) {
        for (const auto& name : stored.getMemberNames()) {
            const Json::Value& member = stored[name];
            if (posted.isMember(name) || member.isNull()) {
                continue;
            }
            if (secretmask::isSecretName(name)) {
                posted[name] = member;
            } else if (member.isObject()) {
                Json::Value kept(Json::objectValue);
                keepMissingSecrets(kept, member);
                if (!kept.empty()) {
                    posted[name] = std::move(kept);
                }
            }
        }
    }

    bool refuse(const std::string& path) {
        m_error = "The masked secret at " + path +
                  " has no stored value to keep; send the secret itself.";
        return false;
    }

    std::string m_error;
};

}  // namespace

std::optional<Json::Value> parseJsonBody(std::string_view body) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = MAX_NESTING;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {  // the nesting limit is reported by an exception
        return std::nullopt;
    }
    return value;
}

std::optional<Json::Value> parseSettingsBody(std::string_view body) {
    auto value = parseJsonBody(body);
    if (!value || !value->isObject()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json::Value> parseDescriptionBody(std::string_view body) {
    return parseJsonBody(body);
}

LoginRequest parseLoginBody(std::string_view body) {
    const Json::Value value = parseJsonBody(body).value_or(Json::Value());
    return LoginRequest{memberText(value, "username"), memberText(value, "password")};
}

PasswordChangeRequest parsePasswordBody(std::string_view body) {
    const Json::Value value = parseJsonBody(body).value_or(Json::Value());
    return PasswordChangeRequest{memberText(value, "oldPassword"),
                                 memberText(value, "newPassword")};
}

Json::Value maskSecrets(const Json::Value& tree) {
    Json::Value masked = tree;
    maskInPlace(masked);
    return masked;
}

RestoredSecrets restoreMaskedSecrets(const Json::Value& posted, const Json::Value& stored) {
    Json::Value restored = posted;
    SecretRestorer restorer;
    if (!restorer.restore(restored, &stored, "")) {
        return {std::nullopt, restorer.error()};
    }
    return {std::move(restored), ""};
}

}  // namespace restapi
