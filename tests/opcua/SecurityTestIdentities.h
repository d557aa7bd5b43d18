#pragma once

#include <string>

#include "opcua/AsymmetricChunk.h"
#include "opcua/Certificate.h"
#include "opcua/SecurityPolicy.h"

namespace opcuatest {

// Self-signed application certificates (DER) with their private keys (DER), made once per test
// run and shared by the tests: name tells them apart ("client", "server", ...), keyBits sets the
// RSA key size.
const opcua::CertificateAndKey& testIdentity(const std::string& name, int keyBits = 2048);

// The OPN view of local towards remote under policy.
opcua::AsymmetricSecurity asymmetricSecurity(const opcua::SecurityPolicy& policy,
                                             const opcua::CertificateAndKey& local,
                                             const opcua::CertificateAndKey& remote);

}  // namespace opcuatest
