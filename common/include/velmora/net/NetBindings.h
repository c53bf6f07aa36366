#pragma once

// The table of libcurl entry points through which the network queue reaches the library, for
// what hands a queue a table of its own (NetQueueSettings::bindings: tests, benchmarks). It
// includes libcurl's header (which brings in the platform's socket headers), so the queue's
// public header does not.
//
// A filled table points at libcurl's own functions. An unbound table points at stand-ins that
// do nothing and answer as if nothing could ever be created: no multi handle, no transfer, no
// message. Every queue copies a table when it is created: by default the one filled with the
// libcurl the program is linked with (`platform_bindings`: the system's library on Linux, the
// static Schannel build on Windows); tests may hand in a table of their own.

#include <curl/curl.h>

// libcurl's header brings in the platform's socket headers (<winsock2.h>, which includes
// <windows.h>, whose DELETE macro hides NetMethod::DELETE): a file that names the enumerator
// undefines the macro itself, after its includes.

namespace velmora::net {

struct NetBindings {
    bool filled = false;

    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_wait)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* numfds);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* numfds);
    CURLMcode (*multi_wakeup)(CURLM* multi);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* messages_left);
    CURL* (*easy_init)();
    // libcurl's variadic signatures: the argument type follows the option (long, pointer,
    // function pointer or curl_off_t).
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* easy);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
    // libcurl's text for a result code. Last, and allowed to be null (a table filled before this
    // entry existed): the queue then names the code by its number.
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    // libcurl's URL parser, which reads an address exactly as the transfer does (the host name
    // a server's certificate is judged for). Allowed to be null like easy_strerror: a check
    // that needs them then refuses the transfer.
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU* url) = nullptr;
    CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags) = nullptr;
    CURLUcode (*url_get)(CURLU* url, CURLUPart part, char** content, unsigned int flags) = nullptr;
    void (*free)(void* text) = nullptr;
    // libcurl's reset of a transfer handle's options to their defaults (the handle keeps its
    // cookies and caches).
    // Allowed to be null: the queue then makes a new handle for every attempt instead of
    // reusing those of ended transfers.
    void (*easy_reset)(CURL* easy) = nullptr;
};

// The table with every entry unbound.
const NetBindings& unbound_bindings();

// The table a queue uses unless it is given one: filled with libcurl, initialising the library
// once, process-wide (on Windows that also starts Winsock).
const NetBindings& platform_bindings();

}  // namespace velmora::net
