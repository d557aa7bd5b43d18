/*
 * Converts between OpenSSL certificate objects and DER or PEM bytes, and reads out a certificate's
 * digest, subject, common name, URI alternative names and times as text. Buffers that OpenSSL
 * allocates (from i2d_X509 and ASN1_STRING_to_UTF8) are copied into std::string and freed at once,
 * and memory BIOs are released by BioPtr. The two parsers clear the OpenSSL error queue after a
 * failure they consume. Every function reports failure as an empty result rather than by throwing.
 */
#include "opcua/X509Helpers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace opcua::x509 {

namespace {

// BIO_free_all frees the whole chain, so a BioPtr also releases any BIO pushed onto the one it
// holds.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never asks a terminal for a pass phrase.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Copies the bytes a memory BIO has collected; a size of zero or less gives an empty string, and
// the result never points into the BIO's buffer once the BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// d2i_X509 moves next past each certificate it reads, so certificates placed back to back are
// taken one by one until next reaches end. The count check comes before each parse: with maxCount
// 8, bytes left after the eighth certificate make the whole result empty rather than cut short.
std::vector<CertificatePtr> fromDer(std::string_view der, std::size_t maxCount) {
    std::vector<CertificatePtr> certificates;
    const auto* next = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = next + der.size();
    while (next < end) {
        if (certificates.size() == maxCount) return {};
        // The length passed is the number of bytes still left, so a certificate claiming more than
        // remains fails instead of reading past the view.
        CertificatePtr certificate(d2i_X509(nullptr, &next, static_cast<long>(end - next)));
        if (!certificate) {
            // A failed parse leaves entries on OpenSSL's error queue; clearing them keeps later
            // OpenSSL calls from seeing a stale error.
            ERR_clear_error();
            return {};
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

std::vector<CertificatePtr> fromPem(std::string_view pem) {
    std::vector<CertificatePtr> certificates;
    // The memory BIO reads pem's bytes in place, so it must not outlive the view; it does not
    // here, as it is freed at the end of the function.
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return certificates;
    // Each pass reads the next certificate block, passing over blocks of other types; noPassPhrase
    // makes an encrypted block fail instead of prompting.
    while (
        CertificatePtr certificate{PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr)}) {
        certificates.push_back(std::move(certificate));
    }
    // Reading ends with "no start line" at the end of the text; any other reason is damage.
    const unsigned long error = ERR_peek_last_error();
    // When the loop stopped at the end of the text, the newest error is PEM's no-start-line; a
    // text with no certificate at all ends the same way and yields an empty vector that is not
    // treated as damage.
    const bool atEnd =
        ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    // A damaged block anywhere drops the certificates already read, so the caller gets all of them
    // or none.
    if (!atEnd) certificates.clear();
    return certificates;
}

std::string toDer(X509* certificate) {
    unsigned char* data = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself and returns its length; the
    // bytes are copied before OPENSSL_free releases it.
    const int size = i2d_X509(certificate, &data);
    if (size <= 0) return {};
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    OPENSSL_free(data);
    return der;
}

std::string fingerprint(X509* certificate, const EVP_MD* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest length, e.g. 32 bytes for SHA-256, which the loop turns into 64 hex
    // characters.
    if (X509_digest(certificate, digest, value, &size) != 1) return {};
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: the byte 0x3A becomes "3A".
        text += HEX[value[i] >> 4];
        text += HEX[value[i] & 0x0F];
    }
    return text;
}

std::string subject(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 flags without ASN1_STRFLGS_ESC_MSB, so bytes above 0x7F are printed as they are
    // instead of escaped, which keeps UTF-8 names readable.
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    return bioText(bio.get());
}

std::string commonName(X509* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate);
    // Starting the search at -1 finds the first entry, so only the first CN is read when the
    // subject has several.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (size < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return text;
}

std::vector<std::string> uris(X509* certificate) {
    std::vector<std::string> found;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // The URI is copied by the stored length, not up to a terminating NUL.
        found.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                           static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::string isoTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
    char text[32];
    // strftime returns 0 when the text would not fit the 32 bytes, and the result is then empty.
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) > 0 ? text : "";
}

}  // namespace opcua::x509
