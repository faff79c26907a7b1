#pragma once
// The script of the private world and the names both ends of the bridge agree on. The page end is
// frontend/src/platform/transport-window.ts; the events between the two worlds are CustomEvents on
// `document` whose detail is always a JSON text, because objects do not cross worlds.
//
//   page -> private  "corvexa:probe"    (no detail)       answered at once by "corvexa:present"
//   page -> private  "corvexa:invoke"   {"id", "cmd", "args"}
//   private -> page  "corvexa:reply"    {"id", "ok"} or {"id", "err"}
//   private -> page  "corvexa:events"   [{"event", "payload"}, ...] in emission order

#include <string_view>

namespace corvexa::desktop {

inline constexpr char bridge_world[] = "corvexa-bridge";
inline constexpr char bridge_handler[] = "corvexa";

std::string_view bridge_script();

}  // namespace corvexa::desktop
