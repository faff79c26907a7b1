// The lint: grouping, the findings of one install in table order with their exact messages, and the
// skill-name rules.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/frontmatter.h"
#include "skills/lint.h"
#include "skills/ops.h"

namespace corvexa::skills::lint {
namespace {

using model::Json;

// Pins the lint's findings, grouping and skill-name rules, and the exact text the SKILL.md and
// openai.yaml templates produce. Installs are built in memory by install_of, and a test then edits
// the few fields it cares about. The table test hands an install straight to diagnose_install with
// drift and duplicate as plain flags, while the group tests go through lint_all, which works those
// out from the installs and their roots. Findings are flattened to short strings by codes, so one
// comparison covers level, code, fix and order.
SkillInstall install_of(std::string root, std::string dir, Json frontmatter = Json::object()) {
    SkillInstall install;
    install.root_id = root;
    // The agent is the part of the root id before the first colon: 'claude:plugin:x' gives
    // 'claude' and 'codex:agents' gives 'codex'. A root id without a colon, such as 'plugin', is
    // taken whole because find returns npos.
    install.agent_id = root.substr(0, root.find(':'));
    install.id = root + "/" + dir;
    install.dir_name = dir;
    install.frontmatter = std::move(frontmatter);
    // With one hash shared by default, copies of a skill look identical; a test that wants drift
    // from lint_all must change tree_hash on one of them.
    install.tree_hash = "h";
    return install;
}

std::vector<std::string> codes(const std::vector<SkillDiagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(d.level + " " + d.code + (d.fix ? " fix:" + *d.fix : ""));
    return out;
}

TEST(SkillLint, FindingsOfOneInstall) {
    struct Case {
        const char* name;
        SkillInstall install;
        bool writable;
        bool drift;
        bool duplicate;
        std::vector<std::string> codes;
        std::vector<std::string> messages;  // checked when not empty
    };
    // Takes the install by value, edits that copy and returns it, so a row can set fields
    // install_of has no parameter for while the table stays one constant initializer.
    auto with = [](SkillInstall install, auto edit) {
        edit(install);
        return install;
    };
    const std::string long_text(1025, 'x');
    // The three flags after the install are writable, drift and duplicate. Rows sit on both sides
    // of a limit: a 1000-character description with a when_to_use of 537 makes 1537 and warns,
    // with 536 it makes 1536 and does not. A missing SKILL.md hides the other findings, since
    // 'Bad_Name' with no description yields one error. Unknown keys follow byte order, which puts
    // 'Args' before 'alpha', and a typo on a read-only root drops from warning to info.
    const std::vector<Case> cases{
        {"no SKILL.md", with(install_of("claude:user", "Bad_Name"), [](auto& i) { i.skill_md_missing = true; }), true, false, false,
         {"error missing-skill-md"}, {"This directory has no SKILL.md, so no agent will load it"}},
        {"nested SKILL.md",
         with(install_of("claude:user", "pdf", {{"name", "pdf"}, {"description", "d"}}), [](auto& i) { i.nested_child = "x"; }), true,
         false, false, {"error nested-skill fix:hoist-nested"},
         {"SKILL.md sits one level too deep, in 'x/' \u2014 agents will not see it"}},
        {"name mismatch and invalid", install_of("claude:user", "my-skill", {{"name", "My-Skill"}, {"description", "d"}}), true, false,
         false, {"warning name-mismatch fix:set-name-to-dir", "warning name-invalid"},
         {"Frontmatter name 'My-Skill' does not match the directory 'my-skill'", "'My-Skill': name must match [a-z0-9-]; found 'M'"}},
        {"empty name", install_of("claude:user", "pdf", {{"name", ""}, {"description", "d"}}), true, false, false,
         {"warning name-mismatch fix:set-name-to-dir", "warning name-invalid"}, {}},
        {"parse failure", with(install_of("claude:user", "pdf"), [](auto& i) { i.frontmatter_error = "bad"; }), true, false, false,
         {"error frontmatter-parse", "warning description-missing"},
         {"Frontmatter could not be parsed: bad", "No description \u2014 agents rely on it to decide when to use the skill"}},
        {"description too long", install_of("claude:user", "pdf", {{"description", long_text}}), true, false, false,
         {"warning description-long"}, {"Description is 1025 characters; the spec limit is 1024"}},
        {"description at the limit", install_of("claude:user", "pdf", {{"description", std::string(1024, 'x')}}), true, false, false,
         {}, {}},
        {"description plus when_to_use",
         install_of("claude:user", "pdf",
                    {{"description", std::string(1000, 'x')}, {"claude", {{"when_to_use", std::string(537, 'w')}}}}),
         true, false, false, {"warning description-long", "info non-portable"},
         {"Description plus when_to_use is 1537 characters; Claude truncates its listing at 1536",
          "Uses Claude-only frontmatter keys: when_to_use"}},
        {"exactly 1536 together",
         install_of("claude:user", "pdf",
                    {{"description", std::string(1000, 'x')}, {"claude", {{"when_to_use", std::string(536, 'w')}}}}),
         true, false, false, {"info non-portable"}, {}},
        {"non-ASCII counts characters", install_of("claude:user", "pdf", {{"description", [] {
                                                        std::string s;
                                                        for (int i = 0; i < 400; ++i) s += "\u00e9";
                                                        return s;
                                                    }()}}),
         true, false, false, {}, {}},
        {"blank description", install_of("claude:user", "pdf", {{"description", "   "}}), true, false, false,
         {"warning description-missing"}, {}},
        {"typos and unknown keys in key order",
         install_of("claude:user", "pdf", {{"description", "d"}, {"unknown", {{"alpha", 1}, {"args", 1}, {"zeta", 1}, {"Args", 1}}}}),
         true, false, false,
         {"info unknown-key", "info unknown-key", "warning key-typo fix:rename-key", "info unknown-key"},
         {"'Args' is not read by any agent", "'alpha' is not read by any agent",
          "'args' is not read by any agent; the real key is 'arguments'", "'zeta' is not read by any agent"}},
        {"typo on a read-only root", install_of("claude:plugin:x", "pdf", {{"description", "d"}, {"unknown", {{"when-to-use", 1}}}}),
         false, false, false, {"info key-typo fix:rename-key"}, {}},
        {"Claude-only keys listed in order", install_of("claude:user", "pdf", {{"description", "d"}, {"claude", {{"when_to_use", 1}, {"model", "m"}}}}),
         true, false, false, {"info non-portable"}, {"Uses Claude-only frontmatter keys: model, when_to_use"}},
        {"long body", with(install_of("claude:user", "pdf", {{"description", "d"}}), [](auto& i) { i.body_line_count = 501; }), true,
         false, false, {"info body-long"}, {"Body is 501 lines; long skills eat context on every invocation"}},
        {"body of 500 lines", with(install_of("claude:user", "pdf", {{"description", "d"}}), [](auto& i) { i.body_line_count = 500; }),
         true, false, false, {}, {}},
        {"drift and Codex twice", install_of("codex:user", "pdf", {{"description", "d"}}), true, true, true,
         {"warning drift fix:sync-from", "warning duplicate-codex"},
         {"Copies of this skill differ between agents",
          "Present in both ~/.codex/skills and ~/.agents/skills \u2014 Codex lists it twice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are passed in rather than derived, so a single install can show drift or a
        // Codex duplicate without a second copy existing.
        auto found = diagnose_install(c.install, c.writable, c.drift, c.duplicate);
        EXPECT_EQ(codes(found), c.codes);
        if (!c.messages.empty()) {
            std::vector<std::string> messages;
            for (const auto& d : found) messages.push_back(d.message);
            EXPECT_EQ(messages, c.messages);
        }
    }
}

// Six installs over four roots fold into three groups keyed 'namespace:directory'. The installs
// disagree on name, description and hash, so the asserts show which copy supplies a group field.
TEST(SkillLint, GroupsAndTheirFields) {
    std::vector<SkillRoot> roots(4);
    for (auto [i, id] : {std::pair{0, "claude:user"}, {1, "codex:user"}, {2, "codex:agents"}, {3, "plugin"}}) {
        roots[i].id = id;
        roots[i].writable = i < 3;
    }
    // The namespace becomes the front of the group key, so 'a-skill' here is keyed 'docs:a-skill'
    // and stays apart from the ':a-skill' of roots with an empty namespace.
    roots[3].ns = "docs";
    // The blank description must not win: the group takes the next usable one, ' Second ', and
    // trims it to 'Second'. The name, by contrast, keeps its spaces as the display name.
    auto a_claude = install_of("claude:user", "a-skill", {{"name", " Shown "}, {"description", "  "}});
    auto a_codex = install_of("codex:user", "a-skill", {{"description", " Second "}});
    a_codex.tree_hash = "other";
    // A second Codex root holding the same directory causes the duplicate-codex warning, yet
    // 'codex' is listed once among the agents. Its Claude-only key 'model' is what makes the group
    // non-portable.
    auto a_agents = install_of("codex:agents", "a-skill", {{"description", "d"}, {"claude", {{"model", "m"}}}});
    auto b = install_of("claude:user", "b-skill", {{"description", "d"}});
    // The sidecar is optional and must be created before its fields are set. Its display name
    // fills in for the missing frontmatter name, while its short description loses to the
    // frontmatter's 'd'.
    b.codex_sidecar.emplace();
    b.codex_sidecar->display_name = "Sidecar";
    b.codex_sidecar->short_description = "Short";
    auto docs = install_of("plugin", "a-skill", {{"description", "d"}});
    // The two installs in the docs namespace now have hashes 'x' and 'h', a difference that would
    // be drift in a group without a namespace.
    docs.tree_hash = "x";
    auto docs2 = install_of("plugin", "a-skill", {{"description", "d"}});
    auto groups = lint_all({docs, b, a_claude, a_codex, a_agents, docs2}, roots);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].key, ":a-skill");
    EXPECT_EQ(groups[1].key, ":b-skill");
    EXPECT_EQ(groups[2].key, "docs:a-skill");
    EXPECT_EQ(groups[0].display_name, " Shown ");
    EXPECT_EQ(groups[0].description, "Second");
    EXPECT_EQ(groups[0].agents, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_TRUE(groups[0].has_drift);
    EXPECT_FALSE(groups[0].portable);
    EXPECT_EQ(groups[0].worst_diagnostic, "warning");
    EXPECT_EQ(codes(groups[0].installs[1].diagnostics), (std::vector<std::string>{"warning drift fix:sync-from", "warning duplicate-codex"}));
    EXPECT_EQ(groups[1].display_name, "Sidecar");
    EXPECT_EQ(groups[1].description, "d");
    EXPECT_FALSE(groups[1].worst_diagnostic);
    EXPECT_FALSE(groups[2].has_drift) << "namespaced groups never drift";
    EXPECT_TRUE(groups[2].portable);
}

// A SKILL.md of 50,000 plain keys and a description of a million letters: the install keeps every
// key and the whole description (the editor starts from them), while its findings name the first
// hundred unknown keys and count the rest. The group's description is the whole first one, trimmed.
TEST(SkillLint, OneSkillsShareOfTheListingIsBounded) {
    constexpr std::size_t kKeys = 50'000;
    std::string text = "---\nname: many-keys\ndescription: " + std::string(1'000'000, 'd') + "\n";
    // Zero padding to five digits makes byte order equal numeric order, so 'k00099' is the
    // hundredth of these keys and can be found at a fixed index.
    for (std::size_t i = 0; i < kKeys; ++i) text += fmt::format("k{:05}: {}\n", i, i);
    text += "args: x\n---\nbody\n";
    auto parsed = frontmatter::parse(text);
    // gtest evaluates the streamed message only when the check fails, so the optional is
    // dereferenced only when it holds an error.
    ASSERT_FALSE(parsed.error) << *parsed.error;
    auto install = install_of("claude:user", "many-keys", frontmatter::to_json(parsed.frontmatter));
    std::vector<SkillRoot> roots(1);
    roots[0].id = "claude:user";
    roots[0].writable = true;
    auto groups = lint_all({install}, roots);
    ASSERT_EQ(groups.size(), 1u);
    const auto& listed = groups[0].installs[0];

    const auto& unknown = listed.frontmatter["unknown"];
    ASSERT_EQ(unknown.size(), kKeys + 1);
    EXPECT_EQ(unknown.begin().key(), "args") << "the unknown keys are in byte order";
    EXPECT_EQ((++unknown.begin()).key(), "k00000");
    EXPECT_EQ(unknown["k49999"], 49999);
    EXPECT_EQ(listed.frontmatter["description"].get<std::string>().size(), 1'000'000u);

    std::vector<std::string> found;
    for (const auto& d : listed.diagnostics) found.push_back(d.code);
    // The typo does not use up one of the hundred named keys. Index 0 is description-long, 1 the
    // typo, 2 to 101 are k00000 to k00099, and 102 is the count: 50,000 less 100 leaves 49,900.
    ASSERT_EQ(found.size(), 1u + 1u + 100u + 1u) << "description-long, the typo, 100 named keys and one count";
    EXPECT_EQ(found[0], "description-long");
    EXPECT_EQ(listed.diagnostics[1].message, "'args' is not read by any agent; the real key is 'arguments'");
    EXPECT_EQ(listed.diagnostics[2].message, "'k00000' is not read by any agent");
    EXPECT_EQ(listed.diagnostics[101].message, "'k00099' is not read by any agent");
    EXPECT_EQ(listed.diagnostics[102].code, "unknown-key");
    EXPECT_EQ(listed.diagnostics[102].message, "49900 more keys are not read by any agent");

    EXPECT_EQ(groups[0].description, std::string(1'000'000, 'd'));

    // A hundred keys are named one by one, with no count after them.
    std::string small = "---\nname: few\ndescription: d\n";
    for (int i = 0; i < 100; ++i) small += fmt::format("k{:03}: {}\n", i, i);
    auto few = install_of("claude:user", "few", frontmatter::to_json(frontmatter::parse(small + "---\n").frontmatter));
    // Copied by value, because the vector returned by lint_all is a temporary that ends with this
    // statement.
    auto few_findings = lint_all({few}, roots)[0].installs[0].diagnostics;
    EXPECT_EQ(few_findings.size(), 100u);
    EXPECT_EQ(few_findings.back().message, "'k099' is not read by any agent");
    EXPECT_EQ(lint_all({few}, roots)[0].description, "d");
}

TEST(SkillLint, NameRules) {
    struct Case {
        std::string name;
        std::optional<std::string> reason;
    };
    // Several names break more than one rule, which fixes the order of the checks: '--x' is
    // reported for its leading hyphen and not the double one, 'a<b' for the bracket and not the
    // character set, and 'anthropic-claude' for 'anthropic'. 64 characters pass and 65 fail. For
    // the accented name the message quotes the whole two-byte character, not its first byte.
    const std::vector<Case> cases{
        {std::string(64, 'a'), std::nullopt},
        {std::string(65, 'a'), "name is longer than 64 characters"},
        {"", "name is empty"},
        {"a<b", "name must not contain '<' or '>'"},
        {"a_b", "name must match [a-z0-9-]; found '_'"},
        {"caf\u00e9", "name must match [a-z0-9-]; found '\u00e9'"},
        {"-ab", "name must not start or end with a hyphen"},
        {"--x", "name must not start or end with a hyphen"},
        {"a--b", "name must not contain a double hyphen"},
        {"claude-tools", "name must not contain 'claude'"},
        {"anthropic-claude", "name must not contain 'anthropic'"},
        {"pdf-tools-2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_name(c.name), c.reason) << c.name;
}

TEST(SkillTemplates, TextsReadBackAsWritten) {
    using ops::SkillTemplate;
    // Unquoted, 123 would be read by YAML as a number and an empty value as null, so both are
    // written in single quotes. The heading is Markdown and keeps the bare text.
    EXPECT_EQ(ops::skill_md_from_template(SkillTemplate::Portable, "123", ""),
              "---\nname: '123'\ndescription: ''\nlicense: MIT\n---\n# 123\n\nDescribe what this skill does and when to use it.\n");
    // 'true' needs quotes to stay a string. The two-line description uses a literal block whose
    // '|-' drops the final line break, so it reads back without an added newline; inside the block
    // the apostrophe needs no doubling.
    EXPECT_EQ(ops::skill_md_from_template(SkillTemplate::Portable, "true", "it's\ntwo lines"),
              "---\nname: 'true'\ndescription: |-\n  it's\n  two lines\nlicense: MIT\n---\n# true\n\n"
              "Describe what this skill does and when to use it.\n");
    EXPECT_EQ(ops::openai_yaml_from_template("pdf-tools", "a: b"),
              "interface:\n  display_name: pdf-tools\n  short_description: 'a: b'\npolicy:\n  allow_implicit_invocation: true\n");
}

// Writes a description into the template, parses the result and expects the same bytes back. The
// samples mix control characters with text that calls for quoting by itself, such as ': ', and
// with line breaks and tabs.
TEST(SkillTemplates, ControlCharactersRoundTripThroughSkillMd) {
    using ops::SkillTemplate;
    // The C1 controls U+0080..U+009F (NEL, U+0085, is a YAML line break elsewhere) only survive
    // double-quoted with \x escapes.
    for (std::string description : {"next\u0085line", "a: b\u0085", "\u0080 start", "end \u009f", "two\nlines\u0085",
                                    "plain \u0090 middle", "tab\tand\u0085"}) {
        SCOPED_TRACE(description);
        auto text = ops::skill_md_from_template(SkillTemplate::Portable, "pdf", description);
        auto parsed = frontmatter::parse(text);
        EXPECT_FALSE(parsed.error) << *parsed.error << "\n" << text;
        EXPECT_EQ(parsed.frontmatter.description, description) << text;
    }
}

}  // namespace
}  // namespace corvexa::skills::lint
