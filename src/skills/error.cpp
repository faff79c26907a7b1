/*
 * Turns failures into text: an error is a kind plus a message, and the kind's wire name is found
 * by its numeric value, so the enum and the name array must keep the same order.
 */
#include "skills/error.h"

#include <fmt/format.h>

#include "model/store.h"

namespace corvexa::skills {

std::string_view wire_name(SkillErrorKind kind) { return kSkillErrorWireNames[static_cast<std::size_t>(kind)]; }

SkillError SkillError::io(std::string_view context, int error_number) {
    return {SkillErrorKind::Io, fmt::format("{}: {}", context, model::system_error_text(error_number))};
}

SkillError SkillError::io(std::string_view context, std::string_view description) {
    return {SkillErrorKind::Io, fmt::format("{}: {}", context, description)};
}

std::string SkillError::to_message() const { return fmt::format("{}: {}", wire_name(kind), message); }

}  // namespace corvexa::skills
