// HttpsServer on Linux: the server speaks TLS itself, with a key and certificate made here.

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "TestServers.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace velmora::net::testing {

namespace {

// Plain pointers without a destructor: whoever receives them must free both, as
// make_tls_material() does.
struct Credentials {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

// A new certificate for `common_name` with the given extensions, signed by `issuer` (itself
// when null).
Credentials make_certificate(const char* common_name, std::initializer_list<std::pair<int, const char*>> extensions,
                             const Credentials* issuer) {
    static std::atomic<long> serial{1};
    Credentials made;
    made.key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* const signer = issuer != nullptr ? issuer->certificate : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, issuer != nullptr ? issuer->key : made.key, EVP_sha256());
    made.certificate = certificate;
    return made;
}

Credentials make_root(const char* common_name) {
    return make_certificate(
        common_name, {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}},
        nullptr);
}

// The program's roots, made on first use and kept for the run.
const Credentials& root_of(Issuer issuer) {
    static const Credentials test_root = make_root("Velmora net test root");
    static const Credentials unknown_root = make_root("Velmora net unknown root");
    return issuer == Issuer::TEST_ROOT ? test_root : unknown_root;
}

Credentials make_credentials(const std::string& dns_name, Issuer issuer) {
    if (dns_name.empty()) {
        return make_certificate("127.0.0.1",
                                {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}},
                                nullptr);
    }
    const std::string alt_name = "DNS:" + dns_name;
    return make_certificate(dns_name.c_str(),
                            {{NID_subject_alt_name, alt_name.c_str()},
                             {NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_ext_key_usage, "serverAuth"}},
                            &root_of(issuer));
}

std::string pin_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With a null `der`, i2d_PUBKEY() allocates the buffer itself, hence OPENSSL_free() below.
    const int length = i2d_PUBKEY(key, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    // The 32 digest bytes become 44 base64 characters and a terminating null, which fit in 64;
    // `written` is 44, without the null.
    unsigned char text[64] = {};
    const int written = EVP_EncodeBlock(text, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(written));
}

TlsMaterial make_tls_material(const std::filesystem::path& folder, const std::string& dns_name, Issuer issuer) {
    TlsMaterial material;
    Credentials credentials = make_credentials(dns_name, issuer);
    material.pin = pin_of(credentials.key);
    material.ca_file = (folder / "ca.pem").string();
    FILE* file = std::fopen(material.ca_file.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write the test certificate");
    }
    PEM_write_X509(file, dns_name.empty() ? credentials.certificate : root_of(issuer).certificate);
    std::fclose(file);
    material.server = std::make_unique<httplib::SSLServer>(credentials.certificate, credentials.key);
    X509_free(credentials.certificate);
    EVP_PKEY_free(credentials.key);
    return material;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder, const std::string& dns_name, Issuer issuer)
    : HttpsServer(make_tls_material(folder, dns_name, issuer)) {}

}  // namespace velmora::net::testing
