// HttpsServer on Windows: plain http in this process, behind the TLS front on the host that
// started the test program (tls_front.py). The front makes the key and certificate; the pin is
// computed here from the certificate it sends, with the system's own decoders, and must agree
// with the front's.

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestServers.h"
#include "TestSockets.h"

namespace velmora::net::testing {

namespace {

// The front's reply split into its parts: the port clients must use, the pin it claims, and its
// certificate.
struct FrontAnswer {
    int port = 0;
    std::string pin;
    std::string pem;
};

int front_control_port() {
    const char* front = std::getenv("VELMORA_TLS_FRONT");
    const std::string text = front == nullptr ? "" : front;
    const std::string prefix = "127.0.0.1:";
    if (text.rfind(prefix, 0) != 0) {
        throw NoTlsFront("no TLS front: run the test program through common/tests/net/tls_front.py");
    }
    return std::stoi(text.substr(prefix.size()));
}

FrontAnswer ask_front(int server_port, const std::string& dns_name, Issuer issuer) {
    const Socket control = connect_to_loopback(front_control_port());
    set_receive_timeout(control, 60);
    std::string line = "FORWARD " + std::to_string(server_port);
    if (!dns_name.empty()) {
        line += " " + dns_name + (issuer == Issuer::UNKNOWN_ROOT ? " unknown" : "");
    }
    send_all(control, line + "\n");
    std::string answer;
    char buffer[4096];
    long n = 0;
    while ((n = receive_some(control, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close_socket(control);
    FrontAnswer made;
    const size_t first = answer.find('\n');
    const size_t second = first == std::string::npos ? first : answer.find('\n', first + 1);
    if (second == std::string::npos) {
        throw std::runtime_error("the TLS front gave no answer");
    }
    made.port = std::stoi(answer.substr(0, first));
    made.pin = answer.substr(first + 1, second - first - 1);
    made.pem = answer.substr(second + 1);
    return made;
}

// The first certificate of a PEM text, and the rest behind it.
std::pair<std::string, std::string> split_first(const std::string& pem) {
    const std::string end = "-----END CERTIFICATE-----";
    const size_t at = pem.find(end);
    if (at == std::string::npos) {
        throw std::runtime_error("the TLS front's answer holds no certificate");
    }
    size_t cut = at + end.size();
    while (cut < pem.size() && (pem[cut] == '\r' || pem[cut] == '\n')) {
        ++cut;
    }
    return {pem.substr(0, cut), pem.substr(cut)};
}

std::vector<BYTE> der_of(const std::string& pem) {
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &der_size, nullptr, nullptr)) {
        throw std::runtime_error("the certificate is not PEM");
    }
    std::vector<BYTE> der(der_size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &der_size,
                         nullptr, nullptr);
    der.resize(der_size);
    return der;
}

// base64 of the SHA-256 digest of the certificate's SubjectPublicKeyInfo (DER).
std::string pin_of(const std::string& pem) {
    const std::vector<BYTE> der = der_of(pem);
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (certificate == nullptr) {
        throw std::runtime_error("the TLS front's certificate does not decode");
    }
    DWORD info_size = 0;
    CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &certificate->pCertInfo->SubjectPublicKeyInfo, nullptr,
                      &info_size);
    std::vector<BYTE> info(info_size);
    const BOOL encoded = CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                           &certificate->pCertInfo->SubjectPublicKeyInfo, info.data(), &info_size);
    CertFreeCertificateContext(certificate);
    if (!encoded) {
        throw std::runtime_error("cannot encode the certificate's public key");
    }
    UCHAR digest[32];
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    const bool hashed = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                        BCryptHashData(hash, info.data(), info_size, 0) == 0 &&
                        BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (!hashed) {
        throw std::runtime_error("cannot hash the certificate's public key");
    }
    DWORD text_size = 0;
    CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &text_size);
    std::string text(text_size, '\0');
    CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text.data(), &text_size);
    text.resize(text_size);
    return text;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder, const std::string& dns_name, Issuer issuer)
    : HttpsServer(TlsMaterial{std::make_unique<httplib::Server>(), "", ""}) {
    put_behind_front(folder, dns_name, issuer);
}

void HttpsServer::put_behind_front(const std::filesystem::path& folder, const std::string& dns_name, Issuer issuer) {
    const FrontAnswer front = ask_front(port(), dns_name, issuer);
    const auto [certificate, root] = split_first(front.pem);
    if (!dns_name.empty() && root.empty()) {
        throw std::runtime_error("the TLS front sent no test root");
    }
    pin = pin_of(certificate);
    if (pin != front.pin) {
        throw std::runtime_error("the TLS front's pin " + front.pin + " is not its certificate's " + pin);
    }
    const std::filesystem::path file = folder / "ca.pem";
    std::ofstream(file, std::ios::binary) << (dns_name.empty() ? certificate : root);
    ca_file = file.string();
    show_port(front.port);
}

// ---- Machine roots --------------------------------------------------------------------------

namespace {

constexpr const wchar_t* test_root_subject = L"Velmora net test root";

// The local machine's "Root" store as the registry holds it. (Under Wine a certificate deleted
// through the system store's collection stays in the registry; through this provider it goes.)
HCERTSTORE open_machine_roots() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) {
        throw std::runtime_error("cannot open the machine's root store: error " + std::to_string(GetLastError()));
    }
    return store;
}

// Under Wine the first opening of the machine's root store in a process (directly, or by the
// chain engine or Schannel) copies the host's trusted roots into it, and that copy closes the
// host certificate file's descriptor twice. The second close ends whatever descriptor another
// thread was given in between, typically a new thread's pipe to the Wine server: that thread
// then dies ("wine client error:...: Bad file descriptor") or waits forever, and a test stalls.
// The store is opened once while the program starts, before any test thread exists, so the copy
// happens where nothing can be hit. (Windows makes no such copy; there this is one open.)
[[maybe_unused]] const bool machine_roots_opened_at_start = [] {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store != nullptr) {
        CertCloseStore(store, 0);
    }
    return store != nullptr;
}();

// Removes every certificate with the test roots' subject; false when one could not be removed.
bool remove_test_roots() {
    HCERTSTORE store = open_machine_roots();
    bool removed = true;
    // A deleted certificate frees its context; each search starts afresh (bounded, should a
    // deletion leave the certificate in place).
    for (int round = 0; round < 100; ++round) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                                          test_root_subject, nullptr);
        if (found == nullptr) {
            break;
        }
        if (!CertDeleteCertificateFromStore(found)) {
            removed = false;
            break;
        }
    }
    CertCloseStore(store, 0);
    return removed && !MachineTrustedRoot::any_present();
}

}  // namespace

MachineTrustedRoot::MachineTrustedRoot(const std::string& ca_file) {
    std::ifstream in(ca_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<BYTE> der = der_of(pem);
    remove_test_roots();
    HCERTSTORE store = open_machine_roots();
    const BOOL added = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD failure = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        throw std::runtime_error("cannot add the test root to the machine's root store: error " +
                                 std::to_string(failure));
    }
}

MachineTrustedRoot::~MachineTrustedRoot() {
    if (!remove_test_roots()) {
        std::fprintf(stderr, "the test root could not be removed from the machine's root store\n");
    }
}

bool MachineTrustedRoot::any_present() {
    HCERTSTORE store = open_machine_roots();
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, test_root_subject, nullptr);
    if (found != nullptr) {
        CertFreeCertificateContext(found);
    }
    CertCloseStore(store, 0);
    return found != nullptr;
}

}  // namespace velmora::net::testing
