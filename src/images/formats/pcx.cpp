// PCX: recognised by its header, not decoded.

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

// The maker byte 10, a version of 0 or 2 to 5, run-length encoding, 1, 2, 4 or 8 bits per plane, and
// a window whose end is not before its start.
bool pcx_signature(std::string_view head) {
    if (head.size() < 12) return false;
    const unsigned char* p = byte_data(head);
    const unsigned version = p[1], bits = p[3];
    return p[0] == 0x0a && (version == 0 || (version >= 2 && version <= 5)) && p[2] == 1 &&
           (bits == 1 || bits == 2 || bits == 4 || bits == 8) && read_le16(p + 8) >= read_le16(p + 4) &&
           read_le16(p + 10) >= read_le16(p + 6);
}

}  // namespace

ImageFormat pcx_format() { return {ImageKind::Pcx, pcx_signature}; }

}  // namespace corvexa::images
