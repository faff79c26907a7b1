// Session tokens and the identity of MCP callers.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sessions/session_tokens.h"

namespace {

using corvexa::sessions::Caller;
using corvexa::sessions::SessionTokens;

// A good token is 64 lowercase hex digits. Index 44 is 12 + 32, so the '4' checks look at the same
// place in both 32-digit halves, which is where a version 4 UUID written without dashes has its
// version digit.
TEST(SessionTokens, OneValidTokenPerSession) {
    SessionTokens tokens;
    std::string first = tokens.issue("s1");
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(first[12], '4');
    EXPECT_EQ(first[44], '4');

    // Issuing again for the same session replaces its token: the old one stops resolving at once.
    std::string second = tokens.issue("s1");
    EXPECT_NE(first, second);
    EXPECT_EQ(tokens.lookup(first), std::nullopt);
    EXPECT_EQ(tokens.lookup(second), "s1");

    std::string other = tokens.issue("s2");
    EXPECT_EQ(tokens.lookup(second), "s1");
    EXPECT_EQ(tokens.lookup(other), "s2");

    // Revoking an id that has no token changes nothing. Lookup compares the token exactly and
    // trims nothing, unlike the client key further down.
    tokens.revoke("nobody");
    EXPECT_EQ(tokens.lookup(second), "s1");
    EXPECT_EQ(tokens.lookup(" " + second), std::nullopt);
    EXPECT_EQ(tokens.lookup(second + " "), std::nullopt);
    EXPECT_EQ(tokens.lookup(""), std::nullopt);

    tokens.revoke("s1");
    EXPECT_EQ(tokens.lookup(second), std::nullopt);
    EXPECT_EQ(tokens.lookup(other), "s2");
}

TEST(Caller, ResolvesKnownSessionsAndEverythingElseAsOutside) {
    SessionTokens tokens;
    std::string parent = tokens.issue("parent-session");
    std::string child = tokens.issue("0f6c2a9e-child");
    // This token stays valid in the token store, but its session is missing from the map below.
    // The token lookup therefore succeeds and the session lookup fails, which must also end as an
    // outside caller.
    std::string stale = tokens.issue("removed");
    std::map<std::string, std::pair<std::string, bool>> sessions{
        {"parent-session", {"p1", false}},
        {"0f6c2a9e-child", {"p1", true}},
    };
    int token_lookups = 0;
    Caller::TokenLookup token_lookup = [&](const std::string& token) {
        ++token_lookups;
        return tokens.lookup(token);
    };
    Caller::SessionLookup session_lookup = [&](const std::string& id) -> std::optional<std::pair<std::string, bool>> {
        auto found = sessions.find(id);
        if (found == sessions.end()) return std::nullopt;
        return found->second;
    };
    auto resolve = [&](std::optional<std::string> token, std::optional<uint32_t> pid, std::optional<std::string> key) {
        return Caller::resolve(token, pid, key, token_lookup, session_lookup);
    };

    // A resolved session drops the pid: the 7 passed here is not part of the result. It survives
    // only when the caller ends up External, as with the stale token.
    EXPECT_EQ(resolve(parent, 7, std::nullopt), (Caller{Caller::Session{"parent-session", "p1", false}}));
    EXPECT_EQ(resolve(child, std::nullopt, std::nullopt), (Caller{Caller::Session{"0f6c2a9e-child", "p1", true}}));
    EXPECT_EQ(resolve(stale, 7, std::nullopt), (Caller{Caller::External{7, std::nullopt}}));
    EXPECT_EQ(resolve("never-issued", std::nullopt, std::nullopt), (Caller{Caller::External{}}));

    // The calls above already counted lookups, so the counter restarts here.
    token_lookups = 0;
    EXPECT_EQ(resolve("", 9, std::nullopt), (Caller{Caller::External{9, std::nullopt}}));
    EXPECT_EQ(resolve(std::nullopt, 9, std::nullopt), (Caller{Caller::External{9, std::nullopt}}));
    EXPECT_EQ(token_lookups, 0) << "an empty or absent token is never looked up";

    struct KeyCase {
        std::optional<std::string> sent;
        std::optional<std::string> kept;
    };
    // The limit applies after trimming: 15 characters are dropped and 16 are kept, while 20 spaces
    // shrink to nothing and are dropped too. Trimming also covers the no-break space U+00A0 and
    // the em space U+2003, not just ASCII blanks. A dropped key leaves an External caller without
    // a key, not an error.
    const std::vector<KeyCase> keys = {
        {std::nullopt, std::nullopt},
        {std::string(15, 'k'), std::nullopt},
        {std::string(20, ' '), std::nullopt},
        {"  " + std::string(16, 'k') + " \t", std::string(16, 'k')},
        {"\u00a0" + std::string(16, 'k') + "\u2003", std::string(16, 'k')},
        {std::string(40, 'k'), std::string(40, 'k')},
    };
    for (const auto& key : keys) {
        EXPECT_EQ(resolve(std::nullopt, std::nullopt, key.sent), (Caller{Caller::External{std::nullopt, key.kept}}))
            << key.sent.value_or("<none>");
    }
}

TEST(Caller, Labels) {
    struct Case {
        Caller caller;
        std::string label;
    };
    // The client key does not show up in a label, and an unknown pid drops the whole parenthesis.
    // Session ids are cut to their first 8 characters here, and the 5-character id is shown whole.
    const std::vector<Case> cases = {
        {Caller{Caller::External{4242, "a-client-key-that-is-long"}}, "External agent (pid 4242)"},
        {Caller{Caller::External{std::nullopt, "a-client-key-that-is-long"}}, "External agent"},
        {Caller{Caller::Session{"0f6c2a9e-1111-4222-8333-444455556666", "p", false}}, "session 0f6c2a9e"},
        {Caller{Caller::Session{"0f6c2a9e-1111-4222-8333-444455556666", "p", true}}, "sub-agent 0f6c2a9e"},
        {Caller{Caller::Session{"abcde", "p", true}}, "sub-agent abcde"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.caller.label(), c.label);
}

}  // namespace
