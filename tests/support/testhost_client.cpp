/*
 * Runs a host binary as a child with its own data and home directories under a given root, and
 * sends it commands over HTTP. The constructor waits for one READY line on the child's output and
 * takes the port and token from it; invoke needs both, and opens a new connection for each
 * command. If the start fails or the line does not match, port and token are not assigned.
 */
#include "support/testhost_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <regex>
#include <vector>

extern char** environ;

namespace corvexa::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TestHostProcess::TestHostProcess(const std::string& binary, const std::filesystem::path& root,
                                 std::map<std::string, std::string> environment,
                                 std::vector<std::string> arguments) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args{binary, "--data-dir", (root / "data").string(), "--home", (root / "home").string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Compares by name, the text before '=', so a variable given by the caller replaces the
    // inherited one instead of appearing twice.
    if (!environment.contains(text.substr(0, text.find('=')))) env_text.push_back(text);
  }
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  int spawned = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes the destructor skip the signal and the
    // wait.
    m_pid = -1;
    ::close(fds[0]);
    return;
  }
  FILE* out = ::fdopen(fds[0], "r");
  char line[512] = {};
  // Blocks until the child prints a line or closes its output. The latter is noticed because the
  // parent has closed its own copy of the write end.
  if (out && std::fgets(line, sizeof line, out)) {
    std::cmatch match;
    if (std::regex_match(line, match, std::regex(R"(READY http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"))) {
      m_port = match[1];
      m_token = match[2];
    }
  }
  // Closes fds[0] as well.
  if (out) std::fclose(out);
}

// Asks the child to end and then reaps it, blocking until it has exited.
TestHostProcess::~TestHostProcess() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

// Blocks until the whole response is read and returns its body parsed, whatever the HTTP status.
// Connection errors and a body that is not JSON are thrown.
nlohmann::ordered_json TestHostProcess::invoke(const std::string& command, const nlohmann::ordered_json& args) const {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(std::stoi(m_port))));
  http::request<http::string_body> request{http::verb::post, "/__bridge/invoke", 11};
  request.set(http::field::host, "127.0.0.1:" + m_port);
  request.set("X-Bridge-Token", m_token);
  request.set(http::field::content_type, "application/json");
  request.body() = nlohmann::ordered_json{{"cmd", command}, {"args", args}}.dump();
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return nlohmann::ordered_json::parse(response.body());
}

}  // namespace corvexa::testing
