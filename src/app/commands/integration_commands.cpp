/*
 * Answers the page's questions about agent integrations and installs or removes them. Each call
 * builds its own context from the app handle and the session service, does its work inside
 * run_blocking_io, and turns the resulting status into JSON. Install and remove share one path,
 * run_for_agent, and differ only in the function passed to it.
 */
#include "app/commands/integration_commands.h"

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "mcp/integrations.h"
#include "os/self_exe.h"
#include "sessions/session_manager.h"

namespace corvexa::app {

namespace {

namespace integrations = mcp::integrations;
using Sessions = std::shared_ptr<sessions::SessionManager>;

// A fresh context for one call: the agent homes of the user's home folder, the running executable
// (what registrations point to), the workspace folder and the real command-line runner.
Result<integrations::IntegrationContext> make_context(const AppHandle& app, const Sessions& sessions) {
    // Resolved before the context is built: without the executable's path the call fails here and
    // no operation runs.
    auto exe = os::executable_path();
    if (!exe) return fail(fmt::format("cannot resolve app path: {}", exe.error()));
    return integrations::IntegrationContext{.homes = skills::AgentHomes::make(app.home_dir(), {}, app.codex_dir()),
                                            .exe = *exe,
                                            .workspace = sessions->workspace(),
                                            .runner = integrations::run_agent_cli};
}

// Runs one operation for the agent the page names. Three failures end it early, each with its own
// text: an id that names no agent, a context that cannot be made, and the operation's own error.
template <class Operation>
Result<json> run_for_agent(const AppHandle& app, const Sessions& sessions, const std::string& id, Operation operation) {
    // Parsed outside the blocking work, so an unknown id is refused before any of it starts.
    auto agent = integrations::parse_agent(id);
    if (!agent) return fail(agent.error());
    return run_blocking_io("The integration", [&]() -> Result<json> {
        auto context = make_context(app, sessions);
        if (!context) return fail(context.error());
        auto done = operation(*agent, *context);
        if (!done) return fail(done.error());
        return integrations::to_json(*done);
    });
}

}  // namespace

void register_integration_commands(Dispatcher& d) {
    d.async(
        "mcp_integrations_status",
        [](AppHandle app, Sessions sessions) -> Result<json> {
            return run_blocking_io("The integration status", [&]() -> Result<json> {
                // One context serves all the rows, so a failure to make it fails the whole call
                // instead of leaving single rows out.
                auto context = make_context(app, sessions);
                if (!context) return fail(context.error());
                json rows = json::array();
                for (auto agent : integrations::kIntegrationAgents) {
                    // A status is a plain value with no error branch, so each agent in
                    // kIntegrationAgents gets one row, in that order.
                    rows.push_back(integrations::to_json(integrations::status(agent, *context)));
                }
                return rows;
            });
        },
        app(), shared<sessions::SessionManager>("sessions"));
    using Operation = Result<integrations::IntegrationStatus> (*)(integrations::IntegrationAgent,
                                                                  const integrations::IntegrationContext&);
    // Naming the function pointer type gives both pairs one type, which the list needs. For
    // example, mcp_integration_remove reaches run_for_agent with integrations::remove.
    for (auto [name, operation] : {std::pair<const char*, Operation>{"mcp_integration_install", integrations::install},
                                   std::pair<const char*, Operation>{"mcp_integration_remove", integrations::remove}}) {
        // The handler outlives this loop pass, so it captures the pointer by value.
        d.async(
            name,
            [operation](AppHandle app, Sessions sessions, std::string id) {
                return run_for_agent(app, sessions, id, operation);
            },
            app(), shared<sessions::SessionManager>("sessions"), arg<std::string>("agentId"));
    }
}

}  // namespace corvexa::app
