/*
 * Reads Claude's JSON settings and Codex's TOML configuration into one record of the skills that
 * are switched off. Each half starts present but empty and is reset only when its file does not
 * parse, so a caller can tell "nothing is off" from "not known".
 */
#include "skills/agent_settings.h"

#include "common/utf8.h"
#include "model/text_form.h"
#include "skills/codex_config.h"
#include "skills/safe_io.h"

namespace corvexa::skills {

namespace fs = std::filesystem;

AgentSkillSettings load_agent_skill_settings(const AgentHomes& homes) {
    AgentSkillSettings settings;
    settings.claude_overrides.emplace();
    if (homes.home_known()) {
        auto content = safe_io::read_if_exists(homes.claude / "settings.json");
        if (content && *content) {
            auto parsed = model::parse_json(model::without_byte_order_mark(**content));
            if (!parsed) {
                settings.claude_overrides.reset();
            } else if (parsed->is_object() && parsed->contains("skillOverrides") && (*parsed)["skillOverrides"].is_object()) {
                for (const auto& [key, value] : (*parsed)["skillOverrides"].items()) {
                    if (value.is_string()) (*settings.claude_overrides)[key] = value.get<std::string>();
                }
            }
        }
    }

    settings.codex_disabled.emplace();
    if (homes.codex.empty()) return settings;
    auto content = safe_io::read_if_exists(homes.codex / "config.toml");
    if (!content || !*content || !common::is_valid_utf8(**content)) return settings;
    auto entries = codex_config::read_entries(model::without_byte_order_mark(**content));
    if (!entries) {
        settings.codex_disabled.reset();
        return settings;
    }
    for (const auto& entry : *entries) {
        if (!entry.path) continue;
        auto target = codex_config::entry_target(expand_home(homes, *entry.path));
        std::error_code error;
        // Tested before the enabled flag, so an entry that is switched on but whose skill is gone
        // is listed as an orphan too.
        if (!fs::exists(target.folder, error) && !fs::exists(target.skill_file, error)) {
            settings.orphan_codex_entries.push_back(*entry.path);
            continue;
        }
        if (entry.enabled != false) continue;
        // Both the folder and the skill file are recorded, in canonical form so that links do not
        // hide a match. Whichever of the two does not exist sets the error and is left out.
        for (const auto& path : {target.folder, target.skill_file}) {
            auto canonical = fs::canonical(path, error);
            if (!error) settings.codex_disabled->insert(canonical);
        }
    }
    return settings;
}

}  // namespace corvexa::skills
