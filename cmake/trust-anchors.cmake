# The TLS inspector's trust anchors: the pinned bundle src/network/trust-anchors.pem compiled in, one
# base64 text per certificate in bundle order (decoded once, at first use).
set(CORVEXA_ANCHORS_PEM "${CMAKE_SOURCE_DIR}/src/network/trust-anchors.pem")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVEXA_ANCHORS_PEM}")
file(READ "${CORVEXA_ANCHORS_PEM}" corvexa_anchors_text)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]*-----END CERTIFICATE-----"
       corvexa_anchor_blocks "${corvexa_anchors_text}")
set(corvexa_anchor_lines "")
foreach(block ${corvexa_anchor_blocks})
  string(REGEX REPLACE "-----(BEGIN|END) CERTIFICATE-----|[\r\n]" "" body "${block}")
  string(APPEND corvexa_anchor_lines "    \"${body}\",\n")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/trust_anchor_table.cpp" @ONLY CONTENT
"// Generated from src/network/trust-anchors.pem by cmake/trust-anchors.cmake.
#include <span>
#include <string_view>

namespace corvexa::network {
namespace {
constexpr std::string_view kAnchors[] = {
@corvexa_anchor_lines@};
}  // namespace
std::span<const std::string_view> trust_anchor_certificates() { return kAnchors; }
}  // namespace corvexa::network
")
target_sources(corvexa_lib PRIVATE "${CMAKE_BINARY_DIR}/generated/trust_anchor_table.cpp")
