// AVIF: recognised by its file type box, not decoded (the tools write it and read it nowhere).

#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

bool avif_signature(std::string_view head) {
    return head.size() >= 12 && head.substr(4, 4) == "ftyp" && (head.substr(8, 4) == "avif" || head.substr(8, 4) == "avis");
}

}  // namespace

ImageFormat avif_format() { return {ImageKind::Avif, avif_signature}; }

}  // namespace corvexa::images
