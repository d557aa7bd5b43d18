#include "api/RequestBodies.h"

#include <algorithm>
#include <cctype>
#include <memory>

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

bool isMaskedValue(const Json::Value& value) {
    return value.isString() && value.asString() == SECRET_MASK;
}

void maskInPlace(Json::Value& node) {
    if (node.isString()) {
        // An address may carry its credentials (opc.tcp://user:password@host:4840).
        const std::string text = node.asString();
        const std::string masked = maskAddressPassword(text);
        if (masked != text) {
            node = masked;
        }
    } else if (node.isObject()) {
        for (const auto& name : node.getMemberNames()) {
            Json::Value& member = node[name];
            const bool empty = member.isNull() || (member.isString() && member.asString().empty());
            if (isSecretMember(name) && !empty) {
                member = SECRET_MASK;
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

void restoreInPlace(Json::Value& posted, const Json::Value& stored) {
    if (posted.isObject()) {
        for (const auto& name : posted.getMemberNames()) {
            Json::Value& member = posted[name];
            const Json::Value* counterpart =
                stored.isObject() && stored.isMember(name) ? &stored[name] : nullptr;
            if (isSecretMember(name) && isMaskedValue(member)) {
                if (counterpart != nullptr && !counterpart->isNull()) {
                    member = *counterpart;
                }
            } else if (counterpart != nullptr) {
                restoreInPlace(member, *counterpart);
            }
        }
    } else if (posted.isString() && stored.isString()) {
        // An address that comes back exactly as it was shown keeps its stored password.
        const std::string storedText = stored.asString();
        const std::string shown = maskAddressPassword(storedText);
        if (shown != storedText && posted.asString() == shown) {
            posted = storedText;
        }
    } else if (posted.isArray() && stored.isArray()) {
        for (Json::ArrayIndex i = 0; i < posted.size() && i < stored.size(); ++i) {
            restoreInPlace(posted[i], stored[i]);
        }
    }
}

}  // namespace

std::string maskAddressPassword(const std::string& text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) {
        return text;
    }
    const size_t authorityStart = scheme + 3;
    const size_t authorityEnd = text.find('/', authorityStart);
    const size_t at =
        text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart) {
        return text;
    }
    const size_t colon = text.find(':', authorityStart);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) {
        return text;
    }
    return text.substr(0, colon + 1) + SECRET_MASK + text.substr(at);
}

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

bool isSecretMember(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("passw") != std::string::npos;
}

Json::Value maskSecrets(const Json::Value& tree) {
    Json::Value masked = tree;
    maskInPlace(masked);
    return masked;
}

Json::Value restoreMaskedSecrets(const Json::Value& posted, const Json::Value& stored) {
    Json::Value restored = posted;
    restoreInPlace(restored, stored);
    return restored;
}

}  // namespace restapi
