#include "net/NetBindings.h"

namespace velmora::net {

const NetBindings& platform_bindings() {
    // curl_global_init is not thread-safe; the function-local static runs it exactly once,
    // before any queue's worker can touch the library.
    static const NetBindings table = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return NetBindings{
            true,
            &curl_multi_init,
            &curl_multi_cleanup,
            &curl_multi_add_handle,
            &curl_multi_remove_handle,
            &curl_multi_perform,
            &curl_multi_wait,
            &curl_multi_poll,
            &curl_multi_wakeup,
            &curl_multi_info_read,
            &curl_easy_init,
            &curl_easy_setopt,
            &curl_easy_getinfo,
            &curl_easy_cleanup,
            &curl_slist_append,
            &curl_slist_free_all,
            &curl_easy_strerror,
        };
    }();
    return table;
}

}  // namespace velmora::net
