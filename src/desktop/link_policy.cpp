#include "desktop/link_policy.h"

#include <glib.h>

namespace corvexa::desktop {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (char c : url.substr(0, colon))
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    return lower(url.substr(0, colon));
}

}  // namespace

std::string origin_of(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(uri); host && *host) {
        origin = lower(g_uri_get_scheme(uri)) + "://" + lower(host);
        if (int port = g_uri_get_port(uri); port > 0) origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

bool is_openable_externally(std::string_view url) {
    const auto scheme = scheme_of(url);
    if (scheme == "mailto" || scheme == "tel") return url.size() > scheme.size() + 1;
    return (scheme == "http" || scheme == "https") && !origin_of(url).empty();
}

bool is_page_data(std::string_view url) {
    const auto scheme = scheme_of(url);
    return scheme == "data" || scheme == "blob";
}

bool is_app_page(std::string_view url) { return origin_of(url) == app_origin; }

bool is_app_route(std::string_view url) {
    if (!is_app_page(url)) return false;
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    const auto slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.find('.') == std::string::npos || lower(last).ends_with(".html");
}

LinkAction decide_navigation(const NavigationRequest& request) {
    if (request.kind == NavigationRequest::Kind::LinkClick && is_page_data(request.url)) return LinkAction::Download;
    const bool foreign = !is_app_page(request.url);
    if (request.new_window) {
        // A link meant for a new window goes to the system when it is a plain primary click; a
        // middle click or a Meta/Alt click is not an "open this" gesture and is dropped. Scripted
        // popups are treated like links: no second web view is ever created for them.
        const bool plain_primary = request.button == 1 && !request.meta && !request.alt;
        const bool gesture_ok = request.kind == NavigationRequest::Kind::Other || plain_primary ||
                                request.ctrl || request.shift;
        return foreign && gesture_ok && is_openable_externally(request.url) ? LinkAction::OpenExternally
                                                                             : LinkAction::Ignore;
    }
    if (!foreign) {
        // A link the page's router did not take (one inside rendered content) would reload the
        // application at an address that shows none of its pages.
        const bool stray_link = request.kind == NavigationRequest::Kind::LinkClick && !is_app_route(request.url);
        return stray_link ? LinkAction::Ignore : LinkAction::Follow;
    }
    if (request.kind == NavigationRequest::Kind::LinkClick) {
        // A link clicked with Ctrl or Shift asks for another place: the system opens it. A plain
        // click inside a framed site moves that frame, as it does in a browser; in the top frame it
        // would unload the application, so the system opens it there too. A frame can show only
        // web pages: mail and phone links always go to the system.
        const auto scheme = scheme_of(request.url);
        const bool web = (scheme == "http" || scheme == "https") && !origin_of(request.url).empty();
        const bool gesture_outside = request.ctrl || request.shift;
        if (!gesture_outside && web && request.frame != NavigationRequest::Frame::Top)
            return request.frame == NavigationRequest::Frame::Sub ? LinkAction::Follow : LinkAction::FollowInFrame;
        return is_openable_externally(request.url) ? LinkAction::OpenExternally : LinkAction::Ignore;
    }
    // Frames the page embeds (previews, about:blank, srcdoc) navigate on their own; none of them can
    // reach the bridge, which answers only the application's own top-level page.
    return LinkAction::Follow;
}

}  // namespace corvexa::desktop
