// Feeds arbitrary bytes to every request body and parameter the HTTP API reads: settings,
// description, login and password bodies, the log-tail count and the Basic authorization
// header. Nothing may crash or exhaust the stack; a settings document is always an object; the
// masked settings hold no secret other than the mask, and giving the masked document back
// restores the original exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/Credentials.h"
#include "api/RequestBodies.h"
#include "api/ServiceLogTail.h"
#include "frame/SecretMask.h"

namespace {

// True when no secret member below the node holds anything but null, "" or the mask.
bool onlyMasksLeft(const Json::Value& node) {
    if (node.isObject()) {
        for (const auto& name : node.getMemberNames()) {
            const Json::Value& member = node[name];
            if (secretmask::isSecretName(name)) {
                const bool allowed = member.isNull() ||
                                     (member.isString() && (member.asString().empty() ||
                                                            member.asString() == secretmask::MASK));
                if (!allowed) return false;
            } else if (!onlyMasksLeft(member)) {
                return false;
            }
        }
    } else if (node.isArray()) {
        for (const auto& element : node) {
            if (!onlyMasksLeft(element)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    const auto any = restapi::parseJsonBody(body);
    const auto settings = restapi::parseSettingsBody(body);
    if (settings && (!settings->isObject() || !any)) std::abort();
    if (restapi::parseDescriptionBody(body).has_value() != any.has_value()) std::abort();

    if (any) {
        const Json::Value masked = restapi::maskSecrets(*any);
        if (!onlyMasksLeft(masked)) std::abort();
        if (restapi::maskSecrets(masked) != masked) std::abort();
        const restapi::RestoredSecrets restored = restapi::restoreMaskedSecrets(masked, *any);
        if (!restored.tree || *restored.tree != *any) std::abort();
    }

    const restapi::LoginRequest login = restapi::parseLoginBody(body);
    const restapi::PasswordChangeRequest change = restapi::parsePasswordBody(body);
    if (!any && !(login.username.empty() && login.password.empty() && change.oldPassword.empty() &&
                  change.newPassword.empty())) {
        std::abort();
    }

    if (const auto count = ServiceLogTail::parseLineCount(body); count && !body.empty()) {
        if (body.find_first_not_of("0123456789") != std::string::npos) std::abort();
    }

    if (const auto credentials = restapi::parseBasicAuthorization("Basic " + body)) {
        if (credentials->user.find(':') != std::string::npos) std::abort();
    }
    return 0;
}
