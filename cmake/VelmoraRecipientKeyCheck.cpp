// Compiled, never run, while configuring: it compiles only when the recipient public key is a
// key the recipient can hold the secret of (velmora/crypto/public_key_check.h, which velmora-logdata
// uses too). A failed static_assert names the reason. The configure step puts the key in place
// of the marker below.

#include "velmora/crypto/public_key_check.h"

namespace {

using namespace velmora::crypto::public_key_check;

constexpr char key_hex[] = "@VELMORA_RECIPIENT_KEY@";

static_assert(is_hex_key(key_hex), "VELMORA_RECIPIENT_KEY_CHECK: " VELMORA_PUBLIC_KEY_NOT_HEX);
// (Text that is not a key is replaced by the base point, so that only the first assertion fails.)
constexpr Bytes key =
    decode(is_hex_key(key_hex) ? key_hex : "0900000000000000000000000000000000000000000000000000000000000000");
static_assert(canonical(key), "VELMORA_RECIPIENT_KEY_CHECK: " VELMORA_PUBLIC_KEY_NOT_CANONICAL);
static_assert(!low_order(key), "VELMORA_RECIPIENT_KEY_CHECK: " VELMORA_PUBLIC_KEY_LOW_ORDER);
static_assert(on_curve(key), "VELMORA_RECIPIENT_KEY_CHECK: " VELMORA_PUBLIC_KEY_NOT_ON_CURVE);

}  // namespace

int main() { return 0; }
