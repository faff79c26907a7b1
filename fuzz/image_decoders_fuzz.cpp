// Any bytes given to the image decoders end in an image or a refusal, and so does any cut of them:
// no decoder loops or waits at the end of its data (libFuzzer's per-input time-out catches one
// that does), and none reads or writes outside its buffers. The kind comes from the bytes'
// signature as the commands find it; bytes without one are read as TGA, the kind that has none.
// Decoded images are held to a small budget (16 MiB), so that a header claiming a huge image is refused at
// once rather than decoded into memory the run does not have.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "images/budget.h"
#include "images/codecs.h"

using namespace corvexa::images;

namespace {

void decode(std::string_view bytes) {
    auto image = decode_bytes(bytes, "tga");
    if (!image) return;
    const std::size_t expected = std::size_t(image->width) * image->height * std::size_t(bytes_per_pixel(image->layout));
    if (image->width == 0 || image->height == 0 || image->samples.size() != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScopedImageBudget budget(16ull << 20);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    decode(bytes);
    // The same file cut short, as an interrupted download leaves it.
    if (size > 1) decode(bytes.substr(0, size / 2));
    return 0;
}
