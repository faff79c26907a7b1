#pragma once
// Hooks that let process-level tests observe and steer the real window without a user. They exist
// only in builds with the test suite (CORVEXA_TEST_HOOKS); in any other build they do nothing.
//
//   CORVEXA_TEST_LOG=FILE        one line per milestone: "ready URI", "focus LABEL", "open URL", ...
//   CORVEXA_TEST_DIALOG=JSON     the answer every file or message dialog gives, without showing one
//   CORVEXA_TEST_FAIL_CONFIG=1   the configuration build fails (the exit-101 path)
//   CORVEXA_TEST_PAGE_SCRIPT=FILE  a script run in the page's world of each window's top frame once
//                                  its document has loaded

#include <optional>
#include <string>
#include <string_view>

namespace corvexa::desktop::test_hooks {

[[nodiscard]] bool enabled();
void log(std::string_view line);
[[nodiscard]] bool logging();
[[nodiscard]] std::optional<std::string> value(const char* name);

}  // namespace corvexa::desktop::test_hooks
