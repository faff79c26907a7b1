#pragma once
// What happens to a navigation the page starts. The application page lives at one origin; links to
// other places are handed to the system's default handler instead of replacing the application in
// its own window, and the page never opens windows of its own.

#include <string>
#include <string_view>

namespace corvexa::desktop {

// The origin every application page is served from.
inline constexpr std::string_view app_origin = "corvexa://localhost";

// Download: the address is the page's own data (a data: or blob: link, as a download link makes) and
// is saved as a file the user places, never shown in place of the application.
// FollowInFrame: a link that goes on in the frame it was clicked in; should it turn out to be the
// application's own top frame (told only once the answer arrives), it is decided again as one.
enum class LinkAction { Follow, OpenExternally, Ignore, Download, FollowInFrame };

struct NavigationRequest {
    std::string url;
    enum class Kind { LinkClick, Other } kind = Kind::Other;
    bool new_window = false;  // target=_blank, window.open
    unsigned button = 0;      // 1 = primary, 0 = no mouse involved
    bool ctrl = false, shift = false, meta = false, alt = false;
    // The frame the navigation moves: the application's top frame or a frame inside its page (a
    // saved website, a preview). The engine tells it only with the answer, not with the request.
    enum class Frame { Unknown, Top, Sub } frame = Frame::Unknown;
};

// "scheme://host[:port]" in lower case, or empty when the text is not an absolute URL with a host.
std::string origin_of(std::string_view url);

// True when the URL is one the system may open for us: http, https, mailto or tel.
bool is_openable_externally(std::string_view url);

// True for the page's own data addresses: data: and blob:.
bool is_page_data(std::string_view url);

// True when `url` is a page of the application itself.
bool is_app_page(std::string_view url);

// True when `url` is a page of the application that the window may show: its origin, and a path that
// names a route (no file extension in its last segment, like "/settings/backup") or an HTML page.
// Any other address of the origin ("/other.md", "/assets/x.js") is a file of the page, never a
// place for the window to go.
bool is_app_route(std::string_view url);

LinkAction decide_navigation(const NavigationRequest& request);

}  // namespace corvexa::desktop
