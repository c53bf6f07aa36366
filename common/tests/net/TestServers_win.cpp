// HttpsServer on Windows: plain http in this process, behind the TLS front on the host that
// started the test program (tls_front.py). The front makes the key and certificate; the pin is
// computed here from the certificate it sends, with the system's own decoders, and must agree
// with the front's.

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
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

// Sends one line such as "FORWARD 5000" and expects the front's port on the first line, the pin on
// the second and the PEM certificate in the rest.
FrontAnswer ask_front(int server_port) {
    const Socket control = connect_to_loopback(front_control_port());
    set_receive_timeout(control, 60);
    send_all(control, "FORWARD " + std::to_string(server_port) + "\n");
    std::string answer;
    char buffer[4096];
    long n = 0;
    // The reply has no length, so reading goes on until the front closes the connection, or until
    // the 60-second timeout makes receive_some() negative.
    while ((n = receive_some(control, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close_socket(control);
    FrontAnswer made;
    const size_t first = answer.find('\n');
    // If there is no first newline, the search is skipped: npos + 1 wraps to 0 and would start
    // again at the beginning.
    const size_t second = first == std::string::npos ? first : answer.find('\n', first + 1);
    if (second == std::string::npos) {
        throw std::runtime_error("the TLS front gave no answer");
    }
    made.port = std::stoi(answer.substr(0, first));
    // For "8443\nabc\n" the newlines are at 4 and 8, so the pin is the 8 - 4 - 1 = 3 characters
    // from position 5.
    made.pin = answer.substr(first + 1, second - first - 1);
    made.pem = answer.substr(second + 1);
    return made;
}

// base64 of the SHA-256 digest of the certificate's SubjectPublicKeyInfo (DER).
std::string pin_of(const std::string& pem) {
    // Asked without a buffer, the call reports the size needed; the second call then decodes into
    // a vector of that size.
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &der_size, nullptr, nullptr)) {
        throw std::runtime_error("the TLS front's certificate is not PEM");
    }
    std::vector<BYTE> der(der_size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &der_size,
                         nullptr, nullptr);
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size);
    if (certificate == nullptr) {
        throw std::runtime_error("the TLS front's certificate does not decode");
    }
    // The pin covers just the public key structure, so that part is encoded back to DER, again
    // with one call for the size and one for the bytes.
    DWORD info_size = 0;
    CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &certificate->pCertInfo->SubjectPublicKeyInfo, nullptr,
                      &info_size);
    std::vector<BYTE> info(info_size);
    const BOOL encoded = CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                           &certificate->pCertInfo->SubjectPublicKeyInfo, info.data(), &info_size);
    // The key info passed to both encoding calls points into this context, so it may be freed no
    // earlier than here.
    CertFreeCertificateContext(certificate);
    if (!encoded) {
        throw std::runtime_error("cannot encode the certificate's public key");
    }
    UCHAR digest[32];
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failing step. Handles not yet created stay null, which is why
    // the clean-up below tests each one.
    const bool hashed = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                        BCryptHashData(hash, info.data(), info_size, 0) == 0 &&
                        BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    // The hash goes before the provider it was created from, and both before the throw, so a
    // failure leaks neither.
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (!hashed) {
        throw std::runtime_error("cannot hash the certificate's public key");
    }
    // The size reported here includes the terminating null, 45 for a 32-byte digest; the second
    // call sets it to the 44 characters written, and resize() drops the rest.
    DWORD text_size = 0;
    CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &text_size);
    std::string text(text_size, '\0');
    CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text.data(), &text_size);
    text.resize(text_size);
    return text;
}

}  // namespace

// The CA file and pin start empty because the front needs the server's port, which is known once
// the base constructor has bound it.
HttpsServer::HttpsServer(const std::filesystem::path& folder)
    : HttpsServer(TlsMaterial{std::make_unique<httplib::Server>(), "", ""}) {
    put_behind_front(folder);
}

void HttpsServer::put_behind_front(const std::filesystem::path& folder) {
    const FrontAnswer front = ask_front(port());
    pin = pin_of(front.pem);
    // The pin is computed independently of the front, so a disagreement shows up here and not as a
    // puzzling failure in a pinning test.
    if (pin != front.pin) {
        throw std::runtime_error("the TLS front's pin " + front.pin + " is not its certificate's " + pin);
    }
    const std::filesystem::path file = folder / "ca.pem";
    // Binary mode keeps the line ends as received. The temporary stream is closed at the end of
    // this statement, so the file is complete before anyone learns its name.
    std::ofstream(file, std::ios::binary) << front.pem;
    ca_file = file.string();
    // From here on url() leads clients to the front, while port() remains this server's own plain
    // http port.
    show_port(front.port);
}

}  // namespace velmora::net::testing
