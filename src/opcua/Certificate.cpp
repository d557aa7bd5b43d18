#include "opcua/Certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace opcua {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
void freeBio(BIO* bio) { BIO_free_all(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

[[noreturn]] void fail(const std::string& step) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw std::runtime_error("createCertificate: " + step + " failed (" + detail + ")");
}

void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        fail("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
    }
}

std::string bioContents(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

template <typename Write>
std::string writeToMemory(Write write, const std::string& step) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) fail(step);
    return bioContents(bio.get());
}

}  // namespace

CertificateAndKey createCertificate(const CertificateOptions& options) {
    const KeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(options.keySizeBits)));
    if (!key) fail("RSA key generation");

    const CertPtr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) fail("X.509 v3");

    const BigNumPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
        fail("serial number");
    }
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                         static_cast<long>(options.validityDays) * 24 * 3600)) {
        fail("validity");
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) fail("public key");

    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& entry : options.subject) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw std::runtime_error("createCertificate: subject entry without a name: " + entry);
        }
        const std::string field = entry.substr(0, equals);
        const std::string value = entry.substr(equals + 1);
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1) {
            fail("subject entry " + entry);
        }
    }
    if (X509_set_issuer_name(certificate.get(), name) != 1) fail("issuer name");

    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_key_usage,
                 "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
    addExtension(certificate.get(), NID_ext_key_usage, "clientAuth,serverAuth");
    addExtension(certificate.get(), NID_subject_key_identifier, "hash");
    if (!options.subjectAltNames.empty()) {
        std::string names;
        for (const auto& entry : options.subjectAltNames) {
            names += (names.empty() ? "" : ",") + entry;
        }
        addExtension(certificate.get(), NID_subject_alt_name, names);
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) fail("signature");

    CertificateAndKey result;
    if (options.format == CertificateOptions::Format::DER) {
        result.certificate = writeToMemory(
            [&](BIO* bio) { return i2d_X509_bio(bio, certificate.get()); }, "DER certificate");
        result.privateKey = writeToMemory(
            [&](BIO* bio) {
                return i2d_PKCS8PrivateKey_bio(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr);
            },
            "DER private key");
    } else {
        result.certificate =
            writeToMemory([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); },
                          "PEM certificate");
        result.privateKey = writeToMemory(
            [&](BIO* bio) {
                return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                     nullptr);
            },
            "PEM private key");
    }
    return result;
}

}  // namespace opcua
