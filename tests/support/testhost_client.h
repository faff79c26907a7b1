#pragma once
// Drives build/corvexa-testhost as a separate process, the way the page does: calls through
// POST /__bridge/invoke with the token of its READY line. Each instance has its own data folder
// and home under a temporary folder; the process is killed when the instance goes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvexa::testing {

class TestHostProcess {
 public:
  // `binary` is the built corvexa-testhost; `environment` entries are added to (or replace) the
  // test's own environment; `arguments` follow the data and home folders on its command line.
  TestHostProcess(const std::string& binary, const std::filesystem::path& root,
                  std::map<std::string, std::string> environment = {}, std::vector<std::string> arguments = {});
  ~TestHostProcess();
  TestHostProcess(const TestHostProcess&) = delete;
  TestHostProcess& operator=(const TestHostProcess&) = delete;

  [[nodiscard]] bool ready() const { return !m_token.empty(); }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] const std::string& port() const { return m_port; }
  [[nodiscard]] const std::string& token() const { return m_token; }
  // The answer object: {"ok": value} or {"err": text}.
  [[nodiscard]] nlohmann::ordered_json invoke(const std::string& command,
                                              const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) const;

 private:
  pid_t m_pid = -1;
  std::string m_port;
  std::string m_token;
};

}  // namespace corvexa::testing
