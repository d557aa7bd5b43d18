// The certificate store: the lasting client certificate, the verdict on server certificates and
// the moves between trusted/ and rejected/, over certificates made here for each case.
#include "opcua/CertificateStore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace opcua;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Reason = ServerCertificateCheck::Reason;
using Folder = CertificateStore::Folder;

namespace {

constexpr const char* SERVER_URI = "urn:test:server";
constexpr const char* CLIENT_URI = "urn:test:client";

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

std::string hexDigest(const std::string& data, const EVP_MD* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), value, &size, digest, nullptr);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += "0123456789ABCDEF"[value[i] >> 4];
        text += "0123456789ABCDEF"[value[i] & 0x0F];
    }
    return text;
}

template <typename Write>
std::string inMemory(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

struct TestCertificate {
    KeyPtr key;
    CertificatePtr certificate;

    std::string der() const {
        return inMemory([&](BIO* bio) { i2d_X509_bio(bio, certificate.get()); });
    }
    std::string pem() const {
        return inMemory([&](BIO* bio) { PEM_write_bio_X509(bio, certificate.get()); });
    }
    std::string keyPem() const {
        return inMemory([&](BIO* bio) {
            PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }
    std::string sha1() const { return hexDigest(der(), EVP_sha1()); }
    std::string sha256() const { return hexDigest(der(), EVP_sha256()); }
};

struct Make {
    std::string commonName;
    std::string uri = SERVER_URI;  // subject alternative name; none when empty
    long validFrom = -3600;        // seconds from now
    long validUntil = 30 * 86400;
    std::time_t fixedFrom = 0;  // absolute times instead, when set
    std::time_t fixedUntil = 0;
    bool ca = false;
    const TestCertificate* issuer = nullptr;  // self-signed without one
};

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// An EC certificate (quick to make; the store does not care for the key type).
TestCertificate make(const Make& m) {
    static std::atomic<long> serial{1};
    TestCertificate made{KeyPtr(EVP_EC_gen("P-256")), CertificatePtr(X509_new())};
    X509* certificate = made.certificate.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    if (m.fixedFrom != 0) {
        ASN1_TIME_set(X509_getm_notBefore(certificate), m.fixedFrom);
        ASN1_TIME_set(X509_getm_notAfter(certificate), m.fixedUntil);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(certificate), m.validFrom);
        X509_gmtime_adj(X509_getm_notAfter(certificate), m.validUntil);
    }
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Vantrel test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(m.commonName.c_str()), -1, -1,
                               0);
    X509* issuer = m.issuer ? m.issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    addExtension(certificate, issuer, NID_basic_constraints,
                 m.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, issuer, NID_key_usage,
                 m.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(certificate, issuer, NID_subject_key_identifier, "hash");
    addExtension(certificate, issuer, NID_authority_key_identifier, "keyid:always");
    if (!m.uri.empty()) {
        addExtension(certificate, issuer, NID_subject_alt_name, "URI:" + m.uri);
    }
    X509_sign(certificate, m.issuer ? m.issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

constexpr long DAY = 86400;

// Made once: every case picks from these.
struct Certificates {
    TestCertificate server = make({.commonName = "server"});
    TestCertificate rootCa = make({.commonName = "root CA", .uri = "", .ca = true});
    TestCertificate intermediateCa =
        make({.commonName = "intermediate CA", .uri = "", .ca = true, .issuer = &rootCa});
    TestCertificate issued = make({.commonName = "issued", .issuer = &rootCa});
    TestCertificate deepIssued = make({.commonName = "deep", .issuer = &intermediateCa});
    TestCertificate otherCa = make({.commonName = "other CA", .uri = "", .ca = true});
    TestCertificate otherIssued = make({.commonName = "other", .issuer = &otherCa});
    TestCertificate expiredCa = make({.commonName = "expired CA",
                                      .uri = "",
                                      .validFrom = -9 * DAY,
                                      .validUntil = -DAY,
                                      .ca = true});
    TestCertificate expiredCaIssued = make({.commonName = "late", .issuer = &expiredCa});
    TestCertificate expired =
        make({.commonName = "expired", .validFrom = -9 * DAY, .validUntil = -DAY});
    TestCertificate notYetValid =
        make({.commonName = "future", .validFrom = DAY, .validUntil = 9 * DAY});
    TestCertificate otherUri = make({.commonName = "elsewhere", .uri = "urn:test:elsewhere"});
    TestCertificate pathName = make({.commonName = "../../etc/x y"});
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::all_all; }

// A store over a fresh folder, and what a case places in it.
struct PkiFolder {
    explicit PkiFolder(const std::string& applicationUri = CLIENT_URI)
        : store(root, applicationUri, "vantrel-test-host") {}

    std::string certs(const char* folder) const { return root + folder + "/certs/"; }
    void put(const char* folder, const std::string& name, const std::string& content) const {
        writeFile(certs(folder) + name, content);
    }
    // Every entry of <folder>/certs, links included.
    std::set<std::string> names(const char* folder) const {
        std::set<std::string> found;
        for (fs::directory_iterator it(certs(folder)), end; it != end; ++it) {
            found.insert(it->path().filename().string());
        }
        return found;
    }

    TempDir dir{"vantrel-pki"};
    TempDir outside{"vantrel-pki-outside"};
    std::string root = dir.path() + "/pki/vantrel/";
    CertificateStore store;
};

std::string colonsLowerCase(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        text += (i ? ":" : "") + hex.substr(i, 2);
    }
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Each case arranges the folders, presents a certificate (or chain) and checks the verdict and
// whether the refused certificate was kept in rejected/ as "<CN>[<thumbprint>].der".
TEST(OpcuaCertificateStoreTest, VerdictOnServerCertificates) {
    const Certificates& c = certificates();
    const auto in = [](const char* folder, const char* name, const TestCertificate& certificate) {
        return [folder, name, &certificate](PkiFolder& p) {
            p.put(folder, name,
                  std::string(name).ends_with(".pem") ? certificate.pem() : certificate.der());
        };
    };
    const auto nothing = [](PkiFolder&) {};
    struct Case {
        const char* name;
        std::function<void(PkiFolder&)> arrange;
        std::string presented;
        const TestCertificate* leaf;  // null for damaged bytes
        std::string pin;
        Reason reason;
        std::string keptAs;  // the file in rejected/, empty when none is expected
        std::string expectedUri = SERVER_URI;
    };
    const auto rejectedName = [](const char* name, const TestCertificate& certificate) {
        return std::string(name) + "[" + certificate.sha1() + "].der";
    };
    const Case cases[] = {
        {"self-signed, in trusted", in("trusted", "server.der", c.server), c.server.der(),
         &c.server, "", Reason::Accepted, ""},
        {"self-signed, in trusted as PEM after another",
         [&](PkiFolder& p) { p.put("trusted", "two.pem", c.otherCa.pem() + c.server.pem()); },
         c.server.der(), &c.server, "", Reason::Accepted, ""},
        {"self-signed, not trusted", nothing, c.server.der(), &c.server, "", Reason::Untrusted,
         rejectedName("server", c.server)},
        {"self-signed, only a symbolic link to it in trusted",
         [&](PkiFolder& p) {
             writeFile(p.outside.path() + "/server.der", c.server.der());
             fs::create_symlink(p.outside.path() + "/server.der", p.certs("trusted") + "link.der");
         },
         c.server.der(), &c.server, "", Reason::Untrusted, rejectedName("server", c.server)},
        {"self-signed, in issuers", in("issuers", "server.der", c.server), c.server.der(),
         &c.server, "", Reason::Accepted, ""},
        {"issued by a CA in issuers", in("issuers", "root.der", c.rootCa), c.issued.der(),
         &c.issued, "", Reason::Accepted, ""},
        {"issued by a CA in trusted", in("trusted", "root.pem", c.rootCa), c.issued.der(),
         &c.issued, "", Reason::Accepted, ""},
        {"itself in trusted, its CA unknown", in("trusted", "issued.der", c.issued), c.issued.der(),
         &c.issued, "", Reason::Accepted, ""},
        {"chain sent along up to a trusted CA", in("trusted", "root.der", c.rootCa),
         c.deepIssued.der() + c.intermediateCa.der(), &c.deepIssued, "", Reason::Accepted, ""},
        {"chain sent along, its CA unknown", nothing, c.deepIssued.der() + c.intermediateCa.der(),
         &c.deepIssued, "", Reason::UntrustedIssuer, rejectedName("deep", c.deepIssued)},
        {"intermediate CA neither sent nor known", in("trusted", "root.der", c.rootCa),
         c.deepIssued.der(), &c.deepIssued, "", Reason::UntrustedIssuer,
         rejectedName("deep", c.deepIssued)},
        {"issued by a CA that is only in rejected", in("rejected", "other.der", c.otherCa),
         c.otherIssued.der(), &c.otherIssued, "", Reason::UntrustedIssuer,
         rejectedName("other", c.otherIssued)},
        {"issued by another CA than the trusted one", in("trusted", "root.der", c.rootCa),
         c.otherIssued.der(), &c.otherIssued, "", Reason::UntrustedIssuer,
         rejectedName("other", c.otherIssued)},
        {"expired, in trusted", in("trusted", "expired.der", c.expired), c.expired.der(),
         &c.expired, "", Reason::Expired, ""},
        {"not yet valid, in trusted", in("trusted", "future.der", c.notYetValid),
         c.notYetValid.der(), &c.notYetValid, "", Reason::NotYetValid, ""},
        {"issued by an expired CA in issuers", in("issuers", "ca.der", c.expiredCa),
         c.expiredCaIssued.der(), &c.expiredCaIssued, "", Reason::Expired,
         rejectedName("late", c.expiredCaIssued)},
        {"names another URI, in trusted", in("trusted", "elsewhere.der", c.otherUri),
         c.otherUri.der(), &c.otherUri, "", Reason::UriMismatch, ""},
        {"names another URI, none expected", in("trusted", "elsewhere.der", c.otherUri),
         c.otherUri.der(), &c.otherUri, "", Reason::Accepted, "", ""},
        {"pinned with colons in lower case", nothing, c.server.der(), &c.server,
         colonsLowerCase(c.server.sha256()), Reason::Accepted, ""},
        {"pinned in upper case", nothing, c.issued.der(), &c.issued, c.issued.sha256(),
         Reason::Accepted, ""},
        {"pinned, names another URI", nothing, c.otherUri.der(), &c.otherUri, c.otherUri.sha256(),
         Reason::UriMismatch, rejectedName("elsewhere", c.otherUri)},
        {"pinned, expired", nothing, c.expired.der(), &c.expired, c.expired.sha256(),
         Reason::Expired, rejectedName("expired", c.expired)},
        {"pinned, not yet valid", nothing, c.notYetValid.der(), &c.notYetValid,
         c.notYetValid.sha256(), Reason::NotYetValid, rejectedName("future", c.notYetValid)},
        {"pin differs", nothing, c.server.der(), &c.server, c.issued.sha256(), Reason::WrongPin,
         rejectedName("server", c.server)},
        {"pin differs, though trusted", in("trusted", "server.der", c.server), c.server.der(),
         &c.server, c.issued.sha256(), Reason::WrongPin, ""},
        {"pin is the SHA-1 thumbprint", in("trusted", "server.der", c.server), c.server.der(),
         &c.server, c.server.sha1(), Reason::WrongPin, ""},
        {"pin one digit short", nothing, c.server.der(), &c.server, c.server.sha256().substr(1),
         Reason::WrongPin, rejectedName("server", c.server)},
        {"common name with a path in it", nothing, c.pathName.der(), &c.pathName, "",
         Reason::Untrusted, rejectedName("_._.._etc_x_y", c.pathName)},
        {"damaged: truncated", in("trusted", "server.der", c.server), c.server.der().substr(0, 200),
         nullptr, "", Reason::Damaged, ""},
        {"damaged: a byte after the certificate", in("trusted", "server.der", c.server),
         c.server.der() + '\0', nullptr, "", Reason::Damaged, ""},
        {"damaged: nothing at all", nothing, "", nullptr, "", Reason::Damaged, ""},
        {"damaged: PEM instead of DER", in("trusted", "server.der", c.server), c.server.pem(),
         nullptr, "", Reason::Damaged, ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        PkiFolder p;
        each.arrange(p);
        const std::set<std::string> rejectedBefore = p.names("rejected");

        const ServerCertificateCheck check =
            p.store.validateServerCertificate(each.presented, each.expectedUri, each.pin);
        EXPECT_EQ(check.reason, each.reason) << check.text;
        EXPECT_EQ(check.accepted, each.reason == Reason::Accepted);
        EXPECT_FALSE(check.text.empty());
        if (each.leaf) {
            EXPECT_EQ(check.thumbprint, each.leaf->sha1());
            EXPECT_EQ(check.sha256Fingerprint, each.leaf->sha256());
        }

        std::set<std::string> expectedRejected = rejectedBefore;
        if (!each.keptAs.empty()) {
            expectedRejected.insert(each.keptAs);
            EXPECT_EQ(readFile(p.certs("rejected") + each.keptAs), each.leaf->der());
            EXPECT_EQ(modeOf(p.certs("rejected") + each.keptAs),
                      fs::owner_read | fs::owner_write | fs::group_read | fs::group_write);
        }
        EXPECT_EQ(p.names("rejected"), expectedRejected);
    }
}

// The folders are read at every check: a refused certificate moved by hand into trusted/ counts
// at the next attempt, and one refused twice is kept once.
TEST(OpcuaCertificateStoreTest, RefusedCertificateCountsOnceMovedIntoTrusted) {
    const TestCertificate& server = certificates().server;
    PkiFolder p;
    const std::string kept = "server[" + server.sha1() + "].der";

    EXPECT_EQ(p.store.validateServerCertificate(server.der(), SERVER_URI).reason,
              Reason::Untrusted);
    EXPECT_EQ(p.store.validateServerCertificate(server.der(), SERVER_URI).reason,
              Reason::Untrusted);
    EXPECT_EQ(p.names("rejected"), std::set<std::string>{kept});

    fs::rename(p.certs("rejected") + kept, p.certs("trusted") + kept);
    EXPECT_TRUE(p.store.validateServerCertificate(server.der(), SERVER_URI).accepted);
    EXPECT_TRUE(p.names("rejected").empty());
}

TEST(OpcuaCertificateStoreTest, TrustAndRejectMoveTheFile) {
    const TestCertificate& server = certificates().server;
    PkiFolder p;
    ASSERT_FALSE(p.store.validateServerCertificate(server.der(), SERVER_URI).accepted);
    const std::string kept = "server[" + server.sha1() + "].der";
    std::string lowerCase = server.sha1();
    for (char& ch : lowerCase) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    EXPECT_FALSE(p.store.reject(server.sha1()));  // not in trusted/
    EXPECT_TRUE(p.store.trust(lowerCase));
    EXPECT_EQ(p.names("trusted"), std::set<std::string>{kept});
    EXPECT_TRUE(p.names("rejected").empty());
    EXPECT_TRUE(p.store.validateServerCertificate(server.der(), SERVER_URI).accepted);
    EXPECT_FALSE(p.store.trust(server.sha1()));  // no longer in rejected/

    EXPECT_TRUE(p.store.reject(server.sha1()));
    EXPECT_EQ(p.names("rejected"), std::set<std::string>{kept});
    EXPECT_TRUE(p.names("trusted").empty());
    EXPECT_EQ(p.store.validateServerCertificate(server.der(), SERVER_URI).reason,
              Reason::Untrusted);

    // A file of that name in the target folder is left alone, and so is the source.
    p.put("trusted", kept, "someone else's file");
    EXPECT_FALSE(p.store.trust(server.sha1()));
    EXPECT_EQ(readFile(p.certs("trusted") + kept), "someone else's file");
    EXPECT_EQ(readFile(p.certs("rejected") + kept), server.der());
}

TEST(OpcuaCertificateStoreTest, TrustAndRejectTakeNothingButAKnownThumbprint) {
    const TestCertificate& server = certificates().server;
    PkiFolder p;
    p.put("rejected", "server.der", server.der());
    p.put("trusted", "issued.der", certificates().issued.der());
    writeFile(p.outside.path() + "/passwd", "root:x:0:0");
    const std::string bogus[] = {
        "../../etc/passwd",
        ("../../x/" + std::string(40, 'a')).substr(0, 40),  // 40 characters, not hex
        "",
        "0123456789abcdef0123456789abcdef0123456",    // 39 digits
        "0123456789abcdef0123456789abcdef012345678",  // 41 digits
        "0123456789abcdef0123456789abcdef01234567",   // a thumbprint of nothing here
        "server.der",
    };
    for (const std::string& text : bogus) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(p.store.trust(text));
        EXPECT_FALSE(p.store.reject(text));
    }
    const std::string sha1WithSuffix = server.sha1() + "/../../passwd";
    EXPECT_FALSE(p.store.trust(sha1WithSuffix));
    EXPECT_EQ(p.names("rejected"), std::set<std::string>{"server.der"});
    EXPECT_EQ(p.names("trusted"), std::set<std::string>{"issued.der"});
}

// Every certificate of every certificate file is listed; anything else is passed over.
TEST(OpcuaCertificateStoreTest, ListingShowsEachCertificateOfEachFile) {
    const TestCertificate first = make({.commonName = "listed",
                                        .fixedFrom = 1577836800,     // 2020-01-01T00:00:00Z
                                        .fixedUntil = 2524607999});  // 2049-12-31T23:59:59Z
    const TestCertificate& second = certificates().server;
    PkiFolder p;
    p.put("trusted", "one.der", first.der());
    p.put("trusted", "pair.pem", second.pem() + first.pem());
    p.put("trusted", "notes.txt", first.pem());
    p.put("trusted", "broken.der", first.der().substr(10));
    p.put("trusted", "UPPER.PEM", second.pem());
    fs::create_directories(p.certs("trusted") + "folder.der");
    writeFile(p.outside.path() + "/outside.der", first.der());
    fs::create_symlink(p.outside.path() + "/outside.der", p.certs("trusted") + "link.der");

    const std::vector<CertificateInfo> listed = p.store.list(Folder::Trusted);
    std::vector<std::pair<std::string, std::string>> files;
    for (const CertificateInfo& info : listed) files.emplace_back(info.fileName, info.thumbprint);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {"UPPER.PEM", second.sha1()},
                         {"one.der", first.sha1()},
                         {"pair.pem", second.sha1()},
                         {"pair.pem", first.sha1()},
                     }));
    ASSERT_EQ(listed.size(), 4u);
    const CertificateInfo& one = listed[1];
    EXPECT_EQ(one.subject, "CN=listed,O=Vantrel test");
    EXPECT_EQ(one.sha256Fingerprint, first.sha256());
    EXPECT_EQ(one.notBefore, "2020-01-01T00:00:00Z");
    EXPECT_EQ(one.notAfter, "2049-12-31T23:59:59Z");

    EXPECT_TRUE(p.store.list(Folder::Rejected).empty());
    EXPECT_TRUE(p.store.list(Folder::Issuers).empty());
}

TEST(OpcuaCertificateStoreTest, FoldersAreMadeWithTheLayoutMode) {
    PkiFolder p;
    for (const char* folder : {"", "own", "own/certs", "own/private", "trusted/certs",
                               "issuers/certs", "rejected/certs"}) {
        EXPECT_EQ(modeOf(p.root + folder), fs::owner_all | fs::group_all) << folder;
    }
}

namespace {

std::vector<std::string> altNames(X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        int type = 0;
        const auto* text = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                static_cast<std::size_t>(ASN1_STRING_length(text)));
        names.push_back((type == GEN_DNS ? "DNS:" : type == GEN_URI ? "URI:" : "?:") + value);
    }
    GENERAL_NAMES_free(general);
    return names;
}

CertificatePtr parseDer(const std::string& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    return CertificatePtr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

unsigned modeBits(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

std::string ownCertificatePath(const PkiFolder& p) { return p.root + "own/certs/client.der"; }
std::string ownKeyPath(const PkiFolder& p) { return p.root + "own/private/client.pem"; }

}  // namespace

TEST(OpcuaCertificateStoreTest, OwnCertificateIsMadeOnceAndKept) {
    PkiFolder p;
    const OwnCertificate own = p.store.ownCertificate();
    EXPECT_EQ(own.origin, OwnCertificate::Origin::Created);
    EXPECT_EQ(own.replacedBecause, "");
    EXPECT_EQ(own.thumbprint, hexDigest(own.certificate, EVP_sha1()));
    EXPECT_EQ(readFile(ownCertificatePath(p)), own.certificate);
    EXPECT_EQ(modeBits(ownKeyPath(p)), 0600u);
    EXPECT_EQ(modeBits(ownCertificatePath(p)), 0660u);
    EXPECT_EQ(readFile(ownKeyPath(p)).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    const CertificatePtr certificate = parseDer(own.certificate);
    ASSERT_TRUE(certificate);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/C=DE/O=open62541pp/CN=open62541ppClient@localhost");
    EXPECT_EQ(
        altNames(certificate.get()),
        (std::vector<std::string>{std::string("URI:") + CLIENT_URI, "DNS:vantrel-test-host"}));
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
    const KeyPtr publicKey(X509_get_pubkey(certificate.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 2048);
    const auto* keyData = reinterpret_cast<const unsigned char*>(own.privateKey.data());
    const KeyPtr privateKey(
        d2i_AutoPrivateKey(nullptr, &keyData, static_cast<long>(own.privateKey.size())));
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(X509_check_private_key(certificate.get(), privateKey.get()), 1);

    EXPECT_EQ(p.store.ownCertificate().thumbprint, own.thumbprint);
    const std::vector<CertificateInfo> listed = p.store.list(Folder::Own);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].fileName, "client.der");
    EXPECT_EQ(listed[0].thumbprint, own.thumbprint);

    // A later start loads the same pair, and narrows a key file someone opened up.
    fs::permissions(ownKeyPath(p), fs::owner_read | fs::owner_write | fs::others_read);
    const OwnCertificate loaded = CertificateStore(p.root, CLIENT_URI).ownCertificate();
    EXPECT_EQ(loaded.origin, OwnCertificate::Origin::Loaded);
    EXPECT_EQ(loaded.thumbprint, own.thumbprint);
    EXPECT_EQ(loaded.certificate, own.certificate);
    EXPECT_EQ(loaded.privateKey, own.privateKey);
    EXPECT_EQ(modeBits(ownKeyPath(p)), 0600u);
}

// Whatever is wrong with the stored pair, a new one takes its place and the result says why.
TEST(OpcuaCertificateStoreTest, UnfitOwnPairIsReplaced) {
    PkiFolder original;
    const OwnCertificate first = original.store.ownCertificate();
    const TestCertificate otherKey = make({.commonName = "other key", .uri = CLIENT_URI});
    const TestCertificate expired = make(
        {.commonName = "expired", .uri = CLIENT_URI, .validFrom = -9 * DAY, .validUntil = -DAY});
    struct Case {
        const char* name;
        std::function<void(PkiFolder&)> damage;
        const char* applicationUri = CLIENT_URI;
    };
    const Case cases[] = {
        {"key file damaged",
         [](PkiFolder& p) { writeFile(ownKeyPath(p), "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }},
        {"key file missing", [](PkiFolder& p) { fs::remove(ownKeyPath(p)); }},
        {"key file is a symbolic link",
         [](PkiFolder& p) {
             fs::rename(ownKeyPath(p), p.outside.path() + "/client.pem");
             fs::create_symlink(p.outside.path() + "/client.pem", ownKeyPath(p));
         }},
        {"key of another certificate",
         [&](PkiFolder& p) { writeFile(ownKeyPath(p), otherKey.keyPem()); }},
        {"certificate missing", [](PkiFolder& p) { fs::remove(ownCertificatePath(p)); }},
        {"certificate damaged",
         [&](PkiFolder& p) { writeFile(ownCertificatePath(p), first.certificate.substr(0, 300)); }},
        {"certificate expired",
         [&](PkiFolder& p) {
             writeFile(ownCertificatePath(p), expired.der());
             writeFile(ownKeyPath(p), expired.keyPem());
         }},
        {"another application URI", [](PkiFolder&) {}, "urn:test:renamed"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        PkiFolder p;
        fs::copy_file(ownCertificatePath(original), ownCertificatePath(p));
        fs::copy_file(ownKeyPath(original), ownKeyPath(p));
        each.damage(p);

        const OwnCertificate replaced =
            CertificateStore(p.root, each.applicationUri).ownCertificate();
        EXPECT_EQ(replaced.origin, OwnCertificate::Origin::Replaced);
        EXPECT_NE(replaced.replacedBecause, "");
        EXPECT_NE(replaced.thumbprint, first.thumbprint);
        EXPECT_EQ(modeBits(ownKeyPath(p)), 0600u);
        const CertificatePtr certificate = parseDer(replaced.certificate);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(altNames(certificate.get()).front(), std::string("URI:") + each.applicationUri);

        const OwnCertificate next = CertificateStore(p.root, each.applicationUri).ownCertificate();
        EXPECT_EQ(next.origin, OwnCertificate::Origin::Loaded);
        EXPECT_EQ(next.thumbprint, replaced.thumbprint);

        const std::string linkedTo = p.outside.path() + "/client.pem";
        if (fs::exists(linkedTo)) {
            EXPECT_EQ(readFile(linkedTo), readFile(ownKeyPath(original)));  // not written through
        }
    }
}

// Sources start at the same moment, with one store or with two over the same folder; they all
// end up with the one pair.
TEST(OpcuaCertificateStoreTest, ConcurrentFirstCallsShareOnePair) {
    PkiFolder p;
    CertificateStore second(p.root, CLIENT_URI);
    std::vector<std::string> thumbprints(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < thumbprints.size(); ++i) {
        threads.emplace_back(
            [&, i] { thumbprints[i] = (i % 2 ? second : p.store).ownCertificate().thumbprint; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(thumbprints.begin(), thumbprints.end()).size(), 1u);
    EXPECT_EQ(CertificateStore(p.root, CLIENT_URI).ownCertificate().thumbprint, thumbprints[0]);
}
