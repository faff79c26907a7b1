#pragma once

// The text a bridge (the window's, the test host's) hands the page for one answer.

#include <string>

#include "app/host.h"

namespace corvexa::app {

// {"ok": VALUE} or {"err": TEXT}, after an "id" member when `id` is given (the window's call
// number), in the application's compact JSON form. The value is written once, straight into the
// answer's text: a large answer is neither copied into a wrapping value nor written twice.
[[nodiscard]] std::string answer_json(const Result<json>& result, const json* id = nullptr);

}  // namespace corvexa::app
