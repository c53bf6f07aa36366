#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/NetServerTrust.h"

namespace velmora::net {
namespace {

struct NamedCode {
    HRESULT code;
    const char* name;
};

#define VELMORA_CODE(c) \
    NamedCode { static_cast<HRESULT>(c), #c }

const NamedCode chain_errors[] = {
    VELMORA_CODE(CERT_E_UNTRUSTEDROOT),
    VELMORA_CODE(CERT_E_CHAINING),
    VELMORA_CODE(CERT_E_CN_NO_MATCH),
    VELMORA_CODE(CERT_E_EXPIRED),
    VELMORA_CODE(CERT_E_WRONG_USAGE),
    VELMORA_CODE(CERT_E_REVOKED),
    VELMORA_CODE(CERT_E_UNTRUSTEDTESTROOT),
    VELMORA_CODE(CERT_E_ROLE),
    VELMORA_CODE(CERT_E_PURPOSE),
    VELMORA_CODE(CERT_E_VALIDITYPERIODNESTING),
    VELMORA_CODE(CERT_E_INVALID_NAME),
    VELMORA_CODE(CERT_E_INVALID_POLICY),
    VELMORA_CODE(CERT_E_REVOCATION_FAILURE),
    VELMORA_CODE(CRYPT_E_REVOKED),
    VELMORA_CODE(CRYPT_E_NO_REVOCATION_CHECK),
    VELMORA_CODE(CRYPT_E_REVOCATION_OFFLINE),
    VELMORA_CODE(TRUST_E_CERT_SIGNATURE),
    VELMORA_CODE(TRUST_E_BASIC_CONSTRAINTS),
    VELMORA_CODE(TRUST_E_FAIL),
};

#undef VELMORA_CODE

std::string code_text(HRESULT code) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
    for (const NamedCode& known : chain_errors) {
        if (known.code == code) {
            return std::string(known.name) + " (" + number + ")";
        }
    }
    return number;
}

// The error a faulty chain stands for, for what the policy let pass. Revocation was not asked
// for, and time nesting is not a fault of the server's chain.
HRESULT chain_status_error(DWORD status) {
    // The first fault that matches names the chain's error.
    struct Fault {
        DWORD status;
        HRESULT error;
    };
    static constexpr Fault faults[] = {
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING}, {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED}, {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},       {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
    };
    status &= ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                  CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status == 0) {
        return S_OK;
    }
    for (const Fault& fault : faults) {
        if ((status & fault.status) != 0) {
            return fault.error;
        }
    }
    return TRUST_E_FAIL;
}

std::wstring wide(const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring made(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), made.data(), size);
    return made;
}

// The chain error for `certificate` (with the store of what the server sent) and `name`.
HRESULT judge(PCCERT_CONTEXT certificate, const std::wstring& name) {
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_para = {};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;

    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para, 0, nullptr,
                                 &chain) ||
        chain == nullptr) {
        const DWORD failure = GetLastError();
        return failure != 0 ? HRESULT_FROM_WIN32(failure) : TRUST_E_FAIL;
    }

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof status;
    HRESULT error = TRUST_E_FAIL;
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        error = static_cast<HRESULT>(status.dwError);
    }
    // Wine's policy passes a chain that ends at an unknown issuer; the engine's own verdict
    // counts too.
    if (error == S_OK) {
        error = chain_status_error(chain->TrustStatus.dwErrorStatus);
    }
    CertFreeCertificateChain(chain);
    return error;
}

}  // namespace

std::string server_certificate_error(void* context, const std::string& host) {
    const std::string refused = "NetQueue: the certificate of " + host + " is not trusted: ";
    if (context == nullptr) {
        return refused + "no TLS connection to judge";
    }
    const std::wstring name = wide(host);
    if (name.empty()) {
        return refused + "no server name to judge it for";
    }
    PCCERT_CONTEXT certificate = nullptr;
    const SECURITY_STATUS queried =
        QueryContextAttributesW(static_cast<CtxtHandle*>(context), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (queried != SEC_E_OK || certificate == nullptr) {
        return refused + "the server's certificate is not available (" + code_text(queried) + ")";
    }
    const HRESULT error = judge(certificate, name);
    CertFreeCertificateContext(certificate);
    return error == S_OK ? std::string() : refused + code_text(error);
}

}  // namespace velmora::net
