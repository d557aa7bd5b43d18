#include "opcua/CertificateStore.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "opcua/Certificate.h"
#include "opcua/PkiFiles.h"
#include "opcua/X509Helpers.h"

namespace opcua {

namespace {

using Reason = ServerCertificateCheck::Reason;
using x509::CertificatePtr;

constexpr std::size_t MAX_CERTIFICATE_FILE = 1 << 20;
constexpr mode_t CERTIFICATE_MODE = 0660;
constexpr mode_t KEY_MODE = 0600;
constexpr const char* OWN_NAME = "client";
constexpr std::size_t MAX_NAME_IN_FILE = 64;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

// Holds an exclusive lock on a file while it lives; the lock is per open file, so it also keeps
// two stores of one process apart.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, CERTIFICATE_MODE)) {
        if (m_fd < 0) {
            throw std::runtime_error("certificate store: cannot open the lock file " + path + " (" +
                                     std::strerror(errno) + ")");
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::close(m_fd); }  // closing releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int m_fd;
};

// A certificate found in a folder, with the file it came from.
struct StoredCertificate {
    std::string fileName;
    CertificatePtr certificate;
};

bool endsWith(const std::string& name, const char* ending) {
    const std::size_t size = std::strlen(ending);
    return name.size() > size &&
           std::equal(name.end() - static_cast<long>(size), name.end(), ending, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::vector<StoredCertificate> readFolder(const std::string& folder) {
    std::vector<StoredCertificate> found;
    for (const std::string& name : pki::regularFileNames(folder)) {
        const bool der = endsWith(name, ".der");
        if (!der && !endsWith(name, ".pem")) continue;
        const auto content = pki::readRegularFile(folder + name, MAX_CERTIFICATE_FILE);
        if (!content) continue;
        for (CertificatePtr& certificate :
             der ? x509::fromDer(*content) : x509::fromPem(*content)) {
            found.push_back({name, std::move(certificate)});
        }
    }
    return found;
}

std::string thumbprintOf(X509* certificate) { return x509::fingerprint(certificate, EVP_sha1()); }

std::string upperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool isHex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// "AB:cd:..." or "abcd..." → "ABCD..."; nothing unless 64 hex digits remain.
std::optional<std::string> normalizedSha256(const std::string& pin) {
    std::string digits;
    for (char c : pin) {
        if (c != ':') digits += c;
    }
    if (!isHex(digits, 64)) return std::nullopt;
    return upperCase(digits);
}

// A common name reduced to what is safe in a file name.
std::string fileNamePart(const std::string& commonName) {
    std::string part;
    for (char c : commonName) {
        if (part.size() == MAX_NAME_IN_FILE) break;
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ||
                           c == '_' || c == '@' || (c == '.' && !part.empty());
        part += plain ? c : '_';
    }
    return part.empty() ? "certificate" : part;
}

std::string thisHostName() {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string pkcs8Der(EVP_PKEY* key) {
    const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

int noPassPhrase(char*, int, int, void*) { return 0; }

// Reads the client pair into own; empty when it is fit for use, otherwise what is wrong.
std::string readOwnPair(const std::string& certificatePath, const std::string& keyPath,
                        const std::string& applicationUri, OwnCertificate& own) {
    const auto der = pki::readRegularFile(certificatePath, MAX_CERTIFICATE_FILE);
    if (!der) return certificatePath + " is missing or no regular file";
    const std::vector<CertificatePtr> certificates = x509::fromDer(*der, 1);
    if (certificates.size() != 1) return certificatePath + " is damaged";
    X509* certificate = certificates.front().get();

    const auto pem = pki::readRegularFile(keyPath, MAX_CERTIFICATE_FILE);
    if (!pem) return keyPath + " is missing or no regular file";
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) return keyPath + " is damaged";
    if (X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        return keyPath + " holds no key of " + certificatePath;
    }
    const std::vector<std::string> uris = x509::uris(certificate);
    if (std::find(uris.begin(), uris.end(), applicationUri) == uris.end()) {
        return certificatePath + " does not name the application URI " + applicationUri;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        return certificatePath + " expired on " + x509::isoTime(X509_get0_notAfter(certificate));
    }
    own.certificate = *der;
    own.privateKey = pkcs8Der(key.get());
    own.thumbprint = thumbprintOf(certificate);
    return own.privateKey.empty() ? keyPath + " cannot be encoded as PKCS#8" : "";
}

struct Verdict {
    Reason reason;
    std::string text;
};

// Within its validity period, by the clock of this host.
Verdict checkPeriod(X509* certificate) {
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) {
        return {Reason::NotYetValid,
                "not valid before " + x509::isoTime(X509_get0_notBefore(certificate))};
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        return {Reason::Expired, "expired on " + x509::isoTime(X509_get0_notAfter(certificate))};
    }
    return {Reason::Accepted, ""};
}

// The chain verified against the certificates of trusted/ and issuers/. Each of them is a trust
// anchor (partial chains allowed), so a trusted self-signed certificate and a CA in the middle
// of a chain both count. Without the CRL flags OpenSSL looks for no revocation list.
Verdict verifyChain(const std::vector<CertificatePtr>& chain,
                    const std::vector<StoredCertificate>& anchors) {
    const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    const std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    const std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context) return {Reason::Untrusted, "out of memory"};
    for (const StoredCertificate& anchor : anchors) {
        X509_STORE_add_cert(store.get(), anchor.certificate.get());
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    for (std::size_t i = 1; i < chain.size(); ++i) {
        sk_X509_push(untrusted.get(), chain[i].get());
    }
    X509* leaf = chain.front().get();
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
        ERR_clear_error();
        return {Reason::Untrusted, "verification could not start"};
    }
    const bool verified = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    if (verified) return {Reason::Accepted, ""};

    const int error = X509_STORE_CTX_get_error(context.get());
    X509* concerned = X509_STORE_CTX_get_current_cert(context.get());
    if (concerned == nullptr) concerned = leaf;
    const std::string about = " (" + x509::subject(concerned) + ")";
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return {Reason::Expired,
                    "expired on " + x509::isoTime(X509_get0_notAfter(concerned)) + about};
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return {Reason::NotYetValid,
                    "not valid before " + x509::isoTime(X509_get0_notBefore(concerned)) + about};
        default:
            break;
    }
    const std::string text = X509_verify_cert_error_string(error) + about;
    if (X509_self_signed(leaf, 0) == 1) return {Reason::Untrusted, "not trusted: " + text};
    return {Reason::UntrustedIssuer,
            "its issuer is not trusted (neither in trusted/certs nor in issuers/certs): " + text};
}

Verdict judge(const std::vector<CertificatePtr>& chain, const std::string& sha256Fingerprint,
              const std::string& expectedApplicationUri, const std::string& pinnedSha256,
              const std::vector<StoredCertificate>& anchors) {
    X509* leaf = chain.front().get();
    if (!pinnedSha256.empty()) {
        const auto pin = normalizedSha256(pinnedSha256);
        if (!pin) return {Reason::WrongPin, "the pinned fingerprint is no SHA-256 fingerprint"};
        if (*pin != sha256Fingerprint) {
            return {Reason::WrongPin, "the SHA-256 fingerprint differs from the pinned " + *pin};
        }
        Verdict period = checkPeriod(leaf);
        if (period.reason != Reason::Accepted) return period;
    } else {
        Verdict chainVerdict = verifyChain(chain, anchors);
        if (chainVerdict.reason != Reason::Accepted) return chainVerdict;
    }
    if (!expectedApplicationUri.empty()) {
        const std::vector<std::string> uris = x509::uris(leaf);
        if (std::find(uris.begin(), uris.end(), expectedApplicationUri) == uris.end()) {
            return {Reason::UriMismatch, "its URI '" + (uris.empty() ? "" : uris.front()) +
                                             "' does not match the server's ApplicationUri '" +
                                             expectedApplicationUri + "'"};
        }
    }
    return {Reason::Accepted, "accepted"};
}

}  // namespace

CertificateStore::CertificateStore(std::string pkiRoot, std::string applicationUri,
                                   std::string hostName)
    : m_root(pkiRoot.empty() || pkiRoot.back() == '/' ? pkiRoot : pkiRoot + "/"),
      m_applicationUri(std::move(applicationUri)),
      m_hostName(hostName.empty() ? thisHostName() : std::move(hostName)) {
    for (const Folder each : {Folder::Own, Folder::Trusted, Folder::Issuers, Folder::Rejected}) {
        pki::ensureFolder(folder(each));
    }
    pki::ensureFolder(m_root + "own/private/");
}

std::string CertificateStore::folder(Folder folder) const {
    switch (folder) {
        case Folder::Own:
            return m_root + "own/certs/";
        case Folder::Trusted:
            return m_root + "trusted/certs/";
        case Folder::Issuers:
            return m_root + "issuers/certs/";
        case Folder::Rejected:
            break;
    }
    return m_root + "rejected/certs/";
}

OwnCertificate CertificateStore::ownCertificate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_own) m_own = intern_loadOrCreateOwn();
    return *m_own;
}

OwnCertificate CertificateStore::intern_loadOrCreateOwn() {
    const FileLock creation(m_root + "own/.lock");
    const std::string certificatePath = folder(Folder::Own) + OWN_NAME + ".der";
    const std::string keyPath = m_root + "own/private/" + OWN_NAME + ".pem";

    OwnCertificate own;
    const std::string problem = readOwnPair(certificatePath, keyPath, m_applicationUri, own);
    if (problem.empty()) {
        pki::ensureMode(keyPath, KEY_MODE);
        return own;
    }
    own.origin = exists(certificatePath) || exists(keyPath) ? OwnCertificate::Origin::Replaced
                                                            : OwnCertificate::Origin::Created;
    if (own.origin == OwnCertificate::Origin::Replaced) own.replacedBecause = problem;

    CertificateOptions options;
    // The subject the client certificate has always carried.
    options.subject = {"C=DE", "O=open62541pp", "CN=open62541ppClient@localhost"};
    options.subjectAltNames = {"URI:" + m_applicationUri, "DNS:" + m_hostName};
    options.keySizeBits = 2048;
    options.format = CertificateOptions::Format::PEM;
    const CertificateAndKey created = createCertificate(options);
    const std::vector<CertificatePtr> certificate = x509::fromPem(created.certificate);
    if (certificate.size() != 1) throw std::runtime_error("certificate store: no certificate made");

    std::string reason;
    // The key first: a crash between the two writes leaves a pair that does not fit, which the
    // next start replaces.
    if (!pki::writeFileDurably(keyPath, created.privateKey, KEY_MODE, &reason) ||
        !pki::writeFileDurably(certificatePath, x509::toDer(certificate.front().get()),
                               CERTIFICATE_MODE, &reason)) {
        throw std::runtime_error("certificate store: " + reason);
    }
    const std::string unreadable = readOwnPair(certificatePath, keyPath, m_applicationUri, own);
    if (!unreadable.empty()) {
        throw std::runtime_error("certificate store: the new pair is unfit: " + unreadable);
    }
    return own;
}

ServerCertificateCheck CertificateStore::validateServerCertificate(
    std::string_view der, const std::string& expectedApplicationUri,
    const std::string& pinnedSha256) {
    ServerCertificateCheck check;
    const std::vector<CertificatePtr> chain = x509::fromDer(der);
    if (chain.empty()) {
        check.reason = Reason::Damaged;
        check.text = "the " + std::to_string(der.size()) + " bytes are no DER certificate";
        return check;
    }
    X509* leaf = chain.front().get();
    check.thumbprint = thumbprintOf(leaf);
    check.sha256Fingerprint = x509::fingerprint(leaf, EVP_sha256());

    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<StoredCertificate> anchors;
    if (pinnedSha256.empty()) {
        anchors = readFolder(folder(Folder::Trusted));
        for (StoredCertificate& issuer : readFolder(folder(Folder::Issuers))) {
            anchors.push_back(std::move(issuer));
        }
    }
    Verdict verdict =
        judge(chain, check.sha256Fingerprint, expectedApplicationUri, pinnedSha256, anchors);
    check.accepted = verdict.reason == Reason::Accepted;
    check.reason = verdict.reason;
    check.text = x509::subject(leaf) + ": " + verdict.text;
    if (!check.accepted) intern_keepRejected(x509::toDer(leaf), x509::commonName(leaf), check);
    return check;
}

void CertificateStore::intern_keepRejected(const std::string& der, const std::string& commonName,
                                           ServerCertificateCheck& check) {
    for (const Folder known : {Folder::Trusted, Folder::Rejected}) {
        for (const StoredCertificate& stored : readFolder(folder(known))) {
            if (thumbprintOf(stored.certificate.get()) == check.thumbprint) return;
        }
    }
    const std::string name = fileNamePart(commonName) + "[" + check.thumbprint + "].der";
    std::string reason;
    if (!pki::writeFileDurably(folder(Folder::Rejected) + name, der, CERTIFICATE_MODE, &reason)) {
        check.text += " (not kept in rejected/: " + reason + ")";
    }
}

std::vector<CertificateInfo> CertificateStore::list(Folder which) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CertificateInfo> infos;
    for (const StoredCertificate& stored : readFolder(folder(which))) {
        X509* certificate = stored.certificate.get();
        infos.push_back({stored.fileName, x509::subject(certificate), thumbprintOf(certificate),
                         x509::fingerprint(certificate, EVP_sha256()),
                         x509::isoTime(X509_get0_notBefore(certificate)),
                         x509::isoTime(X509_get0_notAfter(certificate))});
    }
    return infos;
}

bool CertificateStore::trust(std::string_view thumbprint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_move(thumbprint, Folder::Rejected, Folder::Trusted);
}

bool CertificateStore::reject(std::string_view thumbprint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_move(thumbprint, Folder::Trusted, Folder::Rejected);
}

bool CertificateStore::intern_move(std::string_view thumbprint, Folder from, Folder to) {
    if (!isHex(thumbprint, 40)) return false;
    const std::string wanted = upperCase(thumbprint);
    // The file name comes from the folder's listing, never from the caller's text.
    for (const StoredCertificate& stored : readFolder(folder(from))) {
        if (thumbprintOf(stored.certificate.get()) == wanted) {
            return pki::moveFileNoReplace(folder(from) + stored.fileName,
                                          folder(to) + stored.fileName);
        }
    }
    return false;
}

}  // namespace opcua
