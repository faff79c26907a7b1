#include "network/url.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_files.h"

namespace corvexa::network {
namespace {

// Absolute addresses, parsed without a base.
const std::vector<std::string> kAbsolute = {
    // special schemes, case, default ports, paths
    "http://example.com", "HTTP://EXAMPLE.COM/A/B", "https://example.com:443/", "https://example.com:444/",
    "http://example.com:80/x", "http://example.com:0080/", "http://example.com:/", "http://example.com:65535/",
    "http://example.com:65536/", "http://example.com:8a/", "http://example.com:-1/", "ws://h:80/", "wss://h:443/chat",
    "ftp://h:21/f", "ftp://h:22/f", "http://example.com/a/./b/../c", "http://example.com/a/%2e/b/%2E%2e/c",
    "http://example.com/..", "http://example.com/a/b/..", "http://example.com/a/b/.", "http://example.com/a//b",
    "http://example.com\\a\\b", "http:\\\\example.com\\x", "http:example.com/p", "http:/example.com/p",
    "http:///example.com/p", "https://////example.com", "  http://example.com/trim  ", "http://exa\tmp\nle.com/t\ra b",
    "http://example.com/a b\"<>`{}", "http://example.com/q?a b\"#<>'", "ws://example.com/q?'", "foo://h/q?'",
    "http://example.com/#frag ment\"<>`", "http://example.com/?", "http://example.com/#", "http://example.com/?#",
    "http://example.com/caf\xC3\xA9?caf\xC3\xA9#caf\xC3\xA9", "http://example.com/%zz%41", "http://example.com/~!$&'()*+,;=:@",
    "http://example.com/^|", "http://example.com/?^|`{}",
    // userinfo
    "http://user:pass@example.com/", "http://user@example.com/", "http://:pass@example.com/", "http://user:@example.com/",
    "http://@example.com/", "http://a@b@example.com/", "http://us er:p@ss@example.com/", "http://a:b:c@example.com/",
    "http://caf\xC3\xA9:\xC3\xA9@example.com/", "http://user@/", "http://user:pass@", "http://u;=[]^|@h/",
    // hosts: empty, forbidden characters, percent-encoded
    "http://", "http:///", "http://?x", "http://#x", "http://:80/", "http://exa mple.com/", "http://exa<mple.com/",
    "http://exa^mple.com/", "http://exa|mple.com/", "http://ex%61mple.com/", "http://ex%2fample.com/", "http://%25/",
    "http://ex%ample.com/", "http://a_b.com/", "http://a$b.com/", "http://-a-.com/", "http://example.com./",
    "http://example..com/", "http://.example.com/", "http://ex%00ample.com/", "http://a*b.com/", "http://a~b.com/",
    // IDNA
    "http://m\xC3\xBCnchen.de/", "http://M\xC3\x9CNCHEN.DE/", "http://xn--mnchen-3ya.de/", "http://XN--MNCHEN-3YA.de/",
    "http://fa\xC3\x9F.de/", "http://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com/",
    "http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", "http://\xC3\xA9xample.com:8080/x",
    "http://m%C3%BCnchen.de/", "http://a\xE3\x80\x82" "b.com/", "http://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/",
    "http://caf\xC3\xA9.example/", "http://xn--caf-dma.example/", "http://\xF0\x9F\x92\xA9.la/",
    // IPv4 forms
    "http://192.168.0.1/", "http://192.168.0.1./", "http://0x7f.0.0.1/", "http://0177.0.0.1/", "http://2130706433/",
    "http://0x7f000001/", "http://127.1/", "http://127.0.1/", "http://1.2.3.4.5/", "http://256.0.0.1/",
    "http://1.2.3.256/", "http://1.2.65536/", "http://1.16777216/", "http://4294967295/", "http://4294967296/",
    "http://0x/", "http://0x.0x.0x.0x/", "http://09.1.1.1/", "http://1.2.3.09/", "http://0xg.1/", "http://1.2.3.4x/",
    "http://a.1/", "http://1.a/", "http://a.0x1/", "http://00000000000000000001/", "http://0.0.0.0/", "http://1..2/",
    "foo://1.2.3/", "foo://0x7f.1/",
    // IPv6
    "http://[::1]/", "http://[::]/", "http://[1:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:3]/", "http://[0:0:1:0:0:1:0:0]/",
    "http://[2001:DB8::1]:8080/", "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/", "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7]/", "http://[::1::]/", "http://[:1]/", "http://[1:]/",
    "http://[12345::]/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/", "http://[::256.2.3.4]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1]x/", "http://[::1/", "http://::1]/",
    "http://[0:0:0:0:0:0:0:0]/", "http://[1::]/", "http://[a:b:c:d:e:f:0:0]/", "foo://[::1]/", "foo://[::1x]/",
    "http://[::1]:65536/", "http://[::%31]/",
    // non-special schemes: opaque hosts and opaque paths
    "foo://host/path", "FOO://HOST/Path", "foo://h o/", "foo://ex%61mple/", "foo://caf\xC3\xA9/", "foo://host:99/x",
    "foo://host:/x", "foo:///path", "foo://", "foo:", "foo:/", "foo:/a/../b", "foo:/.//p", "foo:path with space",
    "mailto:user@example.com", "mailto:User@Example.com?subject=hi there#top", "data:text/plain,hello%20world",
    "javascript:alert(1)", "urn:isbn:0451450523", "about:blank", "blob:https://example.com/uuid", "tel:+1-555",
    "sc://\xC3\xB1/", "sc://a\x7F" "b/", "git+ssh://git@github.com/a/b.git", "a1+-.b://x/", "foo://[1:2::3]:4/",
    "foo://a@b@c/", "non-spec:/.//", "non-spec:/..//p", "non-spec:/a/..//p",
    // file
    "file:///C:/dir/file", "file:///c|/dir", "file:/C|/x", "file://localhost/etc/x", "file://LOCALHOST/x",
    "file://host/share/x", "file://HOST/x", "file:///tmp/../x", "file:", "file:x", "file:///", "file://C:/x",
    "file:\\\\server\\share", "FILE:///x?q#f", "file://[::1]/x", "file://1.2.3.4/x", "file:/C:/../..",
    // not absolute
    "", "  ", "example.com", "//example.com/x", "/path", "?q", "#f", "1http://x/", "ht tp://x/", "://x",
    "http//example.com", "-http://x", "+a://x",
};

// Relative references, each resolved against every base below.
const std::vector<std::string> kRelative = {
    "", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", "g?y#s", ";x", "g;x", ".", "./", "..", "../",
    "../g", "../..", "../../", "../../g", "../../../g", "/./g", "/../g", "g.", ".g", "g..", "..g", "./../g", "./g/.",
    "g/./h", "g/../h", "g;x=1/./y", "g;x=1/../y", "g?y/./x", "g#s/../x", "\\g", "\\\\g\\h", "//g:81/x", "http:g",
    "https:g", "http://other/x", "//[::1]/x", "//0x7f.1/", "///triple", "?", "#", "%2e%2E/g", "icons/b.png",
    "/favicon.ico", " https://x.example/a", "HTTPS://Ex.Example/a", "//a b/x", "mailto:x@y", "data:,hi",
    "caf\xC3\xA9.png", "a?b c#d e", "..\\..\\g", "C|/x", "/C:/x", "file:g", "//host:0x10/", "//h/%7e/",
};

const std::vector<std::string> kBases = {
    "http://a/b/c/d;p?q", "https://example.com/blog/post?x=1#f", "http://[::1]:8080/a/", "file:///C:/dir/file",
    "file:///tmp/a/b", "foo://host/a/b", "mailto:x@y", "http://user:pw@h.example:81/p/q/",
};

// Where the answers differ from Node's on purpose, and what ours are ("" for a failure). Node
// accepts a relative reference with a fragment against an address with an opaque path, and drops
// the empty last segment of a non-special path climbed to its root; the standard does neither.
// Symbols outside IDNA2008 (emoji) are refused by the IDNA library, where Node maps them.
const std::map<std::pair<std::string, std::string>, std::string> kDepartures = {
    {{"g#s", "mailto:x@y"}, ""},
    {{"g?y#s", "mailto:x@y"}, ""},
    {{"g#s/../x", "mailto:x@y"}, ""},
    {{"a?b c#d e", "mailto:x@y"}, ""},
    {{"../..", "foo://host/a/b"}, "foo://host/"},
    {{"http://\xF0\x9F\x92\xA9.la/", ""}, ""},
};

struct Outcome {
    bool ok = false;
    std::string href;
    std::string hostname;
};

std::vector<Outcome> run_node(const nlohmann::json& cases) {
    const auto dir = std::filesystem::temp_directory_path() / ("url-corpus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto input = dir / "cases.json";
    testing::write_file(input, cases.dump());
    const std::string script =
        "const cases = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
        "const out = cases.map(([i, b]) => { try { const u = b === null ? new URL(i) : new URL(i, b); return [true, u.href, u.hostname]; }"
        " catch (e) { return [false, '', '']; } });"
        "process.stdout.write(JSON.stringify(out));";
    const std::string command = "node -e \"" + script + "\" " + input.string();
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    std::vector<Outcome> outcomes;
    for (const auto& row : nlohmann::json::parse(text)) outcomes.push_back({row[0].get<bool>(), row[1].get<std::string>(), row[2].get<std::string>()});
    return outcomes;
}

TEST(UrlParser, AgreesWithNodeOnTheCorpus) {
    nlohmann::json cases = nlohmann::json::array();
    for (const auto& input : kAbsolute) cases.push_back({input, nullptr});
    for (const auto& base : kBases)
        for (const auto& input : kRelative) cases.push_back({input, base});
    const auto expected = run_node(cases);
    ASSERT_EQ(expected.size(), cases.size()) << "node did not answer the corpus";
    ASSERT_GT(cases.size(), 400u);

    int failed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string input = cases[i][0];
        Result<Url> ours = fail("");
        if (cases[i][1].is_null()) {
            ours = parse_url(input);
        } else {
            auto base = parse_url(cases[i][1].get<std::string>());
            ASSERT_TRUE(base) << cases[i][1];
            ours = parse_url(input, &*base);
        }
        const std::string base_text = cases[i][1].is_null() ? "" : cases[i][1].get<std::string>();
        const std::string where = base_text.empty() ? input : input + " against " + base_text;
        if (auto departure = kDepartures.find({input, base_text}); departure != kDepartures.end()) {
            EXPECT_EQ(ours ? ours->href() : "", departure->second) << where;
            continue;
        }
        if (expected[i].ok != ours.has_value() || (ours && (ours->href() != expected[i].href || ours->host != expected[i].hostname))) {
            ++failed;
            ADD_FAILURE() << where << "\n  node: " << (expected[i].ok ? expected[i].href : "failure")
                          << " host " << expected[i].hostname
                          << "\n  ours: " << (ours ? ours->href() + " host " + ours->host : "failure (" + ours.error() + ")");
        }
    }
    EXPECT_EQ(failed, 0);
}

TEST(UrlParser, HostKindsAndReasons) {
    struct Case {
        std::string input;
        HostKind kind;
        std::string host;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {"http://Example.COM/", HostKind::Domain, "example.com", ""},
        {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1", ""},
        {"http://[0:0::1]/", HostKind::Ipv6, "[::1]", ""},
        {"foo://Opaque/", HostKind::Opaque, "Opaque", ""},
        {"foo:///x", HostKind::Empty, "", ""},
        {"mailto:a@b", HostKind::None, "", ""},
        {"file:///x", HostKind::Empty, "", ""},
        {"http://", HostKind::None, "", "empty host"},
        {"http://h:99999/", HostKind::None, "", "invalid port number"},
        {"example.com", HostKind::None, "", "relative URL without a base"},
        {"http://[::1/", HostKind::None, "", "invalid IPv6 address"},
        {"http://1.2.3.256/", HostKind::None, "", "invalid IPv4 address"},
        {"http://a b/", HostKind::None, "", "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(url) << c.input;
            EXPECT_EQ(url.error(), c.error) << c.input;
            continue;
        }
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->host_kind, c.kind) << c.input;
        EXPECT_EQ(url->host, c.host) << c.input;
    }
}

}  // namespace
}  // namespace corvexa::network
