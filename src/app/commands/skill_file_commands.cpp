/*
 * Registers the commands that work on single skill installs and their files. File commands turn
 * the install id into a ResolvedInstall, run one fs_ops function on it and, if it changes the
 * folder, pass the outcome through a helper that informs the watcher and drops the cached listing.
 * Commands on whole installs hand the store, tool list and agent homes to skills::ops and do no
 * such bookkeeping here. Skills errors become message text before they leave a handler, and the
 * bulk commands report them per id.
 */
#include "agents/agent_tools.h"
#include "app/commands/skill_commands.h"
#include "app/dispatcher.h"
#include "os/file_manager.h"
#include "skills/fs_ops.h"
#include "skills/listing.h"
#include "skills/ops.h"
#include "skills/store.h"

namespace corvexa::app {

namespace {

using skills::SkillStore;
using Skills = std::shared_ptr<SkillStore>;
using Tools = std::shared_ptr<agents::AgentToolStore>;
using skills::fs_ops::ResolvedInstall;

// The callback owns a share of the tool store, so it stays valid wherever it is kept, and it
// fetches the list when called, not when made.
skills::ToolList tool_list(const Tools& tools) {
    return [tools] { return tools->list(); };
}

// Finds the install behind an id and already turns a failure into text. That is why handlers pass
// install.error() on unchanged but call to_message() on errors that come straight from fs_ops.
Result<ResolvedInstall> resolved(const AppHandle& app, SkillStore& store, const Tools& tools, const std::string& id) {
    auto install = skills::fs_ops::resolve_install(store, tool_list(tools), skill_agent_homes(app, store), id);
    if (!install) return fail(install.error().to_message());
    return std::move(*install);
}

// After a successful change inside the install: the watcher is told it was ours, the listing goes.
template <class T>
Result<T> changed(SkillStore& store, const ResolvedInstall& install, skills::SkillResult<T> result) {
    // The file operation has already run as an argument of this call. On failure the function
    // returns here, so no write of ours is noted and the cached listing stays.
    if (!result) return fail(result.error().to_message());
    // The note covers the whole install folder, not the single file, together with the current
    // time.
    store.own_writes().note(install.install_dir, skills::MonoClock::now());
    store.invalidate_listing();
    // A void result has no value to move out. With if constexpr the other branch is discarded for
    // void, where dereferencing the result would not compile.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Converts a result as changed does, but without the note and the invalidation, for operations
// that leave the install's files alone. A mutating command that used it would keep serving the old
// cached listing.
template <class T>
Result<T> answer(skills::SkillResult<T> result) {
    if (!result) return fail(result.error().to_message());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Folds success and failure into one BulkResult, with either install or error filled, so a failed
// item becomes an entry in the answer and does not fail the whole command.
json install_json(skills::SkillResult<skills::SkillInstall>&& result, std::string id) {
    skills::BulkResult out{std::move(id), std::nullopt, std::nullopt};
    if (result) out.install = std::move(*result);
    else out.error = result.error().to_message();
    return skills::to_json(out);
}

}  // namespace

// The store and tools descriptors are made once and reused by all registrations below. They stand
// for the second and third lambda parameters, after the app handle.
void register_skill_file_commands(Dispatcher& d) {
    const auto store = shared<SkillStore>("store");
    const auto tools = shared<agents::AgentToolStore>("tools");
    d.sync(
        "skills_list_files",
        [](AppHandle app, Skills s, Tools t, std::string id) -> Result<json> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            auto files = skills::fs_ops::list_files(*install);
            if (!files) return fail(files.error().to_message());
            // An install without entries is answered with an empty array, because out starts as
            // one.
            json out = json::array();
            for (const auto& entry : *files) out.push_back(skills::fs_ops::to_json(entry));
            return out;
        },
        app(), store, tools, arg<std::string>("installId"));
    d.sync(
        "skills_read_file",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string rel) -> Result<json> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            // Reading changes nothing, so the result does not go through changed and the cached
            // listing survives.
            auto content = skills::fs_ops::read_text_file(*install, rel);
            if (!content) return fail(content.error().to_message());
            return skills::fs_ops::to_json(*content);
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("relPath"));
    d.sync(
        "skills_write_file",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string rel, std::string content,
           std::optional<model::FileStamp> expected) -> Result<json> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            // A missing expectedStamp reaches write_file as an empty optional. changed has already
            // made any error into text, so stamp.error() is passed on as it is in the next line.
            auto stamp = changed(*s, *install, skills::fs_ops::write_file(*install, rel, content, expected));
            if (!stamp) return fail(stamp.error());
            return skills::fs_ops::to_json(*stamp);
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("relPath"), arg<std::string>("content"),
        opt<model::FileStamp>("expectedStamp"));
    d.sync(
        "skills_create_file",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string rel, bool is_dir) -> Result<void> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            // One command covers files and folders; is_dir tells create_entry which of the two to
            // make.
            return changed(*s, *install, skills::fs_ops::create_entry(*install, rel, is_dir));
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("relPath"), arg<bool>("isDir"));
    d.sync(
        "skills_delete_file",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string rel) -> Result<void> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            // A delete leaves no value to answer with, so changed is used here in its void form,
            // as it is for create and rename.
            return changed(*s, *install, skills::fs_ops::delete_entry(*install, rel));
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("relPath"));
    // Both paths go with the one resolved install, and no second install id is accepted. Copying
    // between roots has its own commands below.
    d.sync(
        "skills_rename_file",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string from, std::string to) -> Result<void> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            return changed(*s, *install, skills::fs_ops::rename_entry(*install, from, to));
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("from"), arg<std::string>("to"));
    d.sync(
        "skills_reveal",
        [](AppHandle app, Skills s, Tools t, std::string id) -> Result<void> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            skills::fs_ops::Reveal show = os::show_in_file_manager;
            // The revealer pointer lives only as long as this if statement, so its function is put
            // into show for the call that follows.
            if (auto revealer = app.state<skills::fs_ops::SkillRevealer>()) show = revealer->show;
            // Showing a folder does not alter it, hence answer and not changed.
            return answer(skills::fs_ops::reveal(*install, show));
        },
        app(), store, tools, arg<std::string>("installId"));
    // The body is optional, so a request can carry frontmatter changes alone. The changes list
    // itself is a required argument, though it may be empty. As this writes into the install, the
    // outcome goes through changed like a plain file write.
    d.sync(
        "skills_write_skill_md",
        [](AppHandle app, Skills s, Tools t, std::string id, std::optional<std::string> body,
           std::vector<skills::frontmatter::FrontmatterChange> changes, std::optional<model::FileStamp> expected) -> Result<json> {
            auto install = resolved(app, *s, t, id);
            if (!install) return fail(install.error());
            auto stamp = changed(*s, *install, skills::fs_ops::write_skill_md(*install, body, changes, expected));
            if (!stamp) return fail(stamp.error());
            return skills::fs_ops::to_json(*stamp);
        },
        app(), store, tools, arg<std::string>("installId"), opt<std::string>("body"),
        arg<std::vector<skills::frontmatter::FrontmatterChange>>("changes"), opt<model::FileStamp>("expectedStamp"));
    d.sync(
        "skills_diff_installs",
        [](AppHandle app, Skills s, Tools t, std::string a, std::string b) -> Result<json> {
            // Both ids are looked up in the same listing, so the two installs are compared from
            // one view of the skills. This command therefore does not use resolved.
            auto listing = skills::find_listing(t->list(), skill_agent_homes(app, *s), *s);
            auto entries = skills::ops::diff_installs(listing, a, b);
            if (!entries) return fail(entries.error().to_message());
            json out = json::array();
            for (const auto& entry : *entries) out.push_back(skills::ops::to_json(entry));
            return out;
        },
        app(), store, tools, arg<std::string>("aId"), arg<std::string>("bId"));
    d.sync(
        "skills_apply_fix",
        [](AppHandle app, Skills s, Tools t, std::string id, skills::ops::FixId fix, std::optional<json> payload) -> Result<json> {
            // A missing payload becomes JSON null, so apply_fix is handed a JSON value in either
            // case and cannot tell an absent payload from a null one. Note the argument order: the
            // store comes first here, while create_skill, copy_install, duplicate and
            // delete_install take the tool list first.
            auto message = skills::ops::apply_fix(*s, tool_list(t), skill_agent_homes(app, *s), id, fix, payload.value_or(json(nullptr)));
            if (!message) return fail(message.error().to_message());
            return json(*message);
        },
        app(), store, tools, arg<std::string>("installId"), arg<skills::ops::FixId>("fixId"), opt<json>("payload"));
    d.sync(
        "skills_create",
        [](AppHandle app, Skills s, Tools t, std::string root, std::string name, skills::ops::SkillTemplate kind,
           std::string description) -> Result<json> {
            // The new install comes back as JSON in the same form as a copied or duplicated one,
            // so the page can treat the three answers alike.
            auto install = skills::ops::create_skill(tool_list(t), *s, skill_agent_homes(app, *s), root, name, kind, description);
            if (!install) return fail(install.error().to_message());
            return skills::to_json(*install);
        },
        app(), store, tools, arg<std::string>("rootId"), arg<std::string>("name"), arg<skills::ops::SkillTemplate>("template"),
        arg<std::string>("description"));
    d.sync(
        "skills_copy_to_root",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string root, skills::ops::ConflictPolicy policy) -> Result<json> {
            // The conflict policy is a required argument: no default is filled in here, so the
            // caller has to decide what happens when the target already has the skill.
            auto install = skills::ops::copy_install(tool_list(t), *s, skill_agent_homes(app, *s), id, root, policy);
            if (!install) return fail(install.error().to_message());
            return skills::to_json(*install);
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("rootId"),
        arg<skills::ops::ConflictPolicy>("conflict"));
    d.sync(
        "skills_copy_to_root_bulk",
        [](AppHandle app, Skills s, Tools t, std::vector<std::string> ids, std::string root,
           skills::ops::ConflictPolicy policy) -> json {
            // One set of homes, one target root and one policy serve the whole batch. Copies are
            // made in the order of the ids and nothing here undoes earlier ones when a later one
            // fails. With three ids and the second failing, the answer has install, error,
            // install.
            auto homes = skill_agent_homes(app, *s);
            json out = json::array();
            for (const auto& id : ids) out.push_back(install_json(skills::ops::copy_install(tool_list(t), *s, homes, id, root, policy), id));
            return out;
        },
        app(), store, tools, arg<std::vector<std::string>>("installIds"), arg<std::string>("rootId"),
        arg<skills::ops::ConflictPolicy>("conflict"));
    d.sync(
        "skills_duplicate",
        [](AppHandle app, Skills s, Tools t, std::string id, std::string name, std::optional<std::string> root) -> Result<json> {
            // Without targetRootId the root arrives as an empty optional, and the choice of root
            // is left to duplicate.
            auto install = skills::ops::duplicate(tool_list(t), *s, skill_agent_homes(app, *s), id, name, root);
            if (!install) return fail(install.error().to_message());
            return skills::to_json(*install);
        },
        app(), store, tools, arg<std::string>("installId"), arg<std::string>("newName"), opt<std::string>("targetRootId"));
    d.sync(
        "skills_delete",
        [](AppHandle app, Skills s, Tools t, std::string id) -> Result<json> {
            auto message = skills::ops::delete_install(tool_list(t), *s, skill_agent_homes(app, *s), id);
            if (!message) return fail(message.error().to_message());
            // The install is gone after a success, so the answer is the message from
            // delete_install and not an install.
            return json(*message);
        },
        app(), store, tools, arg<std::string>("installId"));
    d.sync(
        "skills_delete_bulk",
        [](AppHandle app, Skills s, Tools t, std::vector<std::string> ids) -> json {
            auto homes = skill_agent_homes(app, *s);
            json out = json::array();
            for (const auto& id : ids) {
                // install_json does not fit here because a delete yields a message, not an
                // install. A successful entry has neither install nor error, so success shows in
                // the absence of an error, and the message of the single delete is dropped.
                skills::BulkResult result{id, std::nullopt, std::nullopt};
                // Each id is tried on its own, a repeated one included: an id listed twice leads
                // to two calls and two entries, the second reporting whatever the repeated delete
                // gives.
                auto message = skills::ops::delete_install(tool_list(t), *s, homes, id);
                if (!message) result.error = message.error().to_message();
                out.push_back(skills::to_json(result));
            }
            return out;
        },
        app(), store, tools, arg<std::vector<std::string>>("installIds"));
}

}  // namespace corvexa::app
