#pragma once

// Inside the server: a request's head as every route reads it, and the reader of the heads clients
// usually send, which takes one look at bytes that hold the head whole. Such a head has a token
// method, a target of visible ASCII, HTTP/1.0 or 1.1, and fields of token names and visible ASCII
// values, none folded, with at most one Content-Length (plain digits) and one Connection (one
// token), no Transfer-Encoding, Upgrade or Proxy-Connection, and is shorter than the head limit.
// What it reads is what the general parser (Beast's) reads of such a head; any other head, and one
// not yet whole, is left to that parser, which reads, limits and refuses it as it always has.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace corvexa::http::detail {

struct Head {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;
    bool keep_alive = true;
    bool chunked = false;
    std::optional<std::uint64_t> content_length;
    // In arrival order; the list keeps its room from one request to the next.
    std::vector<Field> fields;

    // The first value of `name` (matched without regard to case), if any.
    [[nodiscard]] const Field* find(std::string_view name) const;
    // The views are made to point into `storage`, a copy of the bytes from `from` on that they point
    // into now, so that the connection's buffer may take new bytes meanwhile.
    void keep(const char* from, std::size_t size, std::string& storage);
};

// The size of the head (its blank line included) read into `out` from the start of `bytes`, or 0
// when it is not whole there, is `limit` bytes or longer, or is not of the plain form above.
[[nodiscard]] std::size_t read_plain_head(std::string_view bytes, std::size_t limit, Head& out);

[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

}  // namespace corvexa::http::detail
