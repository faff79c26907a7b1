/*
 * Changes the case of UTF-8 text through GLib's Unicode mappings, and falls back to changing ASCII
 * letters alone when the text is not valid UTF-8, which those mappings require.
 */
#include "common/unicode_case.h"

#include <memory>

#include <glib.h>

#include "common/text.h"

namespace corvexa::common {

namespace {

std::string mapped(std::string_view text, gchar* (*map)(const gchar*, gssize), char (*ascii)(char)) {
    // With an explicit length, a NUL byte also fails validation, so the NUL-terminated result
    // below cannot cut such text short.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        for (char& c : out) c = ascii(c);
        return out;
    }
    const std::unique_ptr<gchar, void (*)(gpointer)> result(map(text.data(), static_cast<gssize>(text.size())), g_free);
    return std::string(result.get());
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string unicode_lower(std::string_view text) {
    return mapped(text, g_utf8_strdown, [](char c) { return ascii_lower(c); });
}

std::string unicode_upper(std::string_view text) { return mapped(text, g_utf8_strup, ascii_upper); }

}  // namespace corvexa::common
