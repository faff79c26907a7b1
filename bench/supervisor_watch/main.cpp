// Prints, for one tree of 50,000 files built in a temporary folder:
// - the start-up time of our recursive watcher (every folder watched) against `inotifywait -r`
//   reaching "Watches established." on the same tree;
// - the latency from a file change to the supervisor's restart request (with the real 500 ms
//   debounce, and the part above the debounce), and the raw event latency of both watchers.
// Usage: bench_supervisor_watch [files] [files-per-folder]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/fs_watch.h"
#include "projects/command_supervisor.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvexa::projects::CommandSupervisor;
using corvexa::projects::CommandTarget;
using corvexa::projects::ProcessState;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy so the caller's order stays as it is. The list must not be empty; an even count
// gives the upper middle, so 20 values yield the one at index 10.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void build_tree(const fs::path& root, int files, int per_folder) {
  for (int i = 0; i < files; ++i) {
    // Twenty leaf folders share one parent: with 50 files per folder, file 1234 lands in d1/e24,
    // and the default 50,000 files make 1,000 leaf folders under 50 parents.
    fs::path folder = root / ("d" + std::to_string(i / per_folder / 20)) / ("e" + std::to_string(i / per_folder));
    if (i % per_folder == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i;
  }
}

// A running `inotifywait` whose standard error (status lines) and output (events) we read.
struct Peer {
  // The -1 values mean not started or not open; after a successful start the struct owns the child
  // and both read ends until stop() is called.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  static std::optional<Peer> start(const fs::path& root, bool monitor) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 as
    // descriptors 1 and 2 do not carry the flag, so they stay open there.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> args{"inotifywait", "-r"};
    // With -m the child keeps reporting after its first event, which repeated probes rely on.
    if (monitor) args.push_back("-m");
    args.push_back(root.string());
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, so that vector must be complete by now and
    // unchanged until the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Peer peer;
    int rc = posix_spawnp(&peer.pid, "inotifywait", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that a read reports end of file once the child exits;
    // otherwise wait_for would block on a dead peer.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) return std::nullopt;
    peer.out = out_pipe[0];
    peer.err = err_pipe[0];
    return peer;
  }

  // Reads `fd` until `needle` shows up; false on end of file.
  static bool wait_for(int fd, const std::string& needle) {
    // Text is gathered across reads because the needle may be split between two of them. Whatever
    // follows it in the same read is dropped with this buffer.
    std::string seen;
    char buffer[4096];
    while (seen.find(needle) == std::string::npos) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so no zombie is left between rounds.
      waitpid(pid, nullptr, 0);
    }
    close(out);
    close(err);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  int per_folder = argc > 2 ? std::atoi(argv[2]) : 50;
  // mkdtemp overwrites the X characters in place, hence a mutable string.
  std::string pattern = (fs::temp_directory_path() / "supervisor-watch-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  build_tree(root, files, per_folder);
  std::size_t folders = 0;
  for (auto& entry : fs::recursive_directory_iterator(root)) folders += entry.is_directory();
  std::printf("tree: %d files in %zu folders (%s)\n", files, folders, root.c_str());

  constexpr int rounds = 5;
  std::vector<double> ours, peers;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto watcher = corvexa::os::Watcher::create([](const corvexa::os::Event&) {});
    if (!watcher || !(*watcher)->add(root)) {
      std::fprintf(stderr, "watcher failed\n");
      return 1;
    }
    ours.push_back(ms(Clock::now() - start));

    start = Clock::now();
    auto peer = Peer::start(root, true);
    if (!peer) {
      std::fprintf(stderr, "inotifywait not found (package inotify-tools)\n");
      return 1;
    }
    bool ready = Peer::wait_for(peer->err, "Watches established.");
    // Includes the launch of the child as well as its walk over the tree, and is taken before
    // stop() so the shutdown is not counted.
    peers.push_back(ms(Clock::now() - start));
    peer->stop();
    if (!ready) {
      std::fprintf(stderr, "inotifywait did not establish its watches\n");
      return 1;
    }
  }
  double our_start = median(ours), peer_start = median(peers);
  std::printf("start-up (median of %d): ours %.1f ms, inotifywait -r %.1f ms, ratio ours/peer %.2f\n", rounds, our_start,
              peer_start, our_start / peer_start);

  // Raw event latency: one change, time until each watcher reports it.
  std::vector<double> our_events, peer_events;
  {
    std::mutex mutex;
    std::condition_variable seen;
    std::optional<Clock::time_point> reported;
    auto watcher = corvexa::os::Watcher::create([&](const corvexa::os::Event& event) {
      if (event.path.ends_with("probe.txt")) {
        std::lock_guard lock(mutex);
        // One write can raise several events; only the first counts as the report.
        if (!reported) reported = Clock::now();
        seen.notify_all();
      }
    });
    (void)(*watcher)->add(root);
    auto peer = Peer::start(root, true);
    Peer::wait_for(peer->err, "Watches established.");
    fs::path target = root / "d0" / "e0" / "probe.txt";
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard lock(mutex);
        reported.reset();
      }
      auto written = Clock::now();
      // The temporary stream closes at the end of the statement, so the data is written before the
      // wait begins.
      std::ofstream(target) << i;
      // Waiting for the peer first does not lengthen our figure, since the callback stamps its own
      // time.
      bool peer_saw = Peer::wait_for(peer->out, "probe.txt");
      auto peer_at = Clock::now();
      std::unique_lock lock(mutex);
      seen.wait_for(lock, 2s, [&] { return reported.has_value(); });
      // Only probes seen by both sides count, so the two medians cover the same writes.
      if (reported && peer_saw) {
        our_events.push_back(ms(*reported - written));
        peer_events.push_back(ms(peer_at - written));
      }
      // The callback needs this mutex, so it is not held through the sleep.
      lock.unlock();
      std::this_thread::sleep_for(20ms);  // let each watcher's queue drain between probes
    }
    peer->stop();
  }
  if (!our_events.empty()) {
    std::printf("event latency (median of %zu): ours %.3f ms, inotifywait %.3f ms, ratio %.2f\n", our_events.size(),
                median(our_events), median(peer_events), median(our_events) / median(peer_events));
  }

  // Change to restart request through the supervisor, with the real debounce.
  std::mutex mutex;
  std::condition_variable requested;
  std::optional<Clock::time_point> stop_at;
  corvexa::projects::Ports ports;
  ports.process_state = [](const std::string&) { return std::optional<ProcessState>(ProcessState::Running); };
  // The supervisor's stop call is taken as the restart request; further calls in the same round
  // leave the first time in place.
  ports.stop = [&](const std::string&, bool) {
    std::lock_guard lock(mutex);
    if (!stop_at) stop_at = Clock::now();
    requested.notify_all();
  };
  ports.wait_until_stopped = [](const std::string&, std::chrono::milliseconds) { return false; };
  ports.resolve = [&](const std::string&, const std::string&, corvexa::projects::RequireTrust) {
    return std::optional<CommandTarget>(CommandTarget{root.string(), false, {"d0/**/*.ts"}, [] {}});
  };
  corvexa::projects::Timings timings;
  // No real process stands behind the ports, so both stop waits are zero, while the debounce keeps
  // its default.
  timings.forced_stop_wait = 0ms;
  timings.graceful_stop_wait = 0ms;
  auto supervisor = CommandSupervisor::create(ports, {}, timings);
  supervisor->on_process_state("cmd:bench", "bench", true, ProcessState::Running);
  std::vector<double> restarts;
  for (int i = 0; i < 10; ++i) {
    {
      std::lock_guard lock(mutex);
      stop_at.reset();
    }
    auto written = Clock::now();
    std::ofstream(root / "d0" / "e1" / "watched.ts") << i;
    std::unique_lock lock(mutex);
    // A round without a request within five seconds adds no sample.
    if (requested.wait_for(lock, 5s, [&] { return stop_at.has_value(); })) restarts.push_back(ms(*stop_at - written));
  }
  if (!restarts.empty()) {
    double latency = median(restarts);
    std::printf("change to restart request (median of %zu, debounce %lld ms): %.1f ms, %.1f ms above the debounce\n",
                restarts.size(), static_cast<long long>(timings.debounce.count()), latency,
                latency - static_cast<double>(timings.debounce.count()));
  }
  // Released before the tree is deleted and while the mutex and times its ports refer to still
  // exist.
  supervisor.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
