/*
 * Checks installed skills against naming, length and key rules and gathers the copies of one skill
 * into a group. lint_all groups the installs by namespace and folder name, works out the facts
 * that need the whole group, and passes them to diagnose_install, which judges one install at a
 * time. The group's display name, description and worst level are then derived from its installs
 * and the findings just stored in them. Frontmatter is read through text_field and map_field,
 * which treat a value of the wrong type as absent.
 */
#include "skills/lint.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvexa::skills::lint {

namespace {

using model::Json;

// Both limits count code points, not bytes. The first applies to the trimmed description alone,
// the second to the description plus when_to_use.
constexpr std::size_t kDescriptionLimit = 1024;
constexpr std::size_t kListingLimit = 1536;
constexpr std::uint64_t kLongBody = 500;
// One skill's share of the listing stays small whatever its SKILL.md holds: the unknown keys past
// the first hundred are counted in one finding (the page shows findings as a list to read, and a
// file of 100,000 keys made a 10 MB answer of them).
constexpr std::size_t kUnknownKeysNamed = 100;

// The type test comes before get<std::string>(), which would throw on a number or a list.
std::optional<std::string> text_field(const Json& frontmatter, const char* key) {
    auto found = frontmatter.find(key);
    if (found == frontmatter.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Returns a reference into `frontmatter`, or to one shared empty object when the key is missing or
// holds no object. The argument must therefore outlive the result, so do not pass a temporary.
const Json& map_field(const Json& frontmatter, const char* key) {
    static const Json empty = Json::object();
    auto found = frontmatter.find(key);
    return found == frontmatter.end() || !found->is_object() ? empty : *found;
}

// Keys of a JSON object in byte order.
std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::ranges::sort(keys);
    return keys;
}

// Empty covers three cases: no description, one that is not a string, and one of white space only.
std::string trimmed_description(const SkillInstall& install) {
    return std::string(common::trim_unicode(text_field(install.frontmatter, "description").value_or("")));
}

}  // namespace

// Returns the first broken rule as text, or nullopt for a valid name. Later rules rely on earlier
// ones: front() and back() need a non-empty name.
std::optional<std::string> check_name(std::string_view name) {
    if (name.empty()) return "name is empty";
    if (common::count_code_points(name) > 64) return "name is longer than 64 characters";
    if (name.find_first_of("<>") != std::string_view::npos) return "name must not contain '<' or '>'";
    std::size_t at = 0;
    while (at < name.size()) {
        auto byte = static_cast<unsigned char>(name[at]);
        // The width comes from the lead byte, so the message quotes a whole character: for "café"
        // it shows the two bytes of é, not half of it. The min keeps a character cut off at the
        // end inside the string.
        std::size_t width = std::min<std::size_t>(byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4, name.size() - at);
        char c = name[at];
        bool allowed = width == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        if (!allowed) return fmt::format("name must match [a-z0-9-]; found '{}'", name.substr(at, width));
        at += width;
    }
    if (name.front() == '-' || name.back() == '-') return "name must not start or end with a hyphen";
    if (name.find("--") != std::string_view::npos) return "name must not contain a double hyphen";
    std::string lower(name);
    // Matches anywhere in the name, so "my-claude-kit" is caught. Upper-case letters were already
    // refused by the loop above.
    for (std::string_view word : {"anthropic", "claude"}) {
        if (lower.find(word) != std::string::npos) return fmt::format("name must not contain '{}'", word);
    }
    return std::nullopt;
}

// The checks are mostly independent, so one install can collect several findings, in the fixed
// order below. `drift` and `duplicate_codex` come from the caller because they depend on other
// copies; `root_writable` only sets the level of key-typo.
std::vector<SkillDiagnostic> diagnose_install(const SkillInstall& install, bool root_writable, bool drift,
                                              bool duplicate_codex) {
    std::vector<SkillDiagnostic> out;
    bool has_skill_md = !install.skill_md_missing;
    const auto& fm = install.frontmatter;
    auto name = text_field(fm, "name");
    if (!has_skill_md) {
        out.push_back({"error", "missing-skill-md", "This directory has no SKILL.md, so no agent will load it", std::nullopt});
    }
    if (install.nested_child) {
        out.push_back({"error", "nested-skill",
                       fmt::format("SKILL.md sits one level too deep, in '{}/' \u2014 agents will not see it", *install.nested_child),
                       "hoist-nested"});
    }
    if (install.frontmatter_error) {
        out.push_back({"error", "frontmatter-parse", fmt::format("Frontmatter could not be parsed: {}", *install.frontmatter_error),
                       std::nullopt});
    }
    if (name && *name != install.dir_name) {
        out.push_back({"warning", "name-mismatch",
                       fmt::format("Frontmatter name '{}' does not match the directory '{}'", *name, install.dir_name),
                       "set-name-to-dir"});
    }
    if (has_skill_md) {
        // Without a frontmatter name the folder name is judged instead, so an absent name can
        // still lead to name-invalid but never to name-mismatch.
        std::string effective = name.value_or(install.dir_name);
        if (auto reason = check_name(effective)) {
            out.push_back({"warning", "name-invalid", fmt::format("'{}': {}", effective, *reason), std::nullopt});
        }
    }
    auto description = trimmed_description(install);
    std::size_t length = common::count_code_points(description);
    const auto& claude = map_field(fm, "claude");
    // The two length checks exclude each other. A description of 1100 is reported here whatever
    // when_to_use holds; one of 1000 with a when_to_use of 600 passes here, and the sum of 1600 is
    // reported below against 1536.
    if (!description.empty() && length > kDescriptionLimit) {
        out.push_back({"warning", "description-long",
                       fmt::format("Description is {} characters; the spec limit is {}", length, kDescriptionLimit), std::nullopt});
    } else if (!description.empty()) {
        auto when = claude.find("when_to_use");
        std::size_t extra = when != claude.end() && when->is_string() ? common::count_code_points(when->get<std::string>()) : 0;
        if (length + extra > kListingLimit) {
            out.push_back({"warning", "description-long",
                           fmt::format("Description plus when_to_use is {} characters; Claude truncates its listing at {}",
                                       length + extra, kListingLimit),
                           std::nullopt});
        }
    } else if (has_skill_md) {
        // Reached only with a SKILL.md present; otherwise missing-skill-md already tells the
        // cause.
        out.push_back({"warning", "description-missing",
                       "No description \u2014 agents rely on it to decide when to use the skill", std::nullopt});
    }
    // Counts every unknown key that is not a known typo, named or not: 130 of them give 100 single
    // findings and one that says "30 more". Typos are neither counted nor capped.
    std::size_t unnamed = 0;
    for (const auto& key : sorted_keys(map_field(fm, "unknown"))) {
        auto typo = std::ranges::find(kKeyTypos, key, &KeyTypo::typo);
        if (typo != std::end(kKeyTypos)) {
            out.push_back({root_writable ? "warning" : "info", "key-typo",
                           fmt::format("'{}' is not read by any agent; the real key is '{}'", key, typo->real), "rename-key"});
        } else if (unnamed < kUnknownKeysNamed) {
            out.push_back({"info", "unknown-key", fmt::format("'{}' is not read by any agent", key), std::nullopt});
            ++unnamed;
        } else {
            ++unnamed;
        }
    }
    if (unnamed > kUnknownKeysNamed) {
        out.push_back({"info", "unknown-key",
                       fmt::format("{} more keys are not read by any agent", unnamed - kUnknownKeysNamed), std::nullopt});
    }
    if (!claude.empty()) {
        auto keys = sorted_keys(claude);
        std::string joined;
        for (const auto& key : keys) joined += (joined.empty() ? "" : ", ") + key;
        out.push_back({"info", "non-portable", fmt::format("Uses Claude-only frontmatter keys: {}", joined), std::nullopt});
    }
    if (install.body_line_count > kLongBody) {
        out.push_back({"info", "body-long",
                       fmt::format("Body is {} lines; long skills eat context on every invocation", install.body_line_count),
                       std::nullopt});
    }
    if (drift) out.push_back({"warning", "drift", "Copies of this skill differ between agents", "sync-from"});
    if (duplicate_codex) {
        out.push_back({"warning", "duplicate-codex",
                       "Present in both ~/.codex/skills and ~/.agents/skills \u2014 Codex lists it twice", std::nullopt});
    }
    return out;
}

// Takes the installs by value because each one is moved into its group.
std::vector<SkillGroup> lint_all(std::vector<SkillInstall> installs, const std::vector<SkillRoot>& roots) {
    // Holds indexes, not copies. The map order makes the groups come out sorted by namespace, then
    // by folder name, with members in input order.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> keys;
    auto root_of = [&](const std::string& id) -> const SkillRoot* {
        // An install whose root is not in the list gets nullptr, which counts as an empty
        // namespace and as not writable.
        auto found = std::ranges::find(roots, id, &SkillRoot::id);
        return found == roots.end() ? nullptr : &*found;
    };
    for (std::size_t i = 0; i < installs.size(); ++i) {
        const auto* root = root_of(installs[i].root_id);
        keys[{root ? root->ns : "", installs[i].dir_name}].push_back(i);
    }
    std::vector<SkillGroup> out;
    for (const auto& [key, members] : keys) {
        SkillGroup group;
        group.ns = key.first;
        group.name = key.second;
        group.key = key.first + ":" + key.second;
        const auto& first = installs[members.front()];
        // Must be computed before the loop below moves the installs away, as `first` refers into
        // that vector. Comparing with the first copy is enough: hashes A, A, B differ from it
        // once, and if none differs all are equal. Groups with a namespace never report drift.
        bool drift = group.ns.empty() && members.size() >= 2 &&
                     std::ranges::any_of(members, [&](std::size_t i) { return installs[i].tree_hash != first.tree_hash; });
        bool codex_user = std::ranges::any_of(members, [&](std::size_t i) { return installs[i].root_id == "codex:user"; });
        bool codex_agents = std::ranges::any_of(members, [&](std::size_t i) { return installs[i].root_id == "codex:agents"; });
        for (std::size_t i : members) {
            auto& install = installs[i];
            const auto* root = root_of(install.root_id);
            // Diagnosed before the move; afterwards installs[i] must not be read again.
            install.diagnostics = diagnose_install(install, root && root->writable, drift, codex_user && codex_agents);
            group.installs.push_back(std::move(install));
        }
        // The display name prefers a sidecar in any copy over a frontmatter name, so a later
        // copy's sidecar beats an earlier copy's frontmatter. The folder name is the last resort.
        std::optional<std::string> display, description;
        for (const auto& install : group.installs) {
            if (install.codex_sidecar && install.codex_sidecar->display_name) {
                display = install.codex_sidecar->display_name;
                break;
            }
        }
        if (!display) {
            for (const auto& install : group.installs) {
                if (auto name = text_field(install.frontmatter, "name")) {
                    display = name;
                    break;
                }
            }
        }
        group.display_name = display.value_or(group.name);
        // The order is the reverse of the display name's: frontmatter text first, the sidecar's
        // short description only when no copy has any.
        for (const auto& install : group.installs) {
            auto trimmed = trimmed_description(install);
            if (!trimmed.empty()) {
                description = trimmed;
                break;
            }
        }
        if (!description) {
            for (const auto& install : group.installs) {
                if (install.codex_sidecar && install.codex_sidecar->short_description) {
                    description = install.codex_sidecar->short_description;
                    break;
                }
            }
        }
        group.description = description.value_or("");
        for (const auto& install : group.installs) {
            // Adds an agent once, in the order of first appearance, even when it has several
            // copies.
            if (std::ranges::find(group.agents, install.agent_id) == group.agents.end()) group.agents.push_back(install.agent_id);
        }
        // One Claude-only or unknown key in a single copy makes the whole group non-portable;
        // misspelt keys count, since they sit in the same "unknown" map.
        group.portable = std::ranges::all_of(group.installs, [](const SkillInstall& install) {
            return map_field(install.frontmatter, "claude").empty() && map_field(install.frontmatter, "unknown").empty();
        });
        group.has_drift = drift;
        bool error = false, warning = false;
        for (const auto& install : group.installs) {
            for (const auto& diagnostic : install.diagnostics) {
                error = error || diagnostic.level == "error";
                warning = warning || diagnostic.level == "warning";
            }
        }
        // An error outranks a warning. With only info findings, or none, the field keeps its
        // initial value.
        if (error) group.worst_diagnostic = "error";
        else if (warning) group.worst_diagnostic = "warning";
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace corvexa::skills::lint
