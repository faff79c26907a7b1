/*
 * Turns the records of a listing into JSON, from the outside in: the listing writes its groups and
 * roots, a group its installs, an install its diagnostics and sidecar. Lists go through one helper
 * that picks the conversion by the type of the item, and optional plain values through another
 * that leaves the key out. The functions read their argument and build a new object, so they share
 * no state and need no order of calls.
 */
#include "skills/listing_records.h"

#include "model/decode.h"

namespace corvexa::skills {

using model::Json;

namespace {

// Tests whether there is a value, not what it is. An allow_implicit_invocation holding false is
// written as false and an empty tools list as [], while none leaves no key at all.
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// Starts from an array, so an empty list is written as [] and not as null. An item type needs a
// to_json overload to be usable here.
Json list_json(const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

Json to_json(const CodexSidecar& sidecar) {
    Json out = Json::object();
    put(out, "displayName", sidecar.display_name);
    put(out, "shortDescription", sidecar.short_description);
    put(out, "iconSmall", sidecar.icon_small);
    put(out, "iconLarge", sidecar.icon_large);
    put(out, "brandColor", sidecar.brand_color);
    put(out, "defaultPrompt", sidecar.default_prompt);
    put(out, "tools", sidecar.tools);
    put(out, "allowImplicitInvocation", sidecar.allow_implicit_invocation);
    return out;
}

Json to_json(const SkillDiagnostic& diagnostic) {
    Json out = Json::object();
    out["level"] = diagnostic.level;
    out["code"] = diagnostic.code;
    out["message"] = diagnostic.message;
    put(out, "fix", diagnostic.fix);
    return out;
}

Json to_json(const SkillInstall& install) {
    Json out = Json::object();
    out["id"] = install.id;
    out["rootId"] = install.root_id;
    out["agentId"] = install.agent_id;
    out["dirName"] = install.dir_name;
    out["path"] = install.path;
    out["skillMdPath"] = install.skill_md_path;
    out["isSymlink"] = install.is_symlink;
    put(out, "linkTarget", install.link_target);
    out["frontmatter"] = install.frontmatter;
    put(out, "frontmatterError", install.frontmatter_error);
    out["bodyPreview"] = install.body_preview;
    out["files"] = install.files;
    out["bytes"] = install.bytes;
    out["treeHash"] = install.tree_hash;
    out["modifiedAt"] = install.modified_at;
    // The one key with two JSON types: a boolean, or the text "unknown". A reader has to compare
    // it with true, because the text also counts as true in JavaScript. The switch has no default,
    // so a state added to the enum needs a case here or the key is missing from the output.
    switch (install.enabled) {
        case EnabledState::Enabled: out["enabled"] = true; break;
        case EnabledState::Disabled: out["enabled"] = false; break;
        case EnabledState::Unknown: out["enabled"] = "unknown"; break;
    }
    put(out, "claudeOverride", install.claude_override);
    // Not through put: the sidecar, like the provenance below, is a record that has to be
    // converted before it can be assigned.
    if (install.codex_sidecar) out["codexSidecar"] = to_json(*install.codex_sidecar);
    out["diagnostics"] = list_json(install.diagnostics);
    if (install.provenance) out["provenance"] = model::encode(*install.provenance);
    out["updateAvailable"] = install.update_available;
    put(out, "nestedChild", install.nested_child);
    return out;
}

Json to_json(const SkillGroup& group) {
    Json out = Json::object();
    out["key"] = group.key;
    out["namespace"] = group.ns;
    out["name"] = group.name;
    out["displayName"] = group.display_name;
    out["description"] = group.description;
    out["installs"] = list_json(group.installs);
    out["agents"] = group.agents;
    out["portable"] = group.portable;
    out["hasDrift"] = group.has_drift;
    put(out, "worstDiagnostic", group.worst_diagnostic);
    return out;
}

Json to_json(const SkillsListing& listing) {
    Json out = Json::object();
    out["skills"] = list_json(listing.skills);
    out["roots"] = list_json(listing.roots);
    // Root diagnostics and scan errors have no to_json of their own, so their entries are built
    // here by hand.
    Json diagnostics = Json::array();
    for (const auto& root : listing.root_diagnostics) {
        Json entry = Json::object();
        entry["rootId"] = root.root_id;
        entry["diagnostics"] = list_json(root.diagnostics);
        diagnostics.push_back(std::move(entry));
    }
    out["rootDiagnostics"] = std::move(diagnostics);
    Json errors = Json::array();
    for (const auto& error : listing.errors) {
        Json entry = Json::object();
        entry["path"] = error.path;
        entry["message"] = error.message;
        errors.push_back(std::move(entry));
    }
    out["errors"] = std::move(errors);
    return out;
}

}  // namespace corvexa::skills
