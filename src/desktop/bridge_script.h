#pragma once
// The script of the private world and the names both ends of the bridge agree on. The page end is
// frontend/src/platform/transport-window.ts; the events between the two worlds are CustomEvents on
// `document` whose detail is always a JSON text, because objects do not cross worlds.
//
//   page -> private  "corvexa:probe"    (no detail)       answered at once by "corvexa:present"
//   page -> private  "corvexa:invoke"   {"id", "cmd", "args"}, or a call with a long text argument
//                                       apart (call_text.h)
//   private -> page  "corvexa:reply"    {"id", "ok"} or {"id", "err"}
//   private -> page  "corvexa:events"   [{"event", "payload"}, ...] in emission order
//
// Between the private world and the window, a call goes as a script message, or, when its text is
// longer than kCarriedBytes, as the body of POST corvexa://localhost/__bridge/call, answered by the
// response's body. An answer longer than kCarriedBytes to a script message comes back as a number,
// and the private world fetches GET corvexa://localhost/__bridge/answer/NUMBER once. Both requests
// carry the world's secret in the kCarriedHeader header, and the page's own mark (a UUID the world
// draws when the page loads) in kPageHeader.
//
// The answer to a carried call, when it is longer than kCarriedBytes and at most kHandedBytes, comes
// instead as the arguments of window.__corvexaAnswer(page, text) in the private world, and the
// response's body is empty: the engine hands a response's body to the page in pieces of 8 KiB, each
// a message of its own between its processes, and a function's argument in one. The world takes it
// only when the mark is its own, so a page loaded since never takes it for an answer to its calls.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvexa::desktop {

inline constexpr char bridge_world[] = "corvexa-bridge";
inline constexpr char bridge_handler[] = "corvexa";
inline constexpr std::string_view kCarriedPath = "/__bridge/";
inline constexpr std::string_view kCarriedHeader = "X-Corvexa-Bridge";
// Below this a script message is the quicker road (no request through the scheme); above it, each
// copy a message makes weighs more than the request's cost.
inline constexpr std::size_t kCarriedBytes = 1024 * 1024;
inline constexpr std::string_view kPageHeader = "X-Corvexa-Page";
// Above this an answer still goes as a response's body, which the engine reads in pieces: as one
// argument it would be held whole, several times over, in both processes at once.
inline constexpr std::size_t kHandedBytes = 128 * 1024 * 1024;

// The private world's script, with the secret the scheme asks of a carried call or answer.
std::string bridge_script(std::string_view secret);

}  // namespace corvexa::desktop
