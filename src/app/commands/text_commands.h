#pragma once

// The text tools' commands: digests (text_hashes, text_hmac, file_hashes), the jq evaluator
// (jq_eval) and the file helpers the pages open and save through (read_text_file, write_text_file,
// file_to_data_uri, write_base64_file).
//
// file_hashes and jq_eval run on the host's pool: a file of many gigabytes, or a jq program that
// runs until its time limit, must not hold up the command thread. The others are bounded (the
// readers by their size limits) and run synchronously.

namespace corvexa::app {

class Dispatcher;

void register_text_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
