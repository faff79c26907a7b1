/*
 * Turns process records into the JSON summary of what is still running. Records that is_active
 * rejects are skipped; the others are counted by kind and listed, so the total equals the sum of
 * the three counts.
 */
#include "processes/quit_guard.h"

namespace corvexa::processes {

using json = nlohmann::ordered_json;

json running_summary(const std::vector<ProcessInfo>& processes) {
    uint64_t commands = 0, terminals = 0, agents = 0;
    json entries = json::array();
    for (const auto& info : processes) {
        if (!is_active(info.lifecycle_state)) continue;
        if (info.kind == ProcessKind::Command) {
            ++commands;
        } else if (info.kind == ProcessKind::Terminal) {
            ++terminals;
        } else {
            // Takes every kind other than Command and Terminal.
            ++agents;
        }
        json entry;
        entry["id"] = info.id;
        entry["name"] = info.name;
        entry["kind"] = to_string(info.kind);
        entry["projectId"] = info.project_id;
        entries.push_back(std::move(entry));
    }
    json summary;
    // Must be read before `entries` is moved into the summary below.
    summary["total"] = entries.size();
    summary["commands"] = commands;
    summary["terminals"] = terminals;
    summary["agents"] = agents;
    summary["processes"] = std::move(entries);
    return summary;
}

}  // namespace corvexa::processes
