#pragma once

// JPEG through libjpeg: what the row and plane decoders (codecs.cpp) share with the JPEG format's
// own decoding.

#include <csetjmp>
#include <cstdio>
#include <string_view>

#include <jpeglib.h>

namespace corvexa::images {

struct JpegReadError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    // The library's warnings are not shown, but two of them together say that the file ended inside
    // the image's data: the file ran out (the library then makes up an end marker) and the entropy
    // decoder needed more of it. The library goes on with grey rows; the decoding fails instead. (The
    // end alone, from a file that only lacks its end marker, is harmless.)
    bool file_ended = false;
    bool data_ran_short = false;
    [[nodiscard]] bool cut_short() const { return file_ended && data_ran_short; }
};

inline constexpr std::string_view kJpegCutShort = "Format error decoding Jpeg: Premature end of JPEG file";

// The library's error exit (a jump back to `jump` with the text) and its warnings.
void jpeg_fail(j_common_ptr info);
void jpeg_warning(j_common_ptr info, int level);

}  // namespace corvexa::images
