// Any bytes given to the YAML reader and the corvexa.yml reader end in a value or a message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/corvexa_file.h"
#include "model/yaml.h"

using namespace corvexa::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_yaml(text);
    if (value)
        (void)write_compact(yaml_to_json(*value));
    (void)read_corvexa_file(text);
    return 0;
}
