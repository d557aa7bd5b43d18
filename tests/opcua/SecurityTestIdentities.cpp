#include "SecurityTestIdentities.h"

#include <map>
#include <mutex>
#include <utility>

namespace opcuatest {

const opcua::CertificateAndKey& testIdentity(const std::string& name, int keyBits) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, opcua::CertificateAndKey> made;
    const std::lock_guard lock(mutex);
    auto found = made.find({name, keyBits});
    if (found == made.end()) {
        opcua::CertificateOptions options;
        options.subject = {"O=Vantrel tests", "CN=" + name};
        options.subjectAltNames = {"URI:urn:vantrel:test:" + name};
        options.keySizeBits = keyBits;
        found =
            made.emplace(std::make_pair(name, keyBits), opcua::createCertificate(options)).first;
    }
    return found->second;
}

opcua::AsymmetricSecurity asymmetricSecurity(const opcua::SecurityPolicy& policy,
                                             const opcua::CertificateAndKey& local,
                                             const opcua::CertificateAndKey& remote) {
    return opcua::AsymmetricSecurity::create(policy, local.certificate, local.privateKey,
                                             remote.certificate);
}

}  // namespace opcuatest
