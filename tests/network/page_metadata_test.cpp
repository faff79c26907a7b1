/*
 * Checks how page metadata is read from HTML and how it is fetched over HTTP. The first half
 * passes literal markup and page addresses to the parsing functions, so no network is involved.
 * The second half starts a loopback server per test, whose answers come from route(), and runs the
 * fetch functions against it. These differ on purpose: the social preview accepts error pages and
 * resolves links against the final address, while the plain title lookup refuses error statuses
 * and uses the requested one. The sizes in route() and the rows of ImageProbes depend on each
 * other and must be changed together.
 */
#include "network/metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/loopback_http.h"

namespace corvexa::network {
namespace {

using test_support::CannedResponse;
using test_support::LoopbackHttpServer;
using test_support::ReceivedRequest;

// The host comes back in lower case and in its ASCII form. Addresses that are IPs, have no scheme
// or have no host, and the empty string, all give the fixed word "Unknown" instead of an error.
TEST(HostOf, Cases) {
    struct Case {
        std::string url;
        std::string host;
    };
    const Case cases[] = {
        {"https://WWW.Example.COM/path", "www.example.com"},
        {"http://192.168.1.1/", "Unknown"},
        {"http://[::1]:8080/", "Unknown"},
        {"example.com", "Unknown"},
        {"mailto:someone@example.com", "Unknown"},
        {"https://m\xC3\xBCnchen.de/", "xn--mnchen-3ya.de"},
        {"", "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

// Covers three steps: which link element wins, how its href is resolved against the page, and what
// is used when there is none, namely /favicon.ico at the page's origin or the built-in icon if the
// page address cannot be parsed.
TEST(FindFavicon, Cases) {
    struct Case {
        std::string name;
        std::string html;
        std::string page;
        std::string favicon;  // "placeholder" for the built-in icon
    };
    // An href that already begins with a lower-case scheme is returned untouched, even its "/./",
    // and needs no valid page address. A leading space or a capital scheme sends it through
    // resolution, which lower-cases the host. An explicit port such as 8443 survives in both the
    // resolved and the default address. When the first match of a selector cannot be resolved,
    // later matches of the same selector are not tried.
    const Case cases[] = {
        {"shortcut icon by the word rule", R"(<link rel="Shortcut Icon" href="/a.ico">)", "https://ex.com:8443/x/y",
         "https://ex.com:8443/a.ico"},
        {"relative to the page path", R"(<link rel="icon" href="icons/b.png">)", "https://ex.com/blog/post",
         "https://ex.com/blog/icons/b.png"},
        {"absolute kept as written", R"(<link rel="icon" href="https://CDN.ex.com/./i.png">)", "not a url",
         "https://CDN.ex.com/./i.png"},
        {"leading space resolved", R"(<link rel="icon" href=" https://cdn.ex.com/i.png">)", "https://ex.com/",
         "https://cdn.ex.com/i.png"},
        {"capital scheme resolved", R"(<link rel="icon" href="HTTPS://CDN.EX.COM/i.png">)", "https://ex.com/",
         "https://cdn.ex.com/i.png"},
        {"nothing resolvable", R"(<link rel="icon" href="i.png">)", "ex.com/page", "placeholder"},
        {"no icon, explicit port", "<title>x</title>", "http://ex.com:8080/a/b?q", "http://ex.com:8080/favicon.ico"},
        {"precomposed is not matched", R"(<link rel="apple-touch-icon-precomposed" href="/t.png">)", "http://ex.com/",
         "http://ex.com/favicon.ico"},
        {"apple touch icon", R"(<link rel="APPLE-TOUCH-ICON" href="/t.png">)", "http://ex.com/", "http://ex.com/t.png"},
        {"link without href skipped", R"(<link rel="icon"><link rel="icon" href="/second.ico">)", "http://ex.com/",
         "http://ex.com/second.ico"},
        {"first match unresolvable: the next selector, not the next match",
         R"(<link rel="icon" href="//a b/x.ico"><link rel="icon" href="/never.ico"><link rel="apple-touch-icon" href="/t.png">)",
         "http://ex.com/", "http://ex.com/t.png"},
        {"in the body too", R"(<body><p><link rel="icon" href="/late.ico"></p></body>)", "http://ex.com/", "http://ex.com/late.ico"},
    };
    for (const auto& c : cases) {
        const auto document = HtmlDocument::parse(c.html);
        // The rows use a short word for the built-in icon, as its real value is a long data URI.
        const std::string expected = c.favicon == "placeholder" ? placeholder_icon() : c.favicon;
        EXPECT_EQ(find_favicon(document, c.page), expected) << c.name;
    }
}

TEST(FindFavicon, PlaceholderIsAGreySvgDataUri) {
    const std::string& icon = placeholder_icon();
    // The prefix takes 26 characters, which leaves 260 of base64, a whole number of four-character
    // groups. Any edit of the icon is likely to need a new figure here.
    EXPECT_EQ(icon.size(), 286u);
    EXPECT_TRUE(icon.starts_with("data:image/svg+xml;base64,"));
}

TEST(ExtractPageMeta, TagsTitleAndCanonical) {
    // A property attribute decides alone, even when it is empty or unknown: the two "dropped"
    // descriptions are lost although their name would be accepted. Keys are matched without regard
    // to case but kept as written. A tag with empty content stays, one without a content attribute
    // goes.
    const std::string html = R"(<!doctype html><html><head>
        <meta charset="utf-8">
        <title>  The   page </title><title>second</title>
        <meta property="OG:Title" content=" Hello ">
        <meta name="Description" content="About it">
        <meta name="viewport" content="width=device-width">
        <meta name="generator" content="x">
        <meta property="foo" name="description" content="dropped">
        <meta property="" name="description" content="dropped too">
        <meta property="og:image" content="">
        <meta property="og:image" content="/b.png">
        <meta property="og:" content="bare prefix">
        <meta name="twitter:card" content="summary_large_image">
        <meta name="theme-color" content="#fff">
        <meta property="og:url">
        <link rel="canonical" href="/p?x=1">
        </head><body></body></html>)";
    const PageMeta meta = extract_page_meta(html, "https://ex.com/blog/");
    // The first title wins. Spaces are trimmed at its ends but left alone inside.
    EXPECT_EQ(meta.title, "The   page");
    ASSERT_TRUE(meta.canonical);
    EXPECT_EQ(*meta.canonical, "https://ex.com/p?x=1");
    EXPECT_EQ(meta.favicon, "https://ex.com/favicon.ico");
    std::vector<std::string> seen;
    // Joins the three fields into one string so that a failed comparison prints readable rows, and
    // so that the order of the tags is checked too.
    for (const auto& tag : meta.tags) seen.push_back(tag.attr + "|" + tag.key + "|" + tag.content);
    const std::vector<std::string> expected = {
        "property|OG:Title|Hello", "name|Description|About it", "property|og:image|", "property|og:image|/b.png",
        "property|og:|bare prefix", "name|twitter:card|summary_large_image", "name|theme-color|#fff",
    };
    EXPECT_EQ(seen, expected);
}

TEST(ExtractPageMeta, EdgeRows) {
    struct Case {
        std::string name;
        std::string html;
        std::string page;
        std::string title;
        std::optional<std::string> canonical;
    };
    // A canonical link always goes through the URL parser: unlike a favicon it is normalised even
    // when absolute, and it is lost when the page address cannot be parsed. Entities in a title
    // are decoded, while tags inside it are plain text. A title of spaces reads the same as no
    // title.
    const Case cases[] = {
        {"no title", "<p>x</p>", "http://ex.com/", "", std::nullopt},
        {"title of spaces", "<title>   </title>", "http://ex.com/", "", std::nullopt},
        {"title with entities and markup text", "<title>a &amp; <b>b</b></title>", "http://ex.com/", "a & <b>b</b>", std::nullopt},
        {"absolute canonical normalised", R"(<link rel="canonical" href="https://EXAMPLE.com">)", "http://ex.com/", "",
         "https://example.com/"},
        {"canonical needs a parsable page", R"(<link rel="canonical" href="https://example.com/">)", "nope", "", std::nullopt},
        {"canonical rel without case", R"(<link rel="CANONICAL" href="/post">)", "http://ex.com/a/b", "", "http://ex.com/post"},
        {"unresolvable canonical", R"(<link rel="canonical" href="http://a b/">)", "http://ex.com/", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const PageMeta meta = extract_page_meta(c.html, c.page);
        EXPECT_EQ(meta.title, c.title) << c.name;
        // The optionals are compared whole, so a missing canonical link is not confused with an
        // empty one.
        EXPECT_EQ(meta.canonical, c.canonical) << c.name;
    }
}

TEST(Selectors, AttributeRules) {
    // The elements differ in one respect each: 1 has no href, 2 has a capital value, 3 has two
    // spaces between its words, 4 is the plain form and 5 is not a link.
    const auto document = HtmlDocument::parse(
        R"(<link id=1 rel="stylesheet icon"><link id=2 rel="ICON" href=x><link id=3 rel="shortcut  icon" href=y><link id=4 rel="shortcut icon" href=z><a id=5 rel="icon" href=w>)");
    struct Case {
        std::string selector;
        std::string ids;
    };
    // The ~= form looks for one whole word, so element 3 matches "icon" despite its double space,
    // and a value that itself contains a space matches nothing. The = form compares the full text,
    // which leaves just element 4. The rel value is compared without regard to case, as element 2
    // shows.
    const Case cases[] = {
        {R"(link[rel~="icon"])", "1,2,3,4"},
        {R"(link[rel~="icon"][href])", "2,3,4"},
        {R"(link[rel="shortcut icon"][href])", "4"},
        {R"([rel~="icon"])", "1,2,3,4,5"},
        {R"(link[rel~="shortcut icon"])", ""},
        {"link[id=\"2\"]", "2"},
    };
    for (const auto& c : cases) {
        std::string ids;
        // The attribute is dereferenced unchecked, so every element a selector can match here must
        // have an id. The joined string also checks that matches come in document order.
        for (const Element* e : document.select(c.selector)) ids += (ids.empty() ? "" : ",") + *e->attribute("id");
        EXPECT_EQ(ids, c.ids) << c.selector;
    }
}

// Each row places a meta or title tag where a simple search for tags would judge it wrongly, and
// the expected keys show whether it counted as markup.
TEST(ExtractPageMeta, TokenizerRules) {
    struct Case {
        std::string name;
        std::string html;
        std::string title;
        std::string tags;  // keys of the kept meta tags, joined with ","
    };
    // In the escaped script the first </script> closes just the inner one opened after "<!--", so
    // the meta tag behind it is still script text. An SVG title, unlike an HTML one, may contain
    // elements, and their text is joined: "Ic", "o" and "n" give "Icon". A meta tag inside SVG
    // leaves the SVG, which is why the title after it is the page's. A tag cut off by the end of
    // input is dropped, but an open title keeps its text.
    const Case cases[] = {
        {"comment hides a tag", "<!-- <meta name=title content=x> --><meta name=author content=a>", "", "author"},
        {"short comments end at once", "<!--><meta name=a1 content=a><!---><meta name=author content=b>", "", "author"},
        {"comment ends at --!>", "<!-- x --!><meta name=author content=a>", "", "author"},
        {"script hides a tag", "<script>if (a<b) document.write('<meta name=title content=x>')</script><title>T</title>",
         "T", ""},
        {"escaped script", "<script><!--<script></script><meta name=title content=x>--></script><meta name=robots content=y>",
         "", "robots"},
        {"style is raw text", "<style>a{content:'<title>No</title>'}</style><title>Yes</title>", "Yes", ""},
        {"textarea is RCDATA", "<textarea><meta name=title content=x></textarea>", "", ""},
        {"quoted > inside a value", R"(<meta name="og:a" content="1 > 0"><title>T</title>)", "T", "og:a"},
        {"CDATA in SVG is text", "<svg><![CDATA[<meta name=title content=x>]]></svg><meta name=og:b content=y>", "",
         "og:b"},
        {"SVG title text", "<svg><title>Ic<b>o</b>n &amp; more</title></svg>", "Icon & more", ""},
        {"a textarea's text in an SVG title reads as text",
         "<svg><title>a<textarea>b</title><meta name=og:x content=x></textarea>c</title></svg><meta name=og:z content=y>",
         "ab</title><meta name=og:x content=x>c", "og:z"},
        {"breakout from SVG", "<svg><g><meta name=og:c content=z><title>T</title>", "T", "og:c"},
        {"select drops other elements", "<select><meta name=og:d content=no></select><meta name=og:e content=yes>", "",
         "og:e"},
        {"unterminated title", "<title>open", "open", ""},
        {"plaintext ends the markup", "<plaintext><meta name=og:f content=x>", "", ""},
        {"tag cut by the end", "<meta name=og:g content=x><meta name=og:h content=\"y", "", "og:g"},
    };
    for (const auto& c : cases) {
        const PageMeta meta = extract_page_meta(c.html, "http://ex.com/");
        std::string keys;
        for (const auto& tag : meta.tags) keys += (keys.empty() ? "" : ",") + tag.key;
        EXPECT_EQ(meta.title, c.title) << c.name;
        EXPECT_EQ(keys, c.tags) << c.name;
    }
}

// Pages built to defeat a tree builder: deep nesting, and formatting elements that every later
// paragraph reopens. They used to end the program with a stack overflow after seconds of work.
TEST(ExtractPageMeta, HostilePagesAreReadInLinearTime) {
    // Title and tag stand before the difficult part and the icon link after it. Finding all three
    // proves that the reader neither lost the start nor gave up before the end.
    const std::string head = R"(<head><title>Deep</title><meta property="og:title" content="Still read"></head><body>)";
    auto repeat = [](std::string_view part, std::size_t n) {
        std::string out;
        out.reserve(part.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += part;
        return out;
    };
    struct Case {
        std::string name;
        std::string html;
    };
    // The rows strain different structures: the stack of open elements, the list of formatting
    // elements reopened in every paragraph, and text gathered for many open SVG titles at once.
    const Case cases[] = {
        {"100,000 nested divs", head + repeat("<div>", 100000) + R"(<link rel="icon" href="/deep.ico">)"},
        {"reopened formatting", head + repeat("<b><i><a><u>", 20000) + repeat("<p>x", 20000) +
                                    R"(<link rel="icon" href="/deep.ico">)"},
        {"nested SVG titles", head + repeat("<svg><title>", 500) + R"(<link rel="icon" href="/deep.ico">)"},
    };
    for (const auto& c : cases) {
        // A steady clock is used because a change of the system time must not affect the measured
        // span.
        const auto started = std::chrono::steady_clock::now();
        const PageMeta meta = extract_page_meta(c.html, "http://ex.com/");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(meta.title, "Deep") << c.name;
        ASSERT_EQ(meta.tags.size(), 1u) << c.name;
        EXPECT_EQ(meta.tags[0].content, "Still read") << c.name;
        // The link comes last in the input, so it must still be kept after 100,000 other elements.
        EXPECT_EQ(meta.favicon, "http://ex.com/deep.ico") << c.name;
        // Linear work is a few milliseconds here; the ceiling only catches quadratic work (seconds
        // before the fix), with room for sanitizers and slow machines.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    }
}

// Metadata and other elements have separate limits. Filling the first with spans must not use up
// the places of the meta tags that follow.
TEST(HtmlDocument, KeepsABoundedNumberOfElements) {
    std::string html;
    for (std::size_t i = 0; i < kMaxOtherElements + 50; ++i) html += "<span>";
    for (std::size_t i = 0; i < kMaxMetadataElements + 50; ++i) html += "<meta name=author content=x>";
    const auto document = HtmlDocument::parse(html);
    // The sum is exact although both loops go 50 past their limit, so html, head and body, where
    // the parser adds them, have to count within the limit for other elements.
    EXPECT_EQ(document.size(), kMaxOtherElements + kMaxMetadataElements);
    EXPECT_EQ(document.select("meta").size(), kMaxMetadataElements);
}

TEST(MetadataJson, NullsAreWritten) {
    // The braces fill the fields by position: final address, status, content type and page.
    // Reordering the struct would change what is tested.
    SocialMeta meta{"https://a/", 404, "text/html", {}};
    meta.page.favicon = "https://a/favicon.ico";
    EXPECT_EQ(to_json(meta).dump(),
              R"({"finalUrl":"https://a/","status":404,"contentType":"text/html","htmlTitle":"","favicon":"https://a/favicon.ico","canonical":null,"tags":[]})");
    // An SVG has no pixel size to report, so width and height are empty and must appear as null,
    // which lets a reader of the JSON rely on the keys being there.
    SocialImageProbe probe{std::nullopt, std::nullopt, "image/svg+xml", 12};
    EXPECT_EQ(to_json(probe).dump(), R"({"width":null,"height":null,"contentType":"image/svg+xml","bytes":12})");
    EXPECT_EQ(to_json(UrlMetadata{"t", "f", "u"}).dump(), R"({"title":"t","favicon":"f","url":"u"})");
}

// A small PNG header announcing 1200x630 (signature, IHDR), enough for a size reader.
std::string png_header(std::uint32_t w, std::uint32_t h) {
    std::string out = "\x89PNG\r\n\x1a\n";
    // The length is passed explicitly because the text starts with zero bytes, at which a C string
    // would end.
    out += std::string("\0\0\0\x0dIHDR", 8);
    // Both numbers are written high byte first, as PNG stores them: 1200 is 0x04B0 and becomes 00
    // 00 04 B0.
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    out += std::string("\x08\x06\0\0\0", 5);
    // The checksum is left at zero, which read_png_size does not look at. The header is then
    // 8+8+8+5+4 = 33 bytes long, a figure the byte counts in ImageProbes build on.
    out += std::string(4, '\0');
    return out;
}

// Stands in for the image decoder that probe_social_image takes as an argument. It answers nullopt
// for anything that is not a PNG, and the probe then reports no size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_png_size(std::string_view bytes) {
    // The height ends at byte 23, so 24 bytes are the least that the reads below need.
    if (bytes.size() < 24 || !bytes.starts_with("\x89PNG")) return std::nullopt;
    auto be = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Without the cast a byte such as 0xB0 could be negative as a char, and its sign bits
        // would spoil the higher bytes of the result.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::pair{be(16), be(20)};
}

// Chooses the answer from the target alone, so a test selects a scenario through its path. Any
// other path gets the Latin-1 page without a charset.
CannedResponse route(const ReceivedRequest& request) {
    const std::string& t = request.target;
    // The raw string is interrupted because escapes are not processed inside it. The byte 0xE9 is
    // an accented e in Latin-1 and not valid UTF-8 by itself, so the title comes out right only if
    // the charset is honoured.
    const std::string page = R"(<html><head><title>Caf)" "\xE9" R"(</title><meta property="og:title" content="OG Title">
        <meta property="og:image" content="/img/card.png"><link rel="icon" href="fav.ico"></head></html>)";
    if (t == "/latin1") return {200, "OK", {{"Content-Type", "text/html; charset=ISO-8859-1"}}, page};
    if (t == "/moved") return {301, "Moved Permanently", {{"Location", "/deep/page"}}, ""};
    if (t == "/deep/page")
        return {200, "OK", {{"Content-Type", "text/html"}}, R"(<title>Deep</title><link rel="icon" href="fav.ico">)"};
    if (t == "/missing") return {404, "Not Found", {{"Content-Type", "text/html"}}, R"(<meta name="description" content="gone">)"};
    if (t == "/forbidden") return {403, "Forbidden", {}, ""};
    // No standard reason belongs to 599, which shows whether an error message uses the server's
    // "Odd" or the client's own text.
    if (t == "/odd-status") return {599, "Odd", {}, ""};
    if (t == "/json") return {200, "OK", {{"Content-Type", "application/json"}}, R"({"title":"not html"})"};
    if (t == "/bad-type") return {200, "OK", {{"Content-Type", "text/html\xC3\xA9"}}, "<title>t</title>"};
    // The useful tags come first and 100 MiB of filler follow, so a reader that stops at its limit
    // still has them.
    if (t == "/huge")
        return {200, "OK", {{"Content-Type", "text/html"}}, R"(<title>Big</title><meta property="og:title" content="early">)",
                100ull << 20};
    if (t == "/card.png") return {200, "OK", {{"Content-Type", "image/png"}}, png_header(1200, 630) + std::string(100, '\0')};
    if (t == "/icon.svg") return {200, "OK", {{"Content-Type", "image/svg+xml"}}, "<svg xmlns='http://www.w3.org/2000/svg'/>"};
    if (t == "/announced-big" || t == "/announced-limit") {
        // The limit is 20 MiB, 20971520 bytes: one path announces exactly that, the other a single
        // byte more.
        const std::uint64_t length = t == "/announced-big" ? 20971521 : 20971520;
        const std::string head = png_header(10, 10);
        // The filler makes up the difference, so the body is as long as its header says: 33 bytes
        // of PNG and 20971487 more at the limit.
        return {200, "OK", {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(length)}}, head, length - head.size()};
    }
    // The length alone tells that the image is too large: nothing of it ever comes.
    if (t == "/announced-silent") {
        CannedResponse silent{200, "OK", {{"Content-Type", "image/png"}, {"Content-Length", "20971521"}}, ""};
        // The connection stays open, so a probe that waited for the body would hang until its
        // time-out instead of seeing the end.
        silent.hold_open = true;
        return silent;
    }
    // No Content-Length is set here, so the size has to be found by counting. At 21 MiB the body
    // is well past the limit.
    if (t == "/streamed-big") return {200, "OK", {{"Content-Type", "image/png"}}, png_header(10, 10), 21ull << 20};
    if (t == "/empty-title") return {200, "OK", {}, "<title></title>"};
    if (t == "/no-title") return {200, "OK", {}, "<p>nothing</p>"};
    return {200, "OK", {{"Content-Type", "text/html"}}, page};
}

class MetadataFetchTest : public ::testing::Test {
protected:
    // Not static, so each test gets its own server and requests() holds nothing from another test.
    LoopbackHttpServer server{route};
};

TEST_F(MetadataFetchTest, SocialMetaOfPages) {
    auto meta = fetch_social_meta(server.url("/latin1"));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->status, 200);
    EXPECT_EQ(meta->content_type, "text/html; charset=ISO-8859-1");
    // The single Latin-1 byte 0xE9 has become the two UTF-8 bytes C3 A9.
    EXPECT_EQ(meta->page.title, "Caf\xC3\xA9");
    ASSERT_EQ(meta->page.tags.size(), 2u);
    // Tag contents are reported as written in the page, whereas the favicon next to them is
    // resolved to a full address.
    EXPECT_EQ(meta->page.tags[1].content, "/img/card.png");
    EXPECT_EQ(meta->page.favicon, server.url("/fav.ico"));
    const auto sent = server.requests().back();
    // Comparing with a list of one value also checks that the header is sent once and not added to
    // a default.
    EXPECT_EQ(sent.values("user-agent"), std::vector<std::string>{std::string(kPreviewUserAgent)});
    EXPECT_EQ(sent.values("accept"), std::vector<std::string>{"text/html,application/xhtml+xml"});

    auto moved = fetch_social_meta(server.url("/moved"));
    ASSERT_TRUE(moved) << moved.error();
    // After a redirect the address reached is the base for relative links: "fav.ico" resolves
    // below /deep/, not below the root.
    EXPECT_EQ(moved->final_url, server.url("/deep/page"));
    EXPECT_EQ(moved->page.favicon, server.url("/deep/fav.ico"));

    auto missing = fetch_social_meta(server.url("/missing"));
    ASSERT_TRUE(missing) << missing.error();
    // An error page is still a success here, with its status reported and its tags read.
    EXPECT_EQ(missing->status, 404);
    ASSERT_EQ(missing->page.tags.size(), 1u);

    auto json_answer = fetch_social_meta(server.url("/json"));
    ASSERT_TRUE(json_answer) << json_answer.error();
    EXPECT_EQ(json_answer->content_type, "application/json");
    // The JSON body contains the word title but is not read as HTML, because the content type
    // decides.
    EXPECT_EQ(json_answer->page.title, "");
    EXPECT_TRUE(json_answer->page.tags.empty());

    auto bad_type = fetch_social_meta(server.url("/bad-type"));
    ASSERT_TRUE(bad_type) << bad_type.error();
    // A content type with bytes outside ASCII is reported as empty, and the fetch itself still
    // succeeds.
    EXPECT_EQ(bad_type->content_type, "");
}

TEST_F(MetadataFetchTest, OversizedPageIsReadOnlyUpToTheBound) {
    auto meta = fetch_social_meta(server.url("/huge"));
    // Reaching the limit is not an error: the part read so far is parsed as if it were the page.
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->page.title, "Big");
    ASSERT_EQ(meta->page.tags.size(), 1u);
    EXPECT_EQ(meta->page.tags[0].content, "early");
}

TEST_F(MetadataFetchTest, Failures) {
    struct Case {
        std::string url;
        std::string error_start;
    };
    // The first two rows fail while the address is parsed, 99999 being above the highest port
    // 65535. The third is a valid address and fails on connecting, which relies on nothing
    // listening on port 1.
    const Case cases[] = {
        {"http://", "Invalid URL: empty host"},
        {"http://127.0.0.1:99999/", "Invalid URL: invalid port number"},
        {"http://127.0.0.1:1/", "Failed to fetch URL: "},
    };
    for (const auto& c : cases) {
        auto meta = fetch_social_meta(c.url);
        ASSERT_FALSE(meta) << c.url;
        EXPECT_TRUE(meta.error().starts_with(c.error_start)) << meta.error();
        // The same rows go through the second function, as both must report bad addresses and
        // failed connections with the same beginnings.
        auto titled = fetch_url_metadata(c.url);
        ASSERT_FALSE(titled) << c.url;
        EXPECT_TRUE(titled.error().starts_with(c.error_start)) << titled.error();
    }
}

TEST_F(MetadataFetchTest, ImageProbes) {
    struct Case {
        std::string path;
        std::optional<std::uint32_t> width;
        std::optional<std::uint32_t> height;
        std::string type;
        std::uint64_t bytes;
    };
    // The card counts 133 bytes, 33 of header and 100 of padding. Above the limit no size is
    // given, even where a readable PNG header was sent: an announced length is reported as
    // announced, and a streamed body as 20971521, one byte past the limit, although 21 MiB were on
    // offer. Exactly at the limit the image is still measured.
    const Case cases[] = {
        {"/card.png", 1200, 630, "image/png", 133},
        {"/icon.svg", std::nullopt, std::nullopt, "image/svg+xml", 41},
        {"/announced-big", std::nullopt, std::nullopt, "image/png", 20971521},
        {"/announced-silent", std::nullopt, std::nullopt, "image/png", 20971521},
        {"/announced-limit", 10, 10, "image/png", 20971520},
        {"/streamed-big", std::nullopt, std::nullopt, "image/png", 20971521},
        {"/", std::nullopt, std::nullopt, "text/html", route({"GET", "/", {}, ""}).body.size()},
    };
    for (const auto& c : cases) {
        auto probe = probe_social_image(server.url(c.path), read_png_size);
        ASSERT_TRUE(probe) << c.path << ": " << probe.error();
        EXPECT_EQ(probe->width, c.width) << c.path;
        EXPECT_EQ(probe->height, c.height) << c.path;
        EXPECT_EQ(probe->content_type, c.type) << c.path;
        EXPECT_EQ(probe->bytes, c.bytes) << c.path;
    }
    auto relative = probe_social_image("example.com/a.png", read_png_size);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "Invalid image URL: relative URL without a base");
    auto forbidden = probe_social_image(server.url("/forbidden"), read_png_size);
    ASSERT_FALSE(forbidden);
    // Unlike the social preview, a probe treats an error status as a failure, since an error page
    // says nothing about the image.
    EXPECT_EQ(forbidden.error(), "HTTP error: 403 Forbidden");
    auto odd = probe_social_image(server.url("/odd-status"), read_png_size);
    ASSERT_FALSE(odd);
    // The text the server sent, "Odd", is ignored: the reason is taken from the code, with a fixed
    // phrase for codes that have none.
    EXPECT_EQ(odd.error(), "HTTP error: 599 <unknown status code>");
}

TEST_F(MetadataFetchTest, UrlMetadata) {
    auto moved = fetch_url_metadata(server.url("/moved"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->title, "Deep");
    // The address is returned as requested, not as redirected, although the title comes from the
    // page that was reached.
    EXPECT_EQ(moved->url, server.url("/moved"));
    EXPECT_EQ(moved->favicon, server.url("/fav.ico"));  // against the requested address
    EXPECT_EQ(server.requests().back().values("user-agent"), std::vector<std::string>{"Corvexa/1.0"});
    EXPECT_EQ(server.requests().back().values("accept"), std::vector<std::string>{"*/*"});

    // Asked by the name localhost so that the host used in place of a missing title can be
    // recognised in the result.
    auto untitled = fetch_url_metadata(fmt::format("http://localhost:{}/no-title", server.port()));
    ASSERT_TRUE(untitled) << untitled.error();
    EXPECT_EQ(untitled->title, "localhost");
    auto empty = fetch_url_metadata(server.url("/empty-title"));
    ASSERT_TRUE(empty) << empty.error();
    // A title element that is present but empty counts as a title, so the host is not put in its
    // place.
    EXPECT_EQ(empty->title, "");
    auto missing = fetch_url_metadata(server.url("/missing"));
    ASSERT_FALSE(missing);
    // The same page that fetch_social_meta accepts is refused here.
    EXPECT_EQ(missing.error(), "HTTP error: 404 Not Found");
}

}  // namespace
}  // namespace corvexa::network
