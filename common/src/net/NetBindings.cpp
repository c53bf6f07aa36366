#include "velmora/net/NetBindings.h"

namespace velmora::net {
namespace {

CURLM* unbound_multi_init() { return nullptr; }
CURLMcode unbound_multi_cleanup(CURLM*) { return static_cast<CURLMcode>(1); }
CURLMcode unbound_multi_add_handle(CURLM*, CURL*) { return static_cast<CURLMcode>(1); }
CURLMcode unbound_multi_remove_handle(CURLM*, CURL*) { return static_cast<CURLMcode>(1); }
CURLMcode unbound_multi_perform(CURLM*, int* running) {
    if (running != nullptr) {
        *running = 0;
    }
    return static_cast<CURLMcode>(1);
}
CURLMcode unbound_multi_wait(CURLM*, curl_waitfd*, unsigned, int, int* numfds) {
    if (numfds != nullptr) {
        *numfds = -1;
    }
    return static_cast<CURLMcode>(1);
}
CURLMcode unbound_multi_wakeup(CURLM*) { return static_cast<CURLMcode>(1); }
CURLMsg* unbound_multi_info_read(CURLM*, int* messages_left) {
    if (messages_left != nullptr) {
        *messages_left = 0;
    }
    return nullptr;
}
CURL* unbound_easy_init() { return nullptr; }
CURLcode unbound_easy_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode unbound_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
void unbound_easy_cleanup(CURL*) {}
curl_slist* unbound_slist_append(curl_slist*, const char*) { return nullptr; }
void unbound_slist_free_all(curl_slist*) {}
const char* unbound_easy_strerror(CURLcode) { return ""; }
CURLU* unbound_url() { return nullptr; }
void unbound_url_cleanup(CURLU*) {}
CURLUcode unbound_url_set(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
CURLUcode unbound_url_get(CURLU*, CURLUPart, char** content, unsigned int) {
    if (content != nullptr) {
        *content = nullptr;
    }
    return CURLUE_OUT_OF_MEMORY;
}
void unbound_free(void*) {}
void unbound_easy_reset(CURL*) {}

}  // namespace

const NetBindings& unbound_bindings() {
    static const NetBindings table{
        false,
        unbound_multi_init,
        unbound_multi_cleanup,
        unbound_multi_add_handle,
        unbound_multi_remove_handle,
        unbound_multi_perform,
        unbound_multi_wait,
        unbound_multi_wait,  // curl_multi_poll answers like curl_multi_wait
        unbound_multi_wakeup,
        unbound_multi_info_read,
        unbound_easy_init,
        unbound_easy_setopt,
        unbound_easy_getinfo,
        unbound_easy_cleanup,
        unbound_slist_append,
        unbound_slist_free_all,
        unbound_easy_strerror,
        unbound_url,
        unbound_url_cleanup,
        unbound_url_set,
        unbound_url_get,
        unbound_free,
        unbound_easy_reset,
    };
    return table;
}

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
            &curl_url,
            &curl_url_cleanup,
            &curl_url_set,
            &curl_url_get,
            &curl_free,
            &curl_easy_reset,
        };
    }();
    return table;
}

}  // namespace velmora::net
