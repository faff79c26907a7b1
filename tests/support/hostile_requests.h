#pragma once

// Requests built to make an HTTP parser or its containers throw, for the table tests of every
// server on the guarded HTTP server: each names the status a server that reads the body answers.

#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvexa::test_support {

struct HostileRequest {
    const char* name;
    std::string sent;
    // What a server that reads the body answers; 0: the server's ordinary answer to such a request.
    int status;
};

// A chunked POST of one 40-byte chunk whose trailer is `trailer`.
inline std::string chunked_with_trailer(std::string_view trailer) {
    return fmt::format("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n{}\r\n0\r\n{}\r\n\r\n",
                       std::string(40, 'b'), trailer);
}

inline std::vector<HostileRequest> hostile_requests() {
    const std::string huge(70'000, 'v');
    return {
        {"a trailer field value of 70,000 bytes", chunked_with_trailer("X-T: " + huge), 431},
        {"a trailer field name of 70,000 bytes", chunked_with_trailer(huge + ": v"), 431},
        {"a trailer field value within the parser's size", chunked_with_trailer("X-T: " + std::string(60'000, 'v')), 0},
        {"many trailer fields", chunked_with_trailer([] {
             std::string lines;
             for (int i = 0; i < 2000; ++i) lines += fmt::format("X-{}: {}\r\n", i, std::string(30, 'v'));
             return lines.substr(0, lines.size() - 2);
         }()),
         0},
        {"a chunk extension of 70,000 bytes",
         fmt::format("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n28;x={}\r\n{}\r\n0\r\n\r\n", huge,
                     std::string(40, 'b')),
         0},
    };
}

}  // namespace corvexa::test_support
