/*
 * Turns the text an update endpoint returns into a Release, and fills in the endpoint addresses
 * themselves. parse_manifest compares versions first, then picks the entry for the wanted
 * platform, and moves the whole document into the result last. A manifest that is not newer gives
 * an empty optional, while an unusable one gives an error.
 */
#include "updater/manifest.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "common/text.h"

namespace corvexa::updater {
namespace {

using json = nlohmann::ordered_json;

std::string architecture() {
    utsname info{};
    if (uname(&info) != 0) return "unknown";
    std::string machine = info.machine;
    // Maps other spellings of a machine name to one, because the result has to match a platform
    // key in the manifest exactly.
    if (machine == "arm64") return "aarch64";
    if (machine == "i686" || machine == "i586" || machine == "i486") return "i686";
    return machine;
}

// A member of another type, such as a number or null, counts as absent.
std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<config::SemanticVersion> parse_release_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    return config::SemanticVersion::parse(text);
}

std::string platform_target() { return "linux-" + architecture(); }

std::string expand_endpoint(std::string endpoint, std::string_view current_version) {
    common::replace_all(endpoint, "{{current_version}}", current_version);
    // This placeholder is the system name alone, unlike platform_target, which joins system and
    // architecture as in "linux-x86_64".
    common::replace_all(endpoint, "{{target}}", "linux");
    common::replace_all(endpoint, "{{arch}}", architecture());
    return endpoint;
}

Result<std::optional<Release>> parse_manifest(std::string_view body, const config::SemanticVersion& current,
                                              std::string_view target) {
    // The final false turns exceptions off, so bad JSON comes back as a discarded value.
    json manifest = json::parse(body.begin(), body.end(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return fail("the update manifest is not a JSON object");
    auto version_text = string_member(manifest, "version");
    if (!version_text) return fail("the update manifest has no version");
    auto version = parse_release_version(*version_text);
    if (!version) return fail(fmt::format("the update manifest has an {}", version.error()));
    // Returns before platforms and addresses are looked at, so an old or equal version is no error
    // even if it lacks an entry for this machine.
    if (version->compare(current) <= 0) return std::optional<Release>{};

    const json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        // A "platforms" value that is not an object yields end() and fails below. Once the member
        // exists, a top-level "url" is not used as a fallback.
        auto it = platforms->is_object() ? platforms->find(std::string(target)) : platforms->end();
        if (it == platforms->end() || !it->is_object())
            return fail(fmt::format("the update manifest has no release for {}", target));
        entry = &*it;
    }
    auto url = string_member(*entry, "url");
    if (!url || url->empty()) return fail("the update manifest names no download address");

    Release release;
    release.version = version->to_string();
    release.current_version = current.to_string();
    release.date = string_member(manifest, "pub_date");
    release.notes = string_member(manifest, "notes");
    release.url = std::move(*url);
    release.signature = string_member(*entry, "signature");
    // An empty signature is treated like a missing one, so later code has one case to test.
    if (release.signature && release.signature->empty()) release.signature.reset();
    // Has to stay last, because entry points into manifest.
    release.raw = std::move(manifest);
    return std::optional<Release>(std::move(release));
}

}  // namespace corvexa::updater
