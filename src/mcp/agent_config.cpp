#include "mcp/agent_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "common/utf8.h"
#include "mcp/approval.h"
#include "model/json_edit.h"
#include "model/store.h"
#include "model/text_form.h"
#include "skills/toml_edit.h"

namespace corvexa::mcp::integrations {

namespace fs = std::filesystem;
using model::Json;
using skills::SkillError;
using skills::SkillErrorKind;
using skills::SkillResult;
using Kind = EntryState::Kind;

namespace {

constexpr std::string_view kEntryName = "corvexa";
constexpr int kToolTimeoutSeconds = 600;
constexpr int kGeminiTimeoutMs = 600000;
// OpenCode gives up on a tool call after 60 s unless the entry says otherwise, while a change call
// may wait two minutes for the user's answer: the entry allows the approval's wait and half a minute
// for the call's own work and its answer.
constexpr auto kOpenCodeTimeout = ApprovalGate::kDecisionTimeout + std::chrono::seconds(30);
constexpr auto kOpenCodeTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(kOpenCodeTimeout).count();

bool is_blank(std::string_view text) { return common::trim_unicode(text).empty(); }

std::vector<std::string> relay_command_line(const RelayEntry& relay) {
    std::vector<std::string> all{relay.command};
    all.insert(all.end(), relay.args.begin(), relay.args.end());
    return all;
}

SkillError refusal(std::string message) { return {SkillErrorKind::Invalid, std::move(message)}; }

// ---- JSON ----

using JsonEdit = std::function<SkillResult<void>(Json& document)>;

Result<void> edit_json_file(const fs::path& path, const JsonEdit& edit) {
    auto not_plain = [&](std::string_view description) {
        return fail(fmt::format("{} is not plain JSON ({}); refusing to edit it. Add the 'corvexa' server by hand.",
                                path.string(), description));
    };
    for (int attempt = 1;; ++attempt) {
        auto stamp = skills::safe_io::stat_stamp(path);
        std::optional<model::FileStamp> expected;
        if (stamp) expected = *stamp;
        auto read = read_config_text(path);
        if (!read) return fail(read.error().message);
        // The edit works on the text after a byte-order mark and writes it back in the file's form.
        const auto form = model::TextForm::of(read->value_or(""));
        std::optional<std::string> text;
        if (*read) text = std::string(model::without_byte_order_mark(**read));
        Json document = Json::object();
        if (text && !is_blank(*text)) {
            auto parsed = model::parse_json(*text);
            if (!parsed) return not_plain(parsed.error());
            document = std::move(*parsed);
        }
        Json before = document;
        if (auto edited = edit(document); !edited) return fail(edited.error().message);
        if (json_equal(document, before)) return {};
        // The file's own text is kept outside what the edit changed; a missing or blank one is written anew.
        std::string bytes = model::write_pretty(document) + "\n";
        if (text && !is_blank(*text)) {
            auto spliced = model::edit_json_text(*text, document);
            if (!spliced && !spliced.error().key.empty()) {
                return fail(fmt::format("{} repeats the key '{}'; refusing to edit it. Add the 'corvexa' server by hand.",
                                        path.string(), spliced.error().key));
            }
            if (!spliced) return not_plain(spliced.error().message);
            bytes = std::move(*spliced);
        }
        bytes = model::in_form(model::FileEditor::AgentMcpJson, form, text.value_or(""), bytes);
        auto wrote = write_config_text(path, bytes, expected, !read->has_value());
        if (wrote) return {};
        if (wrote.error().kind != SkillErrorKind::ChangedOnDisk || attempt == 2) return fail(wrote.error().message);
    }
}

SkillResult<void> require_object(const Json& document, const fs::path& path) {
    if (!document.is_object()) return std::unexpected(refusal(fmt::format("{} is not a JSON object; refusing to edit it.", path.string())));
    return {};
}

// ---- TOML ----

const toml::table* table_at(const toml::table& parent, std::string_view key) {
    auto* node = parent.get(key);
    return node ? node->as_table() : nullptr;
}

std::string toml_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += skills::toml_edit::toml_string(items[i]);
    }
    return out + "]";
}

// The four keys of the Codex entry, in their order, rendered on one line each.
std::vector<std::pair<std::string, std::string>> codex_values(const RelayEntry& relay) {
    return {
        {"command", skills::toml_edit::toml_string(relay.command)},
        {"args", toml_string_array(relay.args)},
        {"env_vars", toml_string_array({"CORVEXA_SESSION_TOKEN", "CORVEXA_SESSION_ID"})},
        {"tool_timeout_sec", std::to_string(kToolTimeoutSeconds)},
    };
}

bool has_prefix(const std::vector<std::string>& keys, const std::vector<std::string>& prefix) {
    return keys.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys.begin());
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The entry as a [mcp_servers.corvexa] block of its own after the file's last line. New lines end
// with a line feed here; the edit cycle gives them the file's own line end.
std::string append_codex_block(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string block;
    if (!text.empty()) {
        if (text.back() != '\n') block += '\n';
        block += '\n';
    }
    block += "[mcp_servers.corvexa]\n";
    for (const auto& [key, value] : values) block += fmt::format("{} = {}\n", key, value);
    return text + block;
}

SkillResult<std::string> codex_write(const std::string& text, const toml::table& document, const RelayEntry& relay) {
    using skills::toml_edit::Line;
    auto* servers_node = document.get("mcp_servers");
    const toml::table* servers = servers_node ? servers_node->as_table() : nullptr;
    if (servers_node && (!servers || servers->is_inline())) {
        return std::unexpected(refusal("'mcp_servers' is not a table; refusing to edit it."));
    }
    auto not_a_table = [] { return std::unexpected(refusal("'mcp_servers.corvexa' is not a table; refusing to edit it.")); };
    auto* entry_node = servers ? servers->get(kEntryName) : nullptr;
    if (entry_node && (!entry_node->is_table() || entry_node->as_table()->is_inline())) return not_a_table();
    auto values = codex_values(relay);

    if (!entry_node) return append_codex_block(text, values);

    const std::vector<std::string> entry_path{"mcp_servers", std::string(kEntryName)};
    auto lines = skills::toml_edit::scan_lines(text);
    std::optional<std::size_t> header;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::Header && !lines[i].array_header && lines[i].keys == entry_path) header = i;
    }
    // The table's own key lines, each with its key inside the table: those below its header, or
    // (a table written with dotted keys) those whose key path runs through it.
    std::vector<std::pair<const Line*, std::vector<std::string>>> own;
    std::size_t insert_at = header ? lines[*header].end : 0;
    std::string prefix;  // what a new key line starts with: its indentation and the path to the table
    if (header) {
        for (std::size_t i = *header + 1; i < lines.size() && lines[i].kind != Line::Kind::Header; ++i) {
            if (lines[i].kind != Line::Kind::KeyValue) continue;
            own.emplace_back(&lines[i], lines[i].keys);
            insert_at = lines[i].value_line_end;
        }
    } else {
        std::vector<std::string> context;
        for (const auto& line : lines) {
            if (line.kind == Line::Kind::Header) context = line.keys;
            // Lines below a header of a sub-table belong to that sub-table.
            if (line.kind != Line::Kind::KeyValue || context.size() >= entry_path.size()) continue;
            std::vector<std::string> full = context;
            full.insert(full.end(), line.keys.begin(), line.keys.end());
            if (full.size() <= entry_path.size() || !has_prefix(full, entry_path)) continue;
            std::vector<std::string> inside(full.begin() + static_cast<std::ptrdiff_t>(entry_path.size()), full.end());
            const std::size_t outside = line.keys.size() - inside.size();
            std::string_view whole(text.data() + line.start, line.end - line.start);
            prefix = std::string(whole.substr(0, whole.find_first_not_of(" \t")));
            for (std::size_t k = 0; k < outside; ++k) prefix += line.keys[k] + ".";
            own.emplace_back(&line, std::move(inside));
            insert_at = line.value_line_end;
        }
        // No line of its own yet (only sub-tables name it): a block of its own, as for a new entry.
        if (own.empty()) return append_codex_block(text, values);
    }
    std::vector<skills::toml_edit::Edit> edits;
    std::string appended;
    for (const auto& [key, value] : values) {
        const Line* existing = nullptr;
        for (const auto& [line, inside] : own) {
            if (inside == std::vector<std::string>{key}) existing = line;
        }
        if (!existing) {
            appended += fmt::format("{}{} = {}\n", prefix, key, value);
            continue;
        }
        auto current = trimmed(std::string_view(text).substr(existing->value_start, existing->value_end - existing->value_start));
        if (current != value) edits.push_back({existing->value_start, existing->value_end - existing->value_start, value});
    }
    if (!appended.empty()) {
        if (insert_at == 0 || text[insert_at - 1] != '\n') appended = "\n" + appended;
        edits.push_back({insert_at, 0, appended});
    }
    return skills::toml_edit::apply_edits(text, std::move(edits));
}

// The edits that take out of the inline `mcp_servers` table at `open` every member whose path runs
// through `entry_path`, each with the "," that parts it from a kept neighbour; a table left with no
// member becomes "{}". Every other byte stays.
std::vector<skills::toml_edit::Edit> inline_member_removals(const std::string& text, std::size_t open,
                                                            const std::vector<std::string>& entry_path) {
    auto table = skills::toml_edit::inline_table_at(text, open);
    if (!table) return {};
    const auto& members = table->members;
    std::vector<bool> gone(members.size());
    std::optional<std::size_t> last_kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::vector<std::string> full{"mcp_servers"};
        full.insert(full.end(), members[i].keys.begin(), members[i].keys.end());
        gone[i] = has_prefix(full, entry_path);
        if (!gone[i]) last_kept = i;
    }
    std::vector<skills::toml_edit::Edit> edits;
    if (!last_kept) {
        if (!members.empty()) edits.push_back({table->open + 1, table->close - table->open - 1, ""});
        return edits;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!gone[i]) continue;
        // Before a kept member: up to the next member; after the last kept one: from the end of the one before.
        if (i < *last_kept) edits.push_back({members[i].start, members[i + 1].start - members[i].start, ""});
        else edits.push_back({members[i - 1].end, members[i].end - members[i - 1].end, ""});
    }
    return edits;
}

SkillResult<std::string> codex_remove(const std::string& text, const toml::table& document, const fs::path& path) {
    using skills::toml_edit::Line;
    auto* servers = table_at(document, "mcp_servers");
    if (!servers || !servers->get(kEntryName)) return text;
    const std::vector<std::string> servers_path{"mcp_servers"};
    const std::vector<std::string> entry_path{"mcp_servers", std::string(kEntryName)};
    auto lines = skills::toml_edit::scan_lines(text);
    std::vector<skills::toml_edit::Edit> edits;
    std::vector<std::string> context;  // the keys of the header the current line belongs to
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.kind == Line::Kind::Header) {
            context = line.keys;
            if (!has_prefix(line.keys, entry_path)) continue;
            // The entry's table and its own sub-tables: each header with its key and blank lines, up
            // to the next header. A comment there is the user's (above a table of theirs, or the
            // file's last words) and stays where it stands.
            std::size_t next = i + 1;
            bool has_comment = false;
            for (; next < lines.size() && lines[next].kind != Line::Kind::Header; ++next) {
                has_comment = has_comment || lines[next].kind == Line::Kind::Comment;
            }
            if (!has_comment) {
                edits.push_back(skills::toml_edit::block_removal(text, line.start, next < lines.size() ? lines[next].start : text.size()));
                continue;
            }
            // The key lines go below, as every key line of the entry does; the blank lines go up to
            // the first comment, after which the layout is the user's.
            edits.push_back({line.start, line.end - line.start, ""});
            for (std::size_t j = i + 1; j < next && lines[j].kind != Line::Kind::Comment; ++j) {
                if (lines[j].kind == Line::Kind::Blank) edits.push_back({lines[j].start, lines[j].end - lines[j].start, ""});
            }
            continue;
        }
        if (line.kind != Line::Kind::KeyValue) continue;
        std::vector<std::string> full = context;
        full.insert(full.end(), line.keys.begin(), line.keys.end());
        if (has_prefix(full, entry_path)) {
            edits.push_back({line.start, line.end - line.start, ""});
        } else if (full == servers_path) {
            // mcp_servers as an inline table: the entry's members go, with the commas between them.
            auto inline_edits = inline_member_removals(text, line.value_start, entry_path);
            edits.insert(edits.end(), inline_edits.begin(), inline_edits.end());
        }
    }
    auto next = skills::toml_edit::apply_edits(text, std::move(edits));
    // Whatever form the entry had, it must be gone now; a form these edits do not reach is left to
    // the user.
    auto check = toml::parse(next);
    if (check) {
        auto* left = table_at(check.table(), "mcp_servers");
        if (left && left->get(kEntryName)) {
            return std::unexpected(refusal(fmt::format(
                "{} holds 'mcp_servers.corvexa' inside an inline table; refusing to edit it. Remove it by hand.", path.string())));
        }
    }
    return next;
}

Result<void> edit_codex_file(const fs::path& path,
                             const std::function<SkillResult<std::string>(const std::string&, const toml::table&)>& change) {
    skills::toml_edit::EditCycle cycle{
        .editor = model::FileEditor::CodexMcpEntry,
        .change = change,
        .unparseable =
            [&](std::string_view description) {
                return refusal(fmt::format("{} is not valid TOML ({}); refusing to edit it.", path.string(), description));
            },
        .tidy = {},
        .before_replace = {},
    };
    auto edited = skills::toml_edit::edit_file(path, cycle);
    if (!edited) return fail(edited.error().message);
    return {};
}

// The detail of an entry that names this program and its endpoint but whose time-out would cut a
// waiting approval short.
std::string short_timeout_detail(double seconds) {
    return fmt::format("Its approval time-out of {} s is shorter than an approval can take; Repair to update.", seconds);
}

std::string not_a_timeout_detail(std::string_view written) {
    return fmt::format("Its approval time-out ({}) is not a number of seconds; Repair to update.", written);
}

}  // namespace

SkillResult<std::optional<std::string>> read_config_text(const fs::path& path) {
    auto content = skills::safe_io::read_if_exists(path);
    if (!content) {
        // The guarded layer names the path; this message adds the system's text after a colon.
        return std::unexpected(SkillError{SkillErrorKind::Io, content.error().message});
    }
    if (*content && !common::is_valid_utf8(**content)) {
        return std::unexpected(SkillError::io(fmt::format("cannot read {}", path.string()), "stream did not contain valid UTF-8"));
    }
    if (*content && (*content)->find('\0') != std::string::npos) {
        return std::unexpected(SkillError::io(fmt::format("cannot read {}", path.string()), skills::toml_edit::kNulText));
    }
    return content;
}

SkillResult<void> write_config_text(const fs::path& path, std::string_view bytes,
                                    std::optional<skills::safe_io::FileStamp> expected, bool was_absent) {
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(SkillError::io(fmt::format("cannot create {}", path.parent_path().string()), error.value()));
    }
    if (auto backed = skills::safe_io::backup_once(path); !backed) return std::unexpected(backed.error());
    auto wrote = (was_absent && !expected) ? skills::safe_io::write_atomic_absent(path, bytes)
                                           : skills::safe_io::write_atomic(path, bytes, expected, {});
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

std::optional<std::vector<std::string>> json_string_list(const Json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& element : *value) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

bool json_equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !json_equal(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

EntryState json_entry_state(const fs::path& path, std::string_view section, const RelayEntry& relay, JsonEntryForm form) {
    auto read = read_config_text(path);
    if (!read) return {Kind::Unreadable, read.error().message};
    if (!*read) return {};
    const std::string_view text = model::without_byte_order_mark(**read);
    if (is_blank(text)) return {};
    auto parsed = model::parse_json(text);
    if (!parsed) return {Kind::Unreadable, fmt::format("{} is not valid JSON ({})", path.string(), parsed.error())};
    if (!parsed->is_object()) return {};
    auto found = parsed->find(section);
    if (found == parsed->end() || !found->is_object()) return {};
    auto entry = found->find(kEntryName);
    if (entry == found->end()) return {};
    if (!entry->is_object()) return {Kind::Stale, {}};
    auto member = [&](std::string_view key) -> const Json* {
        auto it = entry->find(key);
        return it == entry->end() ? nullptr : &*it;
    };
    // An agent that cuts a tool call at its entry's time-out would end calls the user is still
    // deciding on when that time-out is shorter than an approval may wait: such an entry is one to
    // repair. OpenCode's own time-out when the entry names none is 60 s; Gemini CLI's is ten minutes.
    const Json* timeout = member("timeout");
    const auto approval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ApprovalGate::kDecisionTimeout).count();
    const bool timeout_waits = timeout && timeout->is_number() && timeout->get<double>() >= approval_ms;
    bool located = false;
    bool timed = true;
    switch (form) {
        case JsonEntryForm::CommandLine:
            located = json_string_list(member("command")) == relay_command_line(relay);
            timed = timeout_waits;
            break;
        case JsonEntryForm::CommandAndArgs:
        case JsonEntryForm::TimedCommandAndArgs: {
            const Json* command = member("command");
            located = command && command->is_string() && command->get<std::string>() == relay.command &&
                      json_string_list(member("args")) == relay.args;
            if (form == JsonEntryForm::TimedCommandAndArgs && timeout) timed = timeout_waits;
            break;
        }
    }
    if (!located) return {Kind::Stale, {}};
    if (timed) return {Kind::Installed, {}};
    // Without a time-out of its own the entry gets OpenCode's 60 s.
    if (!timeout) return {Kind::Stale, short_timeout_detail(60)};
    if (!timeout->is_number() || !std::isfinite(timeout->get<double>())) {
        return {Kind::Stale, not_a_timeout_detail(model::write_compact(*timeout))};
    }
    return {Kind::Stale, short_timeout_detail(timeout->get<double>() / 1000)};
}

EntryState toml_entry_state(const fs::path& path, const RelayEntry& relay) {
    auto text = read_config_text(path);
    if (!text) return {Kind::Unreadable, text.error().message};
    if (!*text) return {};
    auto parsed = toml::parse(**text);
    if (!parsed) return {Kind::Unreadable, fmt::format("{} is not valid TOML ({})", path.string(), parsed.error().description())};
    auto* servers = table_at(parsed.table(), "mcp_servers");
    auto* entry = servers ? table_at(*servers, kEntryName) : nullptr;
    if (!entry) return {};
    auto command = (*entry)["command"].value<std::string>();
    std::optional<std::vector<std::string>> args;
    if (auto* array = entry->get("args"); array && array->is_array()) {
        args.emplace();
        for (const auto& element : *array->as_array()) {
            auto value = element.value<std::string>();
            if (!element.is_string() || !value) {
                args.reset();
                break;
            }
            args->push_back(*value);
        }
    }
    // Codex cuts a tool call at the entry's time-out: one shorter than an approval may wait ends
    // calls the user is still deciding on, as for the timed JSON entries. Without the key Codex
    // uses its own default.
    if (!(command && *command == relay.command && args == relay.args)) return {Kind::Stale, {}};
    const auto* timeout = entry->get("tool_timeout_sec");
    if (!timeout) return {Kind::Installed, {}};
    const auto seconds = timeout->value<double>();
    if (!(timeout->is_integer() || timeout->is_floating_point()) || !seconds || !std::isfinite(*seconds)) {
        std::ostringstream written;
        timeout->visit([&](const auto& value) { written << value; });
        return {Kind::Stale, not_a_timeout_detail(written.str())};
    }
    const auto approval_s = std::chrono::duration<double>(ApprovalGate::kDecisionTimeout).count();
    if (*seconds >= approval_s) return {Kind::Installed, {}};
    return {Kind::Stale, short_timeout_detail(*seconds)};
}

Json gemini_entry(const RelayEntry& relay) {
    Json entry = Json::object();
    entry["command"] = relay.command;
    entry["args"] = relay.args;
    entry["timeout"] = kGeminiTimeoutMs;
    return entry;
}

Json opencode_entry(const RelayEntry& relay) {
    Json entry = Json::object();
    entry["type"] = "local";
    entry["command"] = relay_command_line(relay);
    entry["enabled"] = true;
    entry["timeout"] = kOpenCodeTimeoutMs;
    return entry;
}

Result<void> write_json_entry(const fs::path& path, std::string_view section, const Json& entry) {
    return edit_json_file(path, [&](Json& document) -> SkillResult<void> {
        if (auto ok = require_object(document, path); !ok) return ok;
        auto found = document.find(section);
        if (found == document.end()) {
            document[std::string(section)] = Json::object();
            found = document.find(section);
        } else if (!found->is_object()) {
            return std::unexpected(refusal(fmt::format("'{}' is not an object; refusing to edit it.", section)));
        }
        auto existing = found->find(kEntryName);
        if (existing != found->end() && existing->is_object()) {
            for (const auto& [key, value] : entry.items()) (*existing)[key] = value;
        } else {
            (*found)[std::string(kEntryName)] = entry;
        }
        return {};
    });
}

Result<void> remove_json_entry(const fs::path& path, std::string_view section) {
    return edit_json_file(path, [&](Json& document) -> SkillResult<void> {
        if (auto ok = require_object(document, path); !ok) return ok;
        auto found = document.find(section);
        if (found != document.end() && found->is_object()) found->erase(std::string(kEntryName));
        return {};
    });
}

Result<void> write_codex_entry(const fs::path& path, const RelayEntry& relay) {
    return edit_codex_file(path, [&](const std::string& text, const toml::table& document) {
        return codex_write(text, document, relay);
    });
}

Result<void> remove_codex_entry(const fs::path& path) {
    return edit_codex_file(path, [&](const std::string& text, const toml::table& document) {
        return codex_remove(text, document, path);
    });
}

}  // namespace corvexa::mcp::integrations
