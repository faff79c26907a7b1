/*
 * Starts and ends helper processes for window tests and looks at what runs below them. Both
 * process classes spawn in the constructor, keep the pid, and in the destructor end and reap a
 * child not yet reaped; a failed start leaves the pid at -1, which their other steps take as
 * nothing to do. The free functions read /proc and output files, so a test can follow a child
 * while it runs.
 */
#include "support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/proc_files.h"
#include "support/wait_until.h"

extern char** environ;

namespace corvexa::testing {

XDisplay::XDisplay() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive exec: dup it onto itself without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    // Nothing of the server's may hold the test's output open after the test ends.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read below would never see end of file
    // if the server died early.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return;
    }
    // Kept before the number is known, so the destructor ends the server even if it never reports
    // one.
    m_pid = pid;
    std::string number;
    // The server writes its display number and a newline once it is ready: the bytes "99\n" make
    // the name ":99". Each byte is waited for up to a minute, and with no digits the name stays
    // empty and ok() is false.
    pollfd wait{pipe_fds[0], POLLIN, 0};
    char c;
    while (poll(&wait, 1, 60000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(pipe_fds[0]);
    if (!number.empty()) m_name = ":" + number;
}

XDisplay::~XDisplay() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

TempFolder::TempFolder() {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X's.
    char pattern[] = "/tmp/corvexa-test-XXXXXX";
    path = mkdtemp(pattern);
}

TempFolder::~TempFolder() {
    // With an error code, a folder that cannot be removed is ignored instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The program is started without a PATH search, so the first entry of argv must be there and be a
// path.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output_folder) {
    static int counter = 0;
    // The test's pid and a running count keep the files of several children in one folder apart,
    // as in stderr-4242-1 and stderr-4242-2.
    const auto tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    m_stderr = output_folder / ("stderr-" + tag);
    const auto out = output_folder / ("stdout-" + tag);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Pointers are taken only once env_text is complete, since its growth could move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), envp.data()) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// Once the child is reaped, its status is kept and given again, as waitpid can deliver it only
// once. A child that never started gives nothing at once, without waiting.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (m_status || m_pid <= 0) return m_status;
    wait_until(
        [&] {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
            // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137, as a shell
            // reports it.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return m_status;
}

void ChildProcess::signal(int number) {
    // After reaping, the kernel may give the pid to another process, so no signal is sent then.
    if (m_pid > 0 && !m_status) kill(m_pid, number);
}

std::string ChildProcess::error_output() const { return read_file(m_stderr); }

std::vector<int> descendants(int root) {
    std::map<int, int> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto stat = read_proc_file(std::stoi(name), "stat");
        // A process may end between the listing and this read; it is then left out.
        if (!stat) continue;
        const std::string& text = *stat;
        // The name in parentheses may itself hold spaces and parentheses, so the fields are
        // counted from the last one: in "12 (a) b) S 1", the rest starts at "S 1", giving state S
        // and parent 1.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<int> found{root};
    // The list grows while it is walked, hence the index: with 20 below 10 and 30 below 20, root
    // 10 gives 10, 20, 30.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == found[i]) found.push_back(pid);
    return found;
}

// Empty when the process is already gone.
std::string command_name(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The whole file is read anew at each look, so text that arrives in several writes is still found.
bool wait_for_text(const std::filesystem::path& file, const std::string& needle, std::chrono::milliseconds limit) {
    return wait_until([&] { return read_file(file).find(needle) != std::string::npos; }, limit);
}

}  // namespace corvexa::testing
