#pragma once

#include <string>

#include "opcua/CertificateStore.h"
#include "opcua/EndpointSelection.h"

// The endpoint an OPC source's security settings ask for: "securityMode" (None, Sign,
// SignAndEncrypt; empty: None) and "securityPolicy" (Basic256Sha256, Aes128_Sha256_RsaOaep,
// Aes256_Sha256_RsaPss, or None with the mode None; empty: the most secure the server offers).
struct OpcSecurityChoice {
    opcua::EndpointRequirement requirement;
    std::string error;  // why the settings cannot be used; empty when they can

    static OpcSecurityChoice fromSettings(const std::string& mode, const std::string& policy);

    // What the operator can do about a refused server certificate: only a certificate that is
    // not trusted is made good by the trust lists below pkiRoot.
    static std::string remedyFor(const opcua::ServerCertificateCheck& check,
                                 const std::string& pkiRoot);
};
