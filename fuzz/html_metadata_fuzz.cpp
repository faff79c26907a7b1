// Any bytes given to the page-metadata reader end in a bounded list of elements, in time linear in
// their length; the selectors the metadata rules use run over whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/html_document.h"

using namespace corvexa::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const HtmlDocument document = HtmlDocument::parse(text);
    if (document.size() > kMaxMetadataElements + kMaxOtherElements) std::abort();
    for (const char* selector : {"meta[content]", "title", R"(link[rel~="icon"][href])", R"(link[rel="canonical"][href])"}) {
        for (const Element* element : document.select(selector)) {
            if (element->tag.empty()) std::abort();
        }
    }
    return 0;
}
