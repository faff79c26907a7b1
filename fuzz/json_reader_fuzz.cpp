// Any bytes given to the JSON reader and to a record decoder end in a value or a message, never in a
// crash; and a record that decodes is written in a form that decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/agent_records.h"
#include "model/decode.h"
#include "model/project_records.h"
#include "model/session_records.h"
#include "model/skill_records.h"

using namespace corvexa::model;

namespace {

template <class T>
void round_trip(std::string_view text) {
    auto decoded = decode_text<T>(text);
    if (!decoded) {
        if (decoded.error().find(" at line ") == std::string::npos)
            std::abort();
        return;
    }
    auto again = decode_text<T>(to_pretty_text(*decoded));
    if (!again || !(*again == *decoded))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_json(text);
    if (value) {
        // What the reader accepts, the writer writes back as text the reader accepts.
        auto again = parse_json(write_compact(*value));
        if (!again)
            std::abort();
        (void)decode_value<Registry>(*value);
        (void)decode_value<InstallSource>(*value);
        (void)decode_value<SpawnOptions>(*value);
    }
    round_trip<Registry>(text);
    round_trip<SessionFile>(text);
    round_trip<SkillsFile>(text);
    round_trip<ToolFile>(text);
    round_trip<McpSettings>(text);
    return 0;
}
