#pragma once
// Hooks that let process-level tests observe and steer the real window without a user. The window's
// code calls them everywhere; what they do is decided at link time. The application links the inert
// set (every hook answers "no" and reads nothing); the test build of the window, the test host and the
// test binaries link the set that reads these variables:
//
//   CORVEXA_TEST_LOG=FILE        one line per milestone: "ready URI", "focus LABEL", "open URL", ...
//   CORVEXA_TEST_DIALOG=JSON     the answer every file or message dialog gives, without showing one
//   CORVEXA_TEST_OPENER=system   addresses and files are really handed to the desktop (still logged
//                                "open URL"); without it a logging test build only records them
//   CORVEXA_TEST_FAIL_CONFIG=1   the configuration build fails (the exit-101 path)
//   CORVEXA_TEST_PAGE_SCRIPT=FILE  a script run in the page's world of each window's top frame once
//                                  its document has loaded
//   CORVEXA_TEST_IMAGE_FAULT=NAME:WHAT[,NAME:WHAT...]  an image job whose arguments name NAME misbehaves in its
//                                  helper as a library could: "abort" or "fault" once admitted,
//                                  "kill" (SIGKILL, as the kernel's out-of-memory killer ends it) once
//                                  admitted, "kill-once" the same for the first job on the file only
//                                  (it leaves FILE.killed beside it),
//                                  "allocate" (touches 4 GiB) once admitted, "stall" (sleeps in one
//                                  call for ten minutes) once admitted or, "stall-writing", once it
//                                  created its output file
//
// and one argument: started with "--automation" (as a WebDriver server starts its browser), the test
// build lets the engine's automation drive its windows.

#include <optional>
#include <string>
#include <string_view>

namespace corvexa::desktop::test_hooks {

// Whether this binary carries the hooks at all.
[[nodiscard]] bool enabled();
// Milestones for the test log; nothing is written unless a log was asked for.
void log(std::string_view line);
[[nodiscard]] bool logging();
// The canned answer of every dialog (JSON text), if a test gave one.
[[nodiscard]] std::optional<std::string> dialog_answer();
// Whether the opener really starts programs while a test log is kept.
[[nodiscard]] bool real_opener();
// Whether the configuration build should fail.
[[nodiscard]] bool fail_config();
// The file of a script to run in each top frame's page world, if a test gave one.
[[nodiscard]] std::optional<std::string> page_script_path();
// What an image job in its helper does at `phase` (images/image_worker.h) when a test asked it to
// misbehave (CORVEXA_TEST_IMAGE_FAULT); nothing otherwise.
void image_job_probe(std::string_view phase, std::string_view args);
// Whether the process was started with "--automation": its web views are then driven by a WebDriver
// session instead of a user.
[[nodiscard]] bool automation();

}  // namespace corvexa::desktop::test_hooks
