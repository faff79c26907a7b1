/*
 * Connects the page's updater calls to one shared `Updater`. Its options are fixed once, from the
 * application context or from a registered test feed; the four handlers then run its operations in
 * spawned tasks and answer through the call's reply. A check answers with what it found, and the
 * later calls name their release by `rid`. Download progress travels separately, as emitted
 * events.
 */
#include "app/updater_commands.h"

#include <fmt/format.h>

#include "config/app_context.h"
#include "os/self_exe.h"

namespace corvexa::app {
namespace {

struct Call {
    std::uint64_t rid = 0;
    json listener_id;  // echoed in each progress event so a page can tell its own download apart
};

// Arguments that are not an object take the same path as a missing `rid`, so the `onEvent` lookup
// below only runs on an object. A `rid` of -1, 1.5 or "7" is refused; 7 passes.
Result<Call> read_call(const Invocation& inv) {
    const json& args = inv.args;
    auto rid = args.is_object() ? args.find("rid") : args.end();
    if (rid == args.end() || !rid->is_number_unsigned())
        return fail(fmt::format("{} needs the release id `rid` of a check", inv.command));
    Call call{rid->get<std::uint64_t>(), nullptr};
    // An `onEvent` of another type is not an error: the id stays null and the progress events
    // carry null.
    if (auto id = args.find("onEvent"); id != args.end() && (id->is_string() || id->is_number())) call.listener_id = *id;
    return call;
}

updater::EventSink progress_emitter(const AppHandle& app, json listener_id) {
    return [app, listener_id = std::move(listener_id)](const updater::DownloadEvent& event) {
        json payload = {{"id", listener_id}};
        json body = updater::to_json(event);
        // The event's members join `id` at the top level of the payload, so one also named `id`
        // would replace the listener's.
        for (auto& [key, value] : body.items()) payload[key] = value;
        app.emit(kUpdaterDownloadEvent, payload);
    };
}

void answer(const Reply& reply, const Result<void>& result) {
    if (result) reply.ok(nullptr);
    else reply.err(result.error());
}

}  // namespace

std::shared_ptr<updater::Updater> make_updater(const AppHandle& app) {
    const auto& context = app.context();
    updater::UpdaterOptions options;
    options.current_version = context.package.version.to_string();
    options.user_agent = fmt::format("{}/{} (linux)", context.package.name, options.current_version);
    // Looked up only here, so a test feed must be registered before this call to have an effect.
    if (auto test_feed = app.state<UpdaterTestFeed>()) {
        options.feed = test_feed->feed;
        options.executable = test_feed->executable;
        options.loopback_http = updater::LoopbackHttp::Allow;
    } else {
        options.feed = {context.config.updater.endpoints, context.config.updater.pubkey};
        // Without a path every install fails with the reason, which is what the page shows.
        if (auto self = os::executable_path()) options.executable = *self;
    }
    return updater::Updater::create(std::move(options));
}

void register_updater_commands(Host& host, std::shared_ptr<updater::Updater> updater) {
    AppHandle app = host.handle();
    host.set_framework_handler("updater|check", [app, updater](Invocation& inv) {
        // The task holds its own copies of the updater and the reply, because `inv` is only a
        // reference to the handler's argument.
        app.spawn([updater, reply = inv.reply] {
            auto found = updater->check();
            if (!found) return reply.err(found.error());
            // An empty result inside a successful check becomes null, which keeps "nothing found"
            // apart from an error.
            reply.ok(*found ? updater::to_json(**found) : json(nullptr));
        });
    });
    host.set_framework_handler("updater|download", [app, updater](Invocation& inv) {
        auto call = read_call(inv);
        if (!call) return inv.reply.err(call.error());
        app.spawn([app, updater, call = *call, reply = inv.reply] {
            answer(reply, updater->download(call.rid, progress_emitter(app, call.listener_id)));
        });
    });
    host.set_framework_handler("updater|install", [app, updater](Invocation& inv) {
        auto call = read_call(inv);
        if (!call) return inv.reply.err(call.error());
        app.spawn([updater, rid = call->rid, reply = inv.reply] { answer(reply, updater->install(rid)); });
    });
    host.set_framework_handler("updater|download_and_install", [app, updater](Invocation& inv) {
        auto call = read_call(inv);
        if (!call) return inv.reply.err(call.error());
        app.spawn([app, updater, call = *call, reply = inv.reply] {
            answer(reply, updater->download_and_install(call.rid, progress_emitter(app, call.listener_id)));
        });
    });
}

}  // namespace corvexa::app
