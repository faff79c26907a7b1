// libjq opened on its first use: the executable names no libjq (nor the libonig it pulls in) among
// the libraries it needs at start, so its modes that never evaluate jq (the MCP relay above all,
// which agents start for every session) do not load them. Every libjq function the core calls is
// defined here, hidden, and forwards to the library's own, looked up once when the first is called.
// A libjq that cannot be opened ends the process with the loader's reason, as a missing library at
// start did before.

#include "text/jq_eval.h"

#include <dlfcn.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>

// The declarations below take this file's definitions: hidden, so that they are this module's own and
// libjq's calls to its own functions never come back through here.
#pragma GCC visibility push(hidden)
extern "C" {
#include <jq.h>
#include <jv.h>
}
#pragma GCC visibility pop

namespace {

// Each: return type, name, parameters, the call's arguments. A libjq function the core starts to use
// joins this list (the link names any that is missing).
#define CORVEXA_JQ_FUNCTIONS(X)                                                             \
    X(jq_state*, jq_init, (), ())                                                           \
    X(int, jq_compile, (jq_state * a, const char* b), (a, b))                               \
    X(void, jq_start, (jq_state * a, jv b, int c), (a, b, c))                               \
    X(jv, jq_next, (jq_state * a), (a))                                                     \
    X(void, jq_teardown, (jq_state * *a), (a))                                              \
    X(void, jq_set_error_cb, (jq_state * a, jq_msg_cb b, void* c), (a, b, c))               \
    X(void, jq_set_debug_cb, (jq_state * a, jq_msg_cb b, void* c), (a, b, c))               \
    X(void, jq_set_attr, (jq_state * a, jv b, jv c), (a, b, c))                             \
    X(const char*, jv_string_value, (jv a), (a))                                            \
    X(int, jv_string_length_bytes, (jv a), (a))                                             \
    X(void, jv_free, (jv a), (a))                                                           \
    X(jv_parser*, jv_parser_new, (int a), (a))                                              \
    X(void, jv_parser_free, (jv_parser * a), (a))                                           \
    X(void, jv_parser_set_buf, (jv_parser * a, const char* b, int c, int d), (a, b, c, d)) \
    X(int, jv_parser_remaining, (jv_parser * a), (a))                                       \
    X(jv, jv_parser_next, (jv_parser * a), (a))                                             \
    X(jv_kind, jv_get_kind, (jv a), (a))                                                    \
    X(jv, jv_copy, (jv a), (a))                                                             \
    X(jv, jv_array_get, (jv a, int b), (a, b))                                              \
    X(jv, jv_array, (), ())                                                                 \
    X(int, jv_array_length, (jv a), (a))                                                    \
    X(jv, jv_string, (const char* a), (a))                                                  \
    X(jv, jv_null, (), ())                                                                  \
    X(jv, jv_invalid, (), ())                                                               \
    X(int, jv_invalid_has_msg, (jv a), (a))                                                 \
    X(jv, jv_invalid_get_msg, (jv a), (a))                                                  \
    X(int, jv_equal, (jv a, jv b), (a, b))                                                  \
    X(jv, jv_dump_string, (jv a, int b), (a, b))                                            \
    X(void, jv_dumpf, (jv a, FILE * b, int c), (a, b, c))                                  \
    X(jv, jv_true, (), ())                                                                  \
    X(jv, jv_false, (), ())                                                                 \
    X(jv, jv_number, (double a), (a))                                                       \
    X(double, jv_number_value, (jv a), (a))                                                 \
    X(jv, jv_string_sized, (const char* a, int b), (a, b))                                  \
    X(jv, jv_array_append, (jv a, jv b), (a, b))                                            \
    X(jv, jv_array_sized, (int a), (a))                                                     \
    X(jv, jv_object, (), ())                                                                \
    X(jv, jv_object_set, (jv a, jv b, jv c), (a, b, c))                                     \
    X(int, jv_object_iter, (jv a), (a))                                                     \
    X(int, jv_object_iter_next, (jv a, int b), (a, b))                                      \
    X(int, jv_object_iter_valid, (jv a, int b), (a, b))                                     \
    X(jv, jv_object_iter_key, (jv a, int b), (a, b))                                        \
    X(jv, jv_object_iter_value, (jv a, int b), (a, b))

struct Library {
#define CORVEXA_JQ_POINTER(type, name, params, args) type(*name) params = nullptr;
    CORVEXA_JQ_FUNCTIONS(CORVEXA_JQ_POINTER)
#undef CORVEXA_JQ_POINTER
};

[[noreturn]] void cannot_load(const char* what) {
    std::fprintf(stderr, "corvexa: cannot load %s: %s\n", CORVEXA_JQ_SONAME, what ? what : "unknown error");
    std::abort();
}

Library open_library() {
    void* handle = ::dlopen(CORVEXA_JQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) cannot_load(::dlerror());
    Library library;
#define CORVEXA_JQ_LOOKUP(type, name, params, args)                                   \
    library.name = reinterpret_cast<type(*) params>(::dlsym(handle, #name));         \
    if (library.name == nullptr) cannot_load("no " #name);
    CORVEXA_JQ_FUNCTIONS(CORVEXA_JQ_LOOKUP)
#undef CORVEXA_JQ_LOOKUP
    return library;
}

const Library& open_once() {
    static const Library opened = open_library();
    return opened;
}

// Reading and writing a document calls libjq's value functions for every value, so a forwarder
// looks the table up with one load, not through the guard of the static above.
std::atomic<const Library*> g_library{nullptr};

inline const Library& library() {
    if (const Library* opened = g_library.load(std::memory_order_acquire)) return *opened;
    const Library& opened = open_once();
    g_library.store(&opened, std::memory_order_release);
    return opened;
}

}  // namespace

namespace corvexa::text {
void open_jq_library() { static_cast<void>(library()); }
}  // namespace corvexa::text

extern "C" {
#define CORVEXA_JQ_FORWARD(type, name, params, args) \
    type name params { return library().name args; }
CORVEXA_JQ_FUNCTIONS(CORVEXA_JQ_FORWARD)
#undef CORVEXA_JQ_FORWARD
}
