/*
 * Connects the text and file helpers to the dispatcher. Bodies pass their decoded arguments
 * straight to the text library, and the dispatcher encodes what comes back; the two hash commands
 * first go through a shared function that shapes their JSON. No state is kept between calls.
 */
#include "app/commands/text_commands.h"

#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "text/digests.h"
#include "text/file_helpers.h"
#include "text/jq_eval.h"

namespace corvexa::app {

namespace {

using Names = std::vector<std::string>;

// Gives {"hashes": {name: digest}, "bytes": n}, or passes the error on unchanged. `hashes` starts
// as an object, so an empty result is {} and not null, and a repeated name keeps its last digest.
Result<json> hash_result_json(Result<text::HashResult> result) {
    if (!result) return fail(std::move(result.error()));
    json hashes = json::object();
    for (const auto& [name, digest] : result->hashes) hashes[name] = digest;
    return json{{"hashes", std::move(hashes)}, {"bytes", result->bytes}};
}

}  // namespace

void register_text_commands(Dispatcher& d) {
    d.sync(
        "text_hashes",
        [](std::string text, Names algorithms) { return hash_result_json(text::text_hashes(text, algorithms)); },
        arg<std::string>("text"), arg<Names>("algorithms"));
    d.sync(
        "text_hmac",
        [](std::string text, std::string key, std::string algorithm) { return text::text_hmac(text, key, algorithm); },
        arg<std::string>("text"), arg<std::string>("key"), arg<std::string>("algorithm"));
    d.async(
        "file_hashes",
        [](std::string path, Names algorithms) { return hash_result_json(text::hash_file(path, algorithms)); },
        arg<std::string>("path"), arg<Names>("algorithms"));
    d.async(
        "jq_eval", [](std::string program, std::string input) { return text::jq_eval(program, input); },
        arg<std::string>("program"), arg<std::string>("input"));
    // Must come after the registration above, since set_kind aborts on a name it does not know.
    d.set_kind("jq_eval", JobKind::Jq);
    d.sync(
        "read_text_file", [](std::string path) { return text::read_text_file(path); }, arg<std::string>("path"));
    d.sync(
        "write_text_file", [](std::string path, std::string content) { return text::write_text_file(path, content); },
        arg<std::string>("path"), arg<std::string>("content"));
    d.sync(
        "file_to_data_uri", [](std::string path) { return text::file_to_data_uri(path); }, arg<std::string>("path"));
    d.sync(
        "write_base64_file", [](std::string path, std::string data) { return text::write_base64_file(path, data); },
        arg<std::string>("path"), arg<std::string>("data"));
}

}  // namespace corvexa::app
