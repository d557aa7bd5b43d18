#include "acquisition/OpcSecurityChoice.h"

#include "opcua/SecurityPolicy.h"

OpcSecurityChoice OpcSecurityChoice::fromSettings(const std::string& mode,
                                                  const std::string& policy) {
    OpcSecurityChoice choice;
    if (!mode.empty()) {
        const auto found = opcua::findMessageSecurityMode(mode);
        if (!found) {
            choice.error = "securityMode \"" + mode + "\" is none of None, Sign and SignAndEncrypt";
            return choice;
        }
        choice.requirement.mode = *found;
    }
    if (!policy.empty()) {
        choice.requirement.policy = opcua::findSecurityPolicy(policy);
        if (choice.requirement.policy == nullptr ||
            choice.requirement.policy->isNone() !=
                (choice.requirement.mode == opcua::MessageSecurityMode::None)) {
            choice.error = "securityPolicy \"" + policy +
                           "\" is none of Basic256Sha256, Aes128_Sha256_RsaOaep and "
                           "Aes256_Sha256_RsaPss, or does not go with securityMode " +
                           std::string(opcua::messageSecurityModeName(choice.requirement.mode));
        }
    }
    return choice;
}

std::string OpcSecurityChoice::remedyFor(const opcua::ServerCertificateCheck& check,
                                         const std::string& pkiRoot) {
    using Reason = opcua::ServerCertificateCheck::Reason;
    switch (check.reason) {
        case Reason::Untrusted:
            return "It lies in " + pkiRoot + "rejected/certs; move it to trusted/certs to trust it";
        case Reason::UntrustedIssuer:
            return "It lies in " + pkiRoot +
                   "rejected/certs; move it to trusted/certs to trust it, or put the certificate "
                   "of its issuer in issuers/certs";
        case Reason::Expired:
        case Reason::NotYetValid:
            return "The server needs a certificate that is valid now (or the clock of this host is "
                   "wrong); trusting this one does not help";
        case Reason::UriMismatch:
            return "The server needs a certificate that names its ApplicationUri; trusting this "
                   "one does not help";
        case Reason::WrongPin:
            return "Correct serverCertificateFingerprint of the source, or remove it to use the "
                   "trust lists";
        case Reason::Damaged:
        case Reason::Accepted:
            break;
    }
    return "The server sent no usable certificate";
}
