#include "net/NetBindings.h"

namespace velmora::net {

// The Windows program never links libcurl: the table stays unbound, so every request ends at
// once as FAILED.
const NetBindings& platform_bindings() { return unbound_bindings(); }

}  // namespace velmora::net
