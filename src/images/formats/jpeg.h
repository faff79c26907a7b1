#pragma once

// JPEG through libjpeg: what the row and plane decoders (codecs.cpp) share with the JPEG format's
// own decoding.

#include <csetjmp>
#include <cstdio>
#include <string>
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
    // Looks at the decoding between the library's steps (`jpeg_watch_scans`).
    jpeg_progress_mgr progress = {};
};

inline constexpr std::string_view kJpegCutShort = "Format error decoding Jpeg: Premature end of JPEG file";

// The most scans a file may hold. libjpeg's own progression, for the most components a frame may
// have (ten), writes 60 scans, and real progressive photos hold about ten; each scan is a pass over
// every coefficient of the image, so a file of thousands of them (a few bytes each) keeps a decoder
// busy for minutes. Refused where the header reader finds the scans and again while decoding.
inline constexpr int kJpegMostScans = 100;
// Why such a file is refused, after "Format error decoding Jpeg: ".
[[nodiscard]] std::string jpeg_too_many_scans();

// The library's error exit (a jump back to `jump` with the text) and its warnings.
void jpeg_fail(j_common_ptr info);
void jpeg_warning(j_common_ptr info, int level);
// Has the library look, between its steps (every row of blocks of every scan it takes in, and every
// row it puts out), whether the image job was stopped or the file holds more scans than
// `kJpegMostScans`: either ends the decoding through `error`'s jump ("stopped", or the scans' text).
// libjpeg takes in every scan of a multi-scan file before its first row comes out, so the job's own
// look between rows comes only once all of them are done. `error` must be `info`'s error manager.
void jpeg_watch_scans(jpeg_decompress_struct& info, JpegReadError& error);

}  // namespace corvexa::images
