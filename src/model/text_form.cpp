#include "model/text_form.h"

#include <algorithm>

namespace corvexa::model {

TextForm TextForm::of(std::string_view text) {
    TextForm form;
    form.byte_order_mark = text.starts_with(kByteOrderMark);
    std::string_view body = without_byte_order_mark(text);
    // How many lines end with each line end: a line feed, a carriage return and line feed, a lone
    // carriage return; and which one the first line uses.
    std::size_t counts[3] = {0, 0, 0};
    int first = -1;
    for (std::size_t at = body.find_first_of("\r\n"); at != std::string_view::npos;
         at = body.find_first_of("\r\n", at + 1)) {
        int kind = 0;
        if (body[at] == '\r') {
            kind = at + 1 < body.size() && body[at + 1] == '\n' ? 1 : 2;
            if (kind == 1) ++at;
        }
        if (first < 0) first = kind;
        ++counts[kind];
    }
    constexpr std::string_view kEnds[3] = {"\n", "\r\n", "\r"};
    if (first >= 0) {
        int most = first;
        for (int kind = 0; kind < 3; ++kind) {
            if (counts[kind] > counts[most]) most = kind;
        }
        form.newline = kEnds[most];
    }
    // A blank text holds no line of its own to keep: what is written there is a new file's.
    form.final_newline = body.find_first_not_of(" \t\r\n") == std::string_view::npos || body.back() == '\n' ||
                         body.back() == '\r';
    return form;
}

std::string_view without_byte_order_mark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

std::string in_form(FileEditor /*editor*/, const TextForm& form, std::string_view original, std::string_view edited) {
    std::string out(form.byte_order_mark ? kByteOrderMark : std::string_view());
    if (form.newline != "\n") {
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
            if (edited[i] != '\n' || i == 0 || edited[i - 1] != '\r') {
                out += edited[i] == '\n' ? form.newline : std::string_view(&edited[i], 1);
            } else if (form.newline == "\r\n" || i > prefix) {
                out += '\n';
            }
            // Otherwise a line feed the edit put after a kept carriage return, which ends that line
            // already in a file whose lines end so: the edit's line end is the file's own.
        }
        out.append(edited.substr(stretch_end));
    } else {
        out.append(edited);
    }
    if (!form.final_newline) {
        if (out.ends_with('\n')) out.pop_back();
        if (out.ends_with('\r')) out.pop_back();
    }
    return out;
}

}  // namespace corvexa::model
