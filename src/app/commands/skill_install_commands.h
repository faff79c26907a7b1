#pragma once

namespace corvexa::app {

class Dispatcher;

// Installing skills and keeping them current, each command one job on the pool: recognising a source
// (skills_parse_install_source), previewing and installing it (skills_preview_install,
// skills_install), the catalog (skills_catalog, skills_catalog_refresh) and updates
// (skills_check_updates, skills_update, skills_update_all). A skills failure is answered as
// "<kind>: <message>". The GitHub clients reach GitHub itself unless a test host manages
// `skills::install::GitHubEndpoints` (loopback fakes); the application never does.
void register_skill_install_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
