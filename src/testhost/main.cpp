// corvexa-testhost mcp --endpoint-file FILE   (the stdio relay, as `corvexa mcp`)
// corvexa-testhost [--data-dir DIR] [--home DIR] [--codex-home DIR] [--update-feed URL --update-pubkey KEY] [--update-target PATH]
//                  [--server-timeout-ms N] [--max-connections N]
//                  [--dns-port N] [--whois-server HOST] [--whois-port N] [--github-base URL]
//
// The core with a virtual "main" window, reachable over HTTP on 127.0.0.1 so that browser tests drive
// the real page against the real core. Prints one line "READY http://127.0.0.1:PORT/?token=TOKEN" when
// it is ready and ends on SIGTERM. A test tool: never installed, loopback only, token required.
// The updater never reaches the real feed or replaces this program: it asks only --update-feed (a
// loopback address is allowed) and installs over --update-target (default: a file in the data folder).
// --server-timeout-ms and --max-connections shorten the HTTP side's time-outs (all of them) and its
// connection cap, so that tests can reach them. --dns-port sends DNS queries to that port of the
// chosen name server, --whois-server and --whois-port replace IANA's WHOIS server (scripted peers).
// --github-base sends the skills code's GitHub requests to a fake GitHub: URL/api, URL/codeload and
// URL/raw stand for the REST API, the tarball service and the raw-file service. --codex-home is the
// CODEX_HOME the core sees; without it CODEX_HOME is cleared, so Codex's folder is the test home's.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "app/commands/image_commands.h"
#include "app/commands/network_commands.h"
#include "app/early_state.h"
#include "app/host.h"
#include "app/setup.h"
#include "app/updater_commands.h"
#include "config/app_context.h"
#include "os/allocator.h"
#include "config/assets.h"
#include "desktop/test_hooks.h"
#include "mcp/relay.h"
#include "processes/quit_guard.h"
#include "skills/install/github.h"
#include "testhost/server.h"
#include "testhost/test_backend.h"
#include "images/encode.h"
#include "images/image_worker.h"
#include "images/svg.h"
#include "text/jq_eval.h"

namespace fs = std::filesystem;
using namespace corvexa;

namespace {

struct Arguments {
    fs::path data_dir;
    fs::path home_dir;
    std::optional<fs::path> codex_home;
    std::string update_feed;
    std::string update_pubkey;
    fs::path update_target;
    http::Limits limits = testhost::kServerLimits;
    app::LookupOverrides lookups;
    std::optional<std::string> github_base;
};

std::optional<std::size_t> count_argument(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

Result<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if ((a == "--data-dir" || a == "--home") && i + 1 < argc) {
            fs::path value = fs::absolute(argv[++i]);
            (a == "--data-dir" ? args.data_dir : args.home_dir) = value;
        } else if (a == "--codex-home" && i + 1 < argc) {
            args.codex_home = fs::absolute(argv[++i]);
        } else if ((a == "--update-feed" || a == "--update-pubkey") && i + 1 < argc) {
            (a == "--update-feed" ? args.update_feed : args.update_pubkey) = argv[++i];
        } else if (a == "--update-target" && i + 1 < argc) {
            args.update_target = fs::absolute(argv[++i]);
        } else if ((a == "--server-timeout-ms" || a == "--max-connections") && i + 1 < argc) {
            auto value = count_argument(argv[++i]);
            if (!value) return fail(fmt::format("{} needs a positive number, not {}", a, argv[i]));
            if (a == "--max-connections") {
                args.limits.max_connections = *value;
            } else {
                const std::chrono::milliseconds timeout(*value);
                args.limits.idle_timeout = args.limits.head_timeout = args.limits.body_timeout = args.limits.write_timeout =
                    args.limits.linger = timeout;
            }
        } else if ((a == "--dns-port" || a == "--whois-port") && i + 1 < argc) {
            auto value = count_argument(argv[++i]);
            if (!value || *value > 65535) return fail(fmt::format("{} needs a port number, not {}", a, argv[i]));
            (a == "--dns-port" ? args.lookups.dns_port : args.lookups.whois_port) = static_cast<std::uint16_t>(*value);
        } else if (a == "--github-base" && i + 1 < argc) {
            args.github_base = argv[++i];
        } else if (a == "--whois-server" && i + 1 < argc) {
            args.lookups.whois_server = argv[++i];
        } else {
            return fail(fmt::format("unknown argument {}; usage: corvexa-testhost [--data-dir DIR] [--home DIR] [--codex-home DIR] "
                                    "[--update-feed URL --update-pubkey KEY] [--update-target PATH] "
                                    "[--server-timeout-ms N] [--max-connections N] "
                                    "[--dns-port N] [--whois-server HOST] [--whois-port N] [--github-base URL]",
                                    a));
        }
    }
    return args;
}

Result<std::string> random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("getrandom: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

Result<fs::path> make_temp_dir(const char* what) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/corvexa-testhost-{}-XXXXXX", tmp && *tmp ? tmp : "/tmp", what);
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
    return fs::path(pattern);
}

// Written to by the handler of the ending signals, read by the thread that ends the host.
int g_exit_pipe[2] = {-1, -1};

void on_exit_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_exit_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    // Agent sessions started here are wired to this executable's relay, as they are to the
    // application's: the same first argument selects the same relay mode.
    if (argc > 1 && std::string_view(argv[1]) == "mcp") {
        int code = mcp::relay::run(std::vector<std::string>(argv + 2, argv + argc));
        std::fflush(nullptr);
        ::_exit(code);
    }
    // The jq evaluator's, the SVG renderer's, the AVIF encoder's and the image commands' helper modes, as in the
    // application: this executable answers them too.
    const std::string_view limit = argc >= 3 ? argv[2] : "", parent = argc >= 4 ? argv[3] : "";
    if (argc >= 2 && argv[1] == text::kJqWorkerMode) return text::run_jq_worker(limit, parent);
    if (argc >= 2 && argv[1] == images::kSvgWorkerMode) return images::run_svg_worker(limit, parent);
    if (argc >= 2 && argv[1] == images::kAvifWorkerMode) return images::run_avif_worker(limit, parent);
    if (argc >= 2 && argv[1] == images::kImageWorkerMode)
        return images::run_image_worker(limit, parent, app::run_image_command_here, desktop::test_hooks::image_job_probe);
    // It carries the page's calls as the window's process does, and is set up as that one is.
    os::keep_large_blocks();
    text::set_jq_worker_program("/proc/self/exe");
    images::set_svg_worker_program("/proc/self/exe");
    images::set_avif_worker_program("/proc/self/exe");
    images::set_image_worker_program("/proc/self/exe");
    auto args = parse_arguments(argc, argv);
    if (!args) {
        fmt::print(stderr, "corvexa-testhost: {}\n", args.error());
        return 2;
    }
    // The ending signals run a handler that wakes the waiting thread below. A handler, not sigwait:
    // libraries start threads of their own while they load, before main, and those never block the
    // signals, so a signal that reaches one of them would otherwise end the process then and there.
    // The threads started below block them, so only the waiting thread or a library's sees them.
    if (::pipe2(g_exit_pipe, O_CLOEXEC) != 0) {
        fmt::print(stderr, "corvexa-testhost: cannot make the signal pipe: {}\n", std::strerror(errno));
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&signals, sig);
        ::sigaction(sig, &action, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<fs::path> temporary;
    for (auto [dir, what] : {std::pair{&args->data_dir, "data"}, std::pair{&args->home_dir, "home"}}) {
        if (!dir->empty()) continue;
        auto made = make_temp_dir(what);
        if (!made) {
            fmt::print(stderr, "corvexa-testhost: {}\n", made.error());
            return 1;
        }
        *dir = *made;
        temporary.push_back(*made);
    }
    // Everything in this process that looks at the home folder, or at the base folders derived from
    // it, sees the test's own; the real user's folders stay untouched.
    ::setenv("HOME", args->home_dir.c_str(), 1);
    if (args->codex_home) ::setenv("CODEX_HOME", args->codex_home->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
    for (auto [name, relative] : {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CONFIG_HOME", ".config"},
                                  std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
        ::setenv(name, (args->home_dir / relative).c_str(), 1);
    }

    auto token = random_token();
    if (!token) {
        fmt::print(stderr, "corvexa-testhost: {}\n", token.error());
        return 1;
    }

    auto context = std::make_shared<config::AppContext>(config::generate_context(config::embedded_assets()));
    auto host = app::Host::create(
        {.context = context, .data_dir = args->data_dir, .home_dir = args->home_dir, .codex_dir = {}, .pool_max_threads = 64,
         .pool_idle_threads = 4});
    if (!host) {
        fmt::print(stderr, "corvexa-testhost: {}\n", host.error());
        return 1;
    }

    testhost::TestBackend backend(**host);
    auto server = testhost::Server::start({
        .token = *token,
        .assets = context->assets,
        .window_exists = [&backend](std::string_view label) { return backend.has_window(label); },
        .invoke = [&backend](app::Invocation inv) { backend.invoke(std::move(inv)); },
        .io_threads = 2,
        .limits = args->limits,
    });
    if (!server) {
        fmt::print(stderr, "corvexa-testhost: {}\n", server.error());
        return 1;
    }
    backend.set_server(server->get());
    (*host)->attach(&backend);
    backend.install_framework_handlers();

    // The same early shared objects and the same ordered setup as the window.
    app::AppHandle handle = (*host)->handle();
    handle.manage(std::make_shared<app::WebhookRequestLog>());
    handle.manage(std::make_shared<app::WebhookServerSlot>());
    handle.manage(std::make_shared<processes::QuitGuard>());
    handle.manage(std::make_shared<app::LookupOverrides>(args->lookups));
    if (args->github_base) {
        const std::string& base = *args->github_base;
        handle.manage(std::make_shared<skills::install::GitHubEndpoints>(
            skills::install::GitHubEndpoints{base + "/api", base + "/codeload", base + "/raw"}));
    }
    app::UpdaterTestFeed feed;
    if (!args->update_feed.empty()) feed.feed.endpoints = {args->update_feed};
    feed.feed.pubkey = args->update_pubkey;
    feed.executable = args->update_target.empty() ? args->data_dir / "update-target" : args->update_target;
    handle.manage(std::make_shared<app::UpdaterTestFeed>(std::move(feed)));
    app::register_updater_commands(**host, app::make_updater(handle));
    if (auto started = app::setup(handle); !started) {
        fmt::print(stderr, "{}\n", started.error());
        (*server)->stop();
        (*host)->shutdown();
        for (const auto& dir : temporary) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        return 1;
    }

    std::fflush(stderr);
    fmt::print("READY {}/?token={}\n", (*server)->origin(), *token);
    std::fflush(stdout);

    // Ends on SIGTERM (or SIGINT/SIGHUP) like the window, or when the core asks to exit.
    std::thread signal_waiter([&backend, signals] {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(g_exit_pipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) backend.request_exit(0);
    });
    const int code = backend.wait_for_exit();
    (*host)->run_exit_hooks(code);
    (*server)->stop();
    (*host)->shutdown();
    for (const auto& dir : temporary) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The signal thread may still be waiting; the process ends here either way.
    signal_waiter.detach();
    std::_Exit(code);
}
