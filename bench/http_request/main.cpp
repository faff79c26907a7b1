// 1,000 sequential requests (or the count given) to a capture server on 127.0.0.1, sent four ways in
// one run: `send_webhook` (a fresh client and connection per request, as the command does),
// `fetch_headers`, one curl process fetching the same number of URLs on fresh connections
// (the per-request cost once the process is up), and for reference one curl process per request.
// Prints the total and per-request time of each and the ratio ours / curl (below 1.0: faster).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "network/capture_server.h"
#include "network/webrequest.h"

namespace fs = std::filesystem;
using namespace corvexa;

namespace {

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void line(const char* what, int count, double seconds) {
    std::printf("%-34s %8.3f s  %8.1f us/request\n", what, seconds, seconds * 1e6 / count);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    auto started = network::CaptureServer::start(false, 0, [](const network::HttpRequest&) {});
    if (!started) {
        std::fprintf(stderr, "capture server failed to start: %s\n", started.error().c_str());
        return 1;
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/bench", (*started)->port());
    int failures = 0;

    const double ours = seconds_of([&] {
        for (int i = 0; i < count; ++i) {
            if (!network::send_webhook(url, "POST", {{"Content-Type", "application/json"}}, R"({"n":1})")) ++failures;
        }
    });
    const double headers = seconds_of([&] {
        for (int i = 0; i < count; ++i) {
            if (!network::fetch_headers(url)) ++failures;
        }
    });

    // One curl process, one URL per request; "Connection: close" makes each take a fresh
    // connection, as every send_webhook call does.
    const fs::path config = fs::temp_directory_path() / fmt::format("bench-http-request-{}.curlrc", ::getpid());
    {
        std::ofstream out(config);
        for (int i = 0; i < count; ++i) {
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string one_process = fmt::format(
        "curl -s -S -X POST -H 'Content-Type: application/json' -H 'Connection: close' -d '{{\"n\":1}}' -K '{}'",
        config.string());
    int curl_status = 0;
    const double curl_batch = seconds_of([&] { curl_status |= std::system(one_process.c_str()); });
    const int spawned_count = std::min(count, 200);
    const std::string single = fmt::format(
        "curl -s -S -o /dev/null -X POST -H 'Content-Type: application/json' -d '{{\"n\":1}}' '{}'", url);
    const double curl_each = seconds_of([&] {
        for (int i = 0; i < spawned_count; ++i) curl_status |= std::system(single.c_str());
    });
    fs::remove(config);
    (*started)->stop();

    std::printf("%d sequential requests to a loopback capture server\n", count);
    line("send_webhook", count, ours);
    line("fetch_headers", count, headers);
    line("curl, one process", count, curl_batch);
    line(fmt::format("curl, a process each ({} runs)", spawned_count).c_str(), spawned_count, curl_each);
    std::printf("ratio send_webhook / curl (one process):  %.2f\n", ours / curl_batch);
    std::printf("ratio fetch_headers / curl (one process): %.2f\n", headers / curl_batch);
    std::printf("ratio send_webhook / curl (process each): %.2f\n",
                (ours / count) / (curl_each / spawned_count));
    if (failures != 0 || curl_status != 0) {
        std::fprintf(stderr, "%d of our requests failed; curl status %d\n", failures, curl_status);
        return 1;
    }
    return 0;
}
