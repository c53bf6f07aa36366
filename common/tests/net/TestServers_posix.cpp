// HttpsServer on Linux: the server speaks TLS itself, with a key and certificate made here.

#include <cstdio>
#include <stdexcept>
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

Credentials make_credentials() {
    Credentials made;
    made.key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions
    // added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one hour ago until 24 hours from now; the hour in the past tolerates small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients check an IP address against the subject alternative name. CA:TRUE lets the
    // certificate act as its own authority when it is given as the CA file.
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // X509_add_ext() stores a copy, so the extension is freed here.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers all the fields set above, so signing must come last.
    X509_sign(certificate, made.key, EVP_sha256());
    made.certificate = certificate;
    return made;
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

TlsMaterial make_tls_material(const std::filesystem::path& folder) {
    TlsMaterial material;
    Credentials credentials = make_credentials();
    material.pin = pin_of(credentials.key);
    material.ca_file = (folder / "ca.pem").string();
    FILE* file = std::fopen(material.ca_file.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write the test certificate");
    }
    PEM_write_X509(file, credentials.certificate);
    std::fclose(file);
    // The server's TLS context takes its own references to the certificate and key, so ours can be
    // released right after.
    material.server = std::make_unique<httplib::SSLServer>(credentials.certificate, credentials.key);
    X509_free(credentials.certificate);
    EVP_PKEY_free(credentials.key);
    return material;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder) : HttpsServer(make_tls_material(folder)) {}

}  // namespace velmora::net::testing
