/*
 * Reads and edits the [[skills.config]] entries with which Codex switches single skills off.
 * Editing joins two views of one text: toml++ supplies the values, the line scan supplies the
 * offsets, and locate pairs them by index. set_enabled and remove_entries collect edits against
 * those offsets, and edit_file runs them inside toml_edit's read, change and write cycle. That
 * cycle can repeat the change after another program has written the file, so the callbacks must
 * work from the text they are handed and keep nothing from an earlier run.
 */
#include "skills/codex_config.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "skills/safe_io.h"
#include "skills/toml_edit.h"

namespace corvexa::skills::codex_config {

namespace fs = std::filesystem;
using enum SkillErrorKind;
using toml_edit::Edit;
using toml_edit::Line;
using toml_edit::apply_edits;
using toml_edit::toml_string;

namespace {

// ---- reading through toml++ ----

// The skills.config array when it is an array of [[...]] tables; `shape_ok` false for any other
// shape of "skills" or "config".
const toml::array* config_array(const toml::table& root, bool& shape_ok, bool allow_inline_skills) {
    // A null result has two meanings, told apart by shape_ok: true when "skills" or "config" is
    // absent, false when one is there in a shape that cannot be used.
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
    // An empty array has to come from "config = []", and TOML forbids adding [[skills.config]]
    // tables to an array written that way, so it is refused like a wrong type.
    if (!config || config->empty()) {
        shape_ok = false;
        return nullptr;
    }
    for (const auto& element : *config) {
        auto* table = element.as_table();
        // An inline table such as { path = "x" } has no header line of its own, so entry_spans
        // would have nothing to pair with it.
        if (!table || table->is_inline()) {
            shape_ok = false;
            return nullptr;
        }
    }
    return config;
}

// Gives one Entry for every table, even one without a usable path, because callers use the same
// index into the spans. It relies on config_array having checked that each element is a table.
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

bool is_entry_header(const Line& line) {
    return line.kind == Line::Kind::Header && line.array_header && line.keys == std::vector<std::string>{"skills", "config"};
}

// In TOML a longer header such as [skills.config.extra] belongs to the entry above it, so it has
// to go when that entry is removed.
bool extends_entry(const Line& line) {
    return line.kind == Line::Kind::Header && line.keys.size() > 2 && line.keys[0] == "skills" && line.keys[1] == "config";
}

// Two units are mixed here: start, end and insert_at are offsets into the text, while the two
// optional members are indexes into the scanned lines.
struct EntrySpan {
    std::size_t start = 0;
    std::size_t end = 0;              // after its last line and the blank lines after it
    std::optional<std::size_t> enabled_line;  // index into lines
    std::optional<std::size_t> path_line;     // index into lines
    std::size_t insert_at = 0;        // where a new key goes (after the entry's last own key)
};

std::vector<EntrySpan> entry_spans(const std::vector<Line>& lines) {
    std::vector<EntrySpan> spans;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_entry_header(lines[i])) continue;
        EntrySpan span;
        span.start = lines[i].start;
        span.insert_at = lines[i].end;
        // Moves only on headers and keys that belong to the entry. Lines of other kinds after the
        // last of them stay outside the span and survive a removal, except the blank lines added
        // below.
        std::size_t last_content = i;
        bool own_keys = true;
        std::size_t j = i + 1;
        for (; j < lines.size(); ++j) {
            const auto& line = lines[j];
            if (line.kind == Line::Kind::Header) {
                if (!extends_entry(line) || is_entry_header(line)) break;
                // From here on keys belong to the sub-table: an "enabled" there is not the entry's
                // switch, and a key inserted after it would land in the wrong table.
                own_keys = false;
                last_content = j;
                continue;
            }
            if (line.kind == Line::Kind::KeyValue) {
                last_content = j;
                if (own_keys) {
                    span.insert_at = line.value_line_end;
                    if (line.keys == std::vector<std::string>{"enabled"}) span.enabled_line = j;
                    if (line.keys == std::vector<std::string>{"path"}) span.path_line = j;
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

Edit removal(const std::string& text, const EntrySpan& span) { return toml_edit::block_removal(text, span.start, span.end); }

// Removes a [skills] header that is left with nothing in its table.
std::string drop_empty_skills_table(std::string text) {
    auto parsed = toml::parse(text);
    if (!parsed) return text;
    auto* skills = parsed.table().get("skills");
    // The parsed table decides, not the lines: a [skills] that holds keys, or has a [skills.other]
    // below it, is not empty and keeps its header.
    if (!skills || !skills->is_table() || !skills->as_table()->empty()) return text;
    auto lines = toml_edit::scan_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // An empty table written another way, such as "skills = {}", matches no header here and
        // stays in the text.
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

// A path's components as Codex compares them: "/" and "\\" both separate, empty and "." components do
// not count, and every other component, ".." included, is compared byte for byte. Nothing is resolved by
// text: "a/MISSING/../b" is not "a/b" (only the file system could say where it leads).
std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> out;
    // A leading separator counts as a component, which keeps "/a/b" apart from "a/b". "/a//./b/"
    // gives "/", "a" and "b", the same list as "/a/b".
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) out.emplace_back("/");
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = text.size();
        auto piece = text.substr(at, end - at);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        at = end + 1;
    }
    return out;
}

// Only spelling is compared, so set_enabled canonicalises both sides first; a link and its target
// would differ otherwise.
bool same_path(const fs::path& a, const fs::path& b) { return path_components(a.native()) == path_components(b.native()); }

using Change = std::function<SkillResult<std::string>(const std::string& text, const toml::table& document,
                                                     std::vector<std::string>& removed)>;

// Read, change, write, with one retry after a change by another program.
SkillResult<std::vector<std::string>> edit_file(const fs::path& config_path, const Change& change,
                                                const safe_io::BeforeReplace& before_replace) {
    std::vector<std::string> removed;
    toml_edit::EditCycle cycle{
        .editor = model::FileEditor::CodexSkillSwitches,
        .change = [&](const std::string& text, const toml::table& document) {
            // When the cycle runs the change again, paths noted by the first run must not be
            // reported a second time.
            removed.clear();
            return change(text, document, removed);
        },
        .unparseable = [](std::string_view) { return SkillError{Invalid, "config-unparseable"}; },
        .tidy = drop_empty_skills_table,
        .before_replace = before_replace,
    };
    auto edited = toml_edit::edit_file(config_path, cycle);
    if (!edited) return std::unexpected(edited.error());
    return removed;
}

struct Located {
    std::vector<Line> lines;
    std::vector<EntrySpan> spans;
    std::vector<Entry> entries;
};

// There are three results: an error for a shape that cannot be edited, an empty optional when
// there are no entries, and otherwise the paired views. Callers have to test both levels before
// using the value.
SkillResult<std::optional<Located>> locate(const std::string& text, const toml::table& document) {
    bool shape_ok = true;
    auto* config = config_array(document, shape_ok, false);
    if (!shape_ok) return skill_fail(Invalid, "config-unparseable");
    if (!config) return std::optional<Located>{};
    Located located;
    located.lines = toml_edit::scan_lines(text);
    located.spans = entry_spans(located.lines);
    located.entries = entries_of(*config);
    // The entries as toml++ reads them and the [[skills.config]] headers must pair up one to one.
    if (located.spans.size() != located.entries.size()) return skill_fail(Invalid, "config-unparseable");
    return std::optional<Located>{std::move(located)};
}

// Codex matches its entries against each skill's SKILL.md file (both canonicalised), so an entry
// naming the folder would never switch anything off: entries are written in the file form.
std::string skill_file_text(const fs::path& folder) { return toml_string(safe_io::path_text(folder / "SKILL.md")); }

std::string appended_entry(const std::string& text, const fs::path& folder) {
    std::string out;
    if (!text.empty()) {
        // Ends an unfinished last line, then leaves a blank one: text without a final line feed
        // gets two before the header, text with one gets one more, and empty text gets none.
        if (text.back() != '\n') out += '\n';
        out += '\n';
    }
    out += fmt::format("[[skills.config]]\npath = {}\nenabled = false\n", skill_file_text(folder));
    return out;
}

}  // namespace

// A NUL byte is never handed to the TOML reader (it stops on an assertion): no TOML holds one.
bool is_valid_toml(std::string_view text) {
    return text.find('\0') == std::string_view::npos && static_cast<bool>(toml::parse(text));
}

// None means the text is not TOML. A "skills" of unusable shape gives an empty list, where locate
// returns an error, so such a file can be read but not edited.
std::optional<std::vector<Entry>> read_entries(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto parsed = toml::parse(text);
    if (!parsed) return std::nullopt;
    bool shape_ok = true;
    auto* config = config_array(parsed.table(), shape_ok, true);
    if (!config) return std::vector<Entry>{};
    return entries_of(*config);
}

// Accepts an entry in folder or file form. "/s/pdf" gives that folder and "/s/pdf/SKILL.md";
// "/s/pdf/skill.md" gives the folder "/s/pdf" and keeps the file name as written, since only the
// comparison uses lower case.
EntryTarget entry_target(const fs::path& path) {
    std::string last = path.filename().string();
    std::string lower = last;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "skill.md") return {path.has_parent_path() ? path.parent_path() : path, path};
    return {path, path / "SKILL.md"};
}

// Enabling removes every matching entry and writes no "enabled = true". Disabling leaves exactly
// one: the first match is set to false, later matches are removed, and without a match a new entry
// is appended. With two entries for one skill, disabling rewrites the first and deletes the
// second, while enabling deletes both.
SkillResult<void> set_enabled(const AgentHomes& homes, const fs::path& config_path, const fs::path& skill_folder,
                              bool enabled, const safe_io::BeforeReplace& before_replace) {
    // Both forms are kept because an entry may name the folder or the file, and a SKILL.md that is
    // itself a link resolves to a place outside the folder's own path.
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
                // An entry written in the folder form, which Codex never matches, takes the file form.
                if (!names_file && span.path_line) {
                    const auto& line = lines[*span.path_line];
                    // Only the value is replaced, so the key and whatever else stands on the line
                    // remain.
                    edits.push_back({line.value_start, line.value_end - line.value_start, skill_file_text(skill_folder)});
                }
                if (span.enabled_line) {
                    const auto& line = lines[*span.enabled_line];
                    edits.push_back({line.value_start, line.value_end - line.value_start, "false"});
                } else {
                    std::string insert = "enabled = false\n";
                    // After a last line without a line feed, the new key would otherwise join that
                    // line.
                    if (span.insert_at == 0 || text[span.insert_at - 1] != '\n') insert = "\n" + insert;
                    edits.push_back({span.insert_at, 0, insert});
                }
            }
        }
        // All edits hold offsets into the original text, so they are applied together; applied one
        // by one in the loop, the first would shift the rest.
        std::string next = apply_edits(text, std::move(edits));
        if (!enabled && !matched) next += appended_entry(next, skill_folder);
        return next;
    }, before_replace);
    if (!edited) return std::unexpected(edited.error());
    return {};
}

// Drops entries whose skill is gone and returns their paths as the file spells them, before the
// home folder is expanded. An entry stays while its folder or its SKILL.md exists, so a folder
// that has lost only its SKILL.md keeps its entry.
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
