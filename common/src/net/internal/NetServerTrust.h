#pragma once

// The queue's own judgement of an https server's certificate, made before any byte of a request
// is sent, for TLS layers that do not reliably judge it themselves (Schannel under Wine, without
// a CA file of the queue's own, completes the handshake with any certificate).

#include <string>

namespace velmora::net {

// Why the server certificate of the Schannel connection `context` (the CtxtHandle that
// CURLINFO_TLS_SSL_PTR yields) is not to be trusted for `host`; empty when it is. The chain is
// built by the system's chain engine (the user's and the machine's roots, plus the intermediate
// certificates the server sent) for server authentication, without revocation checks, and judged
// by the system's SSL policy for `host` as the server's name; a chain the policy passes but the
// engine found faulty (a partial chain, an untrusted root) is refused as well. A null `context`
// or an empty `host` is refused. The text names the chain error, e.g.
// "NetQueue: the certificate of localhost is not trusted: CERT_E_UNTRUSTEDROOT (0x800B0109)".
// Windows only.
std::string server_certificate_error(void* context, const std::string& host);

}  // namespace velmora::net
