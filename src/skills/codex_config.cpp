#include "skills/codex_config.h"

#include <algorithm>

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/safe_io.h"

namespace corvexa::skills::codex_config {

namespace fs = std::filesystem;
using enum SkillErrorKind;

namespace {

// ---- reading through toml++ ----

// The skills.config array when it is an array of [[...]] tables; `shape_ok` false for any other
// shape of "skills" or "config".
const toml::array* config_array(const toml::table& root, bool& shape_ok, bool allow_inline_skills) {
    shape_ok = true;
    auto* skills_node = root.get("skills");
    if (!skills_node) return nullptr;
    auto* skills = skills_node->as_table();
    if (!skills || (skills->is_inline() && !allow_inline_skills)) {
        shape_ok = false;
        return nullptr;
    }
    auto* config_node = skills->get("config");
    if (!config_node) return nullptr;
    auto* config = config_node->as_array();
    if (!config || config->empty()) {
        shape_ok = false;
        return nullptr;
    }
    for (const auto& element : *config) {
        auto* table = element.as_table();
        if (!table || table->is_inline()) {
            shape_ok = false;
            return nullptr;
        }
    }
    return config;
}

std::vector<Entry> entries_of(const toml::array& config) {
    std::vector<Entry> entries;
    for (const auto& element : config) {
        const auto& table = *element.as_table();
        Entry entry;
        if (auto path = table["path"].value<std::string>()) entry.path = *path;
        if (auto* enabled = table.get("enabled"); enabled && enabled->is_boolean()) entry.enabled = enabled->as_boolean()->get();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- the line scanner of the editor ----

struct Line {
    enum class Kind { Blank, Comment, Header, KeyValue } kind = Kind::Blank;
    std::size_t start = 0;
    std::size_t end = 0;  // after the line feed
    std::vector<std::string> keys;  // header path or key path
    bool array_header = false;
    std::size_t value_start = 0;
    std::size_t value_end = 0;  // where the value ends, before blanks and a comment
    std::size_t value_line_end = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    std::vector<Line> lines() {
        std::vector<Line> out;
        while (m_at < m_text.size()) {
            Line line;
            line.start = m_at;
            skip_blanks();
            char c = peek();
            if (c == '\n' || c == '\r' || at_end()) {
                line.kind = Line::Kind::Blank;
            } else if (c == '#') {
                line.kind = Line::Kind::Comment;
            } else if (c == '[') {
                line.kind = Line::Kind::Header;
                ++m_at;
                if (peek() == '[') {
                    line.array_header = true;
                    ++m_at;
                }
                line.keys = key_path(']');
            } else {
                line.kind = Line::Kind::KeyValue;
                line.keys = key_path('=');
                if (peek() == '=') ++m_at;
                skip_blanks();
                line.value_start = m_at;
                line.value_end = scan_value();
            }
            // A value spread over several lines (an array, a multi-line string) makes one logical
            // line of all of them.
            to_line_end();
            line.end = m_at;
            line.value_line_end = m_at;
            out.push_back(line);
        }
        return out;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }
    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++m_at;
    }
    void to_line_end() {
        while (!at_end() && peek() != '\n') ++m_at;
        if (!at_end()) ++m_at;
    }

    std::vector<std::string> key_path(char stop) {
        std::vector<std::string> keys;
        for (;;) {
            skip_blanks();
            std::string key;
            char c = peek();
            if (c == '"' || c == '\'') {
                ++m_at;
                while (!at_end() && peek() != c && peek() != '\n') {
                    if (c == '"' && peek() == '\\' && m_at + 1 < m_text.size()) ++m_at;
                    key += m_text[m_at++];
                }
                if (peek() == c) ++m_at;
            } else {
                while (!at_end() && peek() != '.' && peek() != stop && peek() != ' ' && peek() != '\t' && peek() != '\n') {
                    key += m_text[m_at++];
                }
            }
            keys.push_back(std::move(key));
            skip_blanks();
            if (peek() == '.') {
                ++m_at;
                continue;
            }
            return keys;
        }
    }

    // Scans one value from m_at; returns where it ends (trailing blanks and a comment excluded).
    // A value may run over several lines (arrays, multi-line strings).
    std::size_t scan_value() {
        int depth = 0;
        std::size_t last = m_at;
        while (!at_end()) {
            char c = peek();
            if (c == '\n') {
                if (depth == 0) break;
                ++m_at;
                continue;
            }
            if (c == '#') {
                while (!at_end() && peek() != '\n') ++m_at;
                continue;
            }
            if (c == '"' || c == '\'') {
                bool multi = m_text.substr(m_at, 3) == std::string(3, c);
                m_at += multi ? 3 : 1;
                while (!at_end()) {
                    if (multi && m_text.substr(m_at, 3) == std::string(3, c)) {
                        m_at += 3;
                        while (peek() == c) ++m_at;
                        break;
                    }
                    char s = peek();
                    if (!multi && (s == c || s == '\n')) {
                        if (s == c) ++m_at;
                        break;
                    }
                    if (c == '"' && s == '\\') ++m_at;
                    ++m_at;
                }
                last = m_at;
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            ++m_at;
            if (c != ' ' && c != '\t' && c != '\r') last = m_at;
        }
        return last;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

bool is_entry_header(const Line& line) {
    return line.kind == Line::Kind::Header && line.array_header && line.keys == std::vector<std::string>{"skills", "config"};
}

bool extends_entry(const Line& line) {
    return line.kind == Line::Kind::Header && line.keys.size() > 2 && line.keys[0] == "skills" && line.keys[1] == "config";
}

struct EntrySpan {
    std::size_t start = 0;
    std::size_t end = 0;              // after its last line and the blank lines after it
    std::optional<std::size_t> enabled_line;  // index into lines
    std::size_t insert_at = 0;        // where a new key goes (after the entry's last own key)
};

std::vector<EntrySpan> entry_spans(const std::vector<Line>& lines) {
    std::vector<EntrySpan> spans;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_entry_header(lines[i])) continue;
        EntrySpan span;
        span.start = lines[i].start;
        span.insert_at = lines[i].end;
        std::size_t last_content = i;
        bool own_keys = true;
        std::size_t j = i + 1;
        for (; j < lines.size(); ++j) {
            const auto& line = lines[j];
            if (line.kind == Line::Kind::Header) {
                if (!extends_entry(line) || is_entry_header(line)) break;
                own_keys = false;
                last_content = j;
                continue;
            }
            if (line.kind == Line::Kind::KeyValue) {
                last_content = j;
                if (own_keys) {
                    span.insert_at = line.value_line_end;
                    if (line.keys == std::vector<std::string>{"enabled"}) span.enabled_line = j;
                }
            }
        }
        std::size_t end_index = last_content + 1;
        while (end_index < lines.size() && lines[end_index].kind == Line::Kind::Blank && end_index < j) ++end_index;
        span.end = end_index < lines.size() ? lines[end_index].start : lines.back().end;
        spans.push_back(span);
    }
    return spans;
}

struct Edit {
    std::size_t at;
    std::size_t erase;
    std::string insert;
};

// Removing an entry; the last one of the file also takes the blank lines before it, so that an
// entry appended and removed again leaves the file as it was.
Edit removal(const std::string& text, const EntrySpan& span) {
    std::size_t start = span.start;
    if (span.end >= text.size()) {
        while (start >= 2 && text[start - 1] == '\n' && text[start - 2] == '\n') --start;
    }
    return {start, span.end - start, ""};
}

std::string apply_edits(std::string text, std::vector<Edit> edits) {
    std::ranges::sort(edits, {}, &Edit::at);
    // Removals of neighbouring entries may overlap (blank lines taken by both); they become one.
    std::vector<Edit> merged;
    for (auto& edit : edits) {
        if (!merged.empty() && edit.at < merged.back().at + merged.back().erase && edit.insert.empty() &&
            merged.back().insert.empty()) {
            auto end = std::max(merged.back().at + merged.back().erase, edit.at + edit.erase);
            merged.back().erase = end - merged.back().at;
            continue;
        }
        merged.push_back(std::move(edit));
    }
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.replace(it->at, it->erase, it->insert);
    return text;
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

// Removes a [skills] header that is left with nothing in its table.
std::string drop_empty_skills_table(std::string text) {
    auto parsed = toml::parse(text);
    if (!parsed) return text;
    auto* skills = parsed.table().get("skills");
    if (!skills || !skills->is_table() || !skills->as_table()->empty()) return text;
    auto lines = Scanner(text).lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.kind != Line::Kind::Header || line.array_header || line.keys != std::vector<std::string>{"skills"}) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].kind == Line::Kind::Blank) ++end;
        std::size_t stop = end < lines.size() ? lines[end].start : text.size();
        text.erase(line.start, stop - line.start);
        return text;
    }
    return text;
}

fs::path expanded(const AgentHomes& homes, const std::string& text) { return expand_home(homes, text); }

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool same_path(const fs::path& a, const fs::path& b) {
    return safe_io::path_within(a, b) && safe_io::path_within(b, a);
}

using Change = std::function<SkillResult<std::string>(const std::string& text, const toml::table& document,
                                                     std::vector<std::string>& removed)>;

// Read, change, write, with one retry after a change by another program.
SkillResult<std::vector<std::string>> edit_file(const fs::path& config_path, const Change& change,
                                                const safe_io::BeforeReplace& before_replace) {
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> removed;
        auto stamp = safe_io::stat_stamp(config_path);
        std::optional<model::FileStamp> expected;
        if (stamp) expected = *stamp;
        auto content = safe_io::read_if_exists(config_path);
        if (!content) return std::unexpected(content.error());
        bool had_file = content->has_value();
        std::string text = had_file ? **content : std::string();
        if (!common::is_valid_utf8(text)) {
            return std::unexpected(SkillError::io(fmt::format("cannot read {}", config_path.string()),
                                                  "stream did not contain valid UTF-8"));
        }
        auto parsed = toml::parse(text);
        if (!parsed) return skill_fail(Invalid, "config-unparseable");
        auto changed = change(text, parsed.table(), removed);
        if (!changed) return std::unexpected(changed.error());
        std::string next = drop_empty_skills_table(std::move(*changed));
        if (!next.empty() && next.back() != '\n') next += '\n';
        if (!toml::parse(next)) return skill_fail(Invalid, "config-unparseable");
        if (had_file && next == text) return removed;
        if (!had_file && next.find_first_not_of(" \t\r\n") == std::string::npos) return removed;
        if (config_path.has_parent_path()) {
            std::error_code error;
            fs::create_directories(config_path.parent_path(), error);
            if (error) {
                return std::unexpected(
                    SkillError::io(fmt::format("cannot create {}", config_path.parent_path().string()), error.value()));
            }
        }
        if (auto backed = safe_io::backup_once(config_path); !backed) return std::unexpected(backed.error());
        auto wrote = safe_io::write_atomic(config_path, next, expected, before_replace);
        if (wrote) return removed;
        if (wrote.error().kind != ChangedOnDisk || attempt == 2) return std::unexpected(wrote.error());
    }
}

struct Located {
    std::vector<Line> lines;
    std::vector<EntrySpan> spans;
    std::vector<Entry> entries;
};

SkillResult<std::optional<Located>> locate(const std::string& text, const toml::table& document) {
    bool shape_ok = true;
    auto* config = config_array(document, shape_ok, false);
    if (!shape_ok) return skill_fail(Invalid, "config-unparseable");
    if (!config) return std::optional<Located>{};
    Located located;
    located.lines = Scanner(text).lines();
    located.spans = entry_spans(located.lines);
    located.entries = entries_of(*config);
    // The entries as toml++ reads them and the [[skills.config]] headers must pair up one to one.
    if (located.spans.size() != located.entries.size()) return skill_fail(Invalid, "config-unparseable");
    return std::optional<Located>{std::move(located)};
}

std::string appended_entry(const std::string& text, const fs::path& folder) {
    std::string out;
    if (!text.empty()) {
        if (text.back() != '\n') out += '\n';
        out += '\n';
    }
    out += fmt::format("[[skills.config]]\npath = {}\nenabled = false\n", toml_string(safe_io::path_text(folder)));
    return out;
}

}  // namespace

bool is_valid_toml(std::string_view text) { return static_cast<bool>(toml::parse(text)); }

std::optional<std::vector<Entry>> read_entries(std::string_view text) {
    auto parsed = toml::parse(text);
    if (!parsed) return std::nullopt;
    bool shape_ok = true;
    auto* config = config_array(parsed.table(), shape_ok, true);
    if (!config) return std::vector<Entry>{};
    return entries_of(*config);
}

EntryTarget entry_target(const fs::path& path) {
    std::string last = path.filename().string();
    std::string lower = last;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "skill.md") return {path.has_parent_path() ? path.parent_path() : path, path};
    return {path, path / "SKILL.md"};
}

SkillResult<void> set_enabled(const AgentHomes& homes, const fs::path& config_path, const fs::path& skill_folder,
                              bool enabled, const safe_io::BeforeReplace& before_replace) {
    fs::path folder_form = safe_io::canonical_or_self(skill_folder);
    fs::path file_form = safe_io::canonical_or_self(skill_folder / "SKILL.md");
    auto edited = edit_file(config_path, [&](const std::string& text, const toml::table& document,
                                             std::vector<std::string>&) -> SkillResult<std::string> {
        auto located = locate(text, document);
        if (!located) return std::unexpected(located.error());
        std::vector<Edit> edits;
        bool matched = false;
        if (*located) {
            const auto& [lines, spans, entries] = **located;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i].path) continue;
                fs::path named = expanded(homes, *entries[i].path);
                fs::path form = safe_io::canonical_or_self(named);
                // A "SKILL.md" written in another letter case does not resolve on a case-sensitive
                // file system; its folder still names the skill, as the reader takes it.
                fs::path folder_named = safe_io::canonical_or_self(entry_target(named).folder);
                bool names_file = entry_target(named).skill_file == named;
                if (!same_path(form, folder_form) && !same_path(form, file_form) &&
                    !(names_file && same_path(folder_named, folder_form))) {
                    continue;
                }
                const auto& span = spans[i];
                if (enabled || matched) {
                    edits.push_back(removal(text, span));
                    continue;
                }
                matched = true;
                if (span.enabled_line) {
                    const auto& line = lines[*span.enabled_line];
                    edits.push_back({line.value_start, line.value_end - line.value_start, "false"});
                } else {
                    std::string insert = "enabled = false\n";
                    if (span.insert_at == 0 || text[span.insert_at - 1] != '\n') insert = "\n" + insert;
                    edits.push_back({span.insert_at, 0, insert});
                }
            }
        }
        std::string next = apply_edits(text, std::move(edits));
        if (!enabled && !matched) next += appended_entry(next, skill_folder);
        return next;
    }, before_replace);
    if (!edited) return std::unexpected(edited.error());
    return {};
}

SkillResult<std::vector<std::string>> remove_entries(const AgentHomes& homes, const fs::path& config_path) {
    return edit_file(config_path, [&](const std::string& text, const toml::table& document,
                                      std::vector<std::string>& removed) -> SkillResult<std::string> {
        removed.clear();
        auto located = locate(text, document);
        if (!located) return std::unexpected(located.error());
        if (!*located) return text;
        const auto& [lines, spans, entries] = **located;
        std::vector<Edit> edits;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].path) continue;
            auto target = entry_target(expanded(homes, *entries[i].path));
            if (path_exists(target.folder) || path_exists(target.skill_file)) continue;
            edits.push_back(removal(text, spans[i]));
            removed.push_back(*entries[i].path);
        }
        return apply_edits(text, std::move(edits));
    }, {});
}

}  // namespace corvexa::skills::codex_config
