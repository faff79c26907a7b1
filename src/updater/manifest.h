#pragma once

// The release manifest that the update endpoint serves:
//   {"version": "3.8.0", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 .minisig>"}}}
// A manifest without "platforms" may carry "url" and "signature" at the top level instead.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/app_context.h"

namespace corvexa::updater {

struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::optional<std::string> signature;  // none when the manifest carries none: such a release never installs
    nlohmann::ordered_json raw;
};

// The platform key of this build, "linux-" followed by the machine architecture.
std::string platform_target();

// Fills the placeholders an endpoint may hold: {{current_version}}, {{target}} and {{arch}}.
std::string expand_endpoint(std::string endpoint, std::string_view current_version);

// Accepts one leading "v", which feeds often write ("v3.8.0").
[[nodiscard]] Result<config::SemanticVersion> parse_release_version(std::string_view text);

// None when the manifest's version is not newer than the running one.
[[nodiscard]] Result<std::optional<Release>> parse_manifest(std::string_view body, const config::SemanticVersion& current,
                                                           std::string_view target);

}  // namespace corvexa::updater
