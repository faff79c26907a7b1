#include "model/text_form.h"

#include <algorithm>

namespace corvexa::model {

TextForm TextForm::of(std::string_view text) {
    TextForm form;
    form.byte_order_mark = text.starts_with(kByteOrderMark);
    std::string_view body = without_byte_order_mark(text);
    std::size_t crlf = 0;
    std::size_t lf = 0;
    bool first_is_crlf = false;
    for (std::size_t at = body.find('\n'); at != std::string_view::npos; at = body.find('\n', at + 1)) {
        const bool is_crlf = at > 0 && body[at - 1] == '\r';
        if (crlf + lf == 0) first_is_crlf = is_crlf;
        ++(is_crlf ? crlf : lf);
    }
    if (crlf > lf || (crlf == lf && crlf > 0 && first_is_crlf)) form.newline = "\r\n";
    // A blank text holds no line of its own to keep: what is written there is a new file's.
    form.final_newline = body.find_first_not_of(" \t\r\n") == std::string_view::npos || body.back() == '\n';
    return form;
}

std::string_view without_byte_order_mark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

std::string in_form(FileEditor /*editor*/, const TextForm& form, std::string_view original, std::string_view edited) {
    std::string out(form.byte_order_mark ? kByteOrderMark : std::string_view());
    if (form.newline == "\r\n") {
        // What the edit kept at both ends stays byte for byte; only the changed stretch between them
        // gets the file's line end. A line feed whose carriage return the edit cut off is a new one.
        const std::size_t limit = std::min(original.size(), edited.size());
        std::size_t prefix = 0;
        while (prefix < limit && original[prefix] == edited[prefix]) ++prefix;
        std::size_t suffix = 0;
        while (suffix < limit - prefix && original[original.size() - 1 - suffix] == edited[edited.size() - 1 - suffix]) {
            ++suffix;
        }
        const std::size_t middle_end = edited.size() - suffix;
        const std::size_t kept_from = original.size() - suffix;
        if (suffix > 0 && edited[middle_end] == '\n' && (middle_end == 0 || edited[middle_end - 1] != '\r') &&
            kept_from > 0 && original[kept_from - 1] == '\r') {
            --suffix;
        }
        const std::size_t stretch_end = edited.size() - suffix;
        out.reserve(out.size() + edited.size() + edited.size() / 16);
        out.append(edited.substr(0, prefix));
        for (std::size_t i = prefix; i < stretch_end; ++i) {
            if (edited[i] == '\n' && (i == 0 || edited[i - 1] != '\r')) out += '\r';
            out += edited[i];
        }
        out.append(edited.substr(stretch_end));
    } else {
        out.append(edited);
    }
    if (!form.final_newline && out.ends_with('\n')) {
        out.pop_back();
        if (out.ends_with('\r')) out.pop_back();
    }
    return out;
}

}  // namespace corvexa::model
