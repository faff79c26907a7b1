#pragma once
// The dispatcher: the one mechanism that answers every application command of the page.
//
// A command is registered once with its name, the way it is answered and its parameter list:
//
//     void register_project_commands(Dispatcher& d) {
//         d.sync("project_rename",
//                [](std::shared_ptr<ProjectStore> store, std::string id, std::string name) {
//                    return project_rename(*store, id, name);          // Result<ProjectView>
//                },
//                shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<std::string>("name"));
//         d.async("project_restart", ..., shared<ProjectStore>("store"), ...);
//     }
//
// Each module keeps its commands in its own file with one `register_<module>_commands(Dispatcher&)`
// and adds that function to `register_all_commands` (src/app/commands.cpp), which setup calls. A name
// is registered only together with its real body: a name nobody registered is answered by the host
// with "Command {} not found".
//
// Parameter kinds, taken strictly in the listed order; the first that fails answers the call and
// nothing after it is looked at (so a missing argument is reported only once the shared objects in
// front of it were found):
//   shared<T>(key)   the object of type T managed on the AppHandle; `key` only names it in the error
//   app()            the AppHandle; never fails
//   arg<T>(key)      required JSON argument decoded into T (text, bool, integers, lists, records, enums)
//   opt<T>(key)      optional argument as std::optional<T>: an absent key and JSON null both give none
// A payload that is not a JSON object means every key is absent; a raw bytes payload fails every key.
//
// The body returns `Result<T>`, `T`, `Result<void>` or nothing. A value is answered as JSON (through
// `ResultEncoder<T>`), nothing as null, an error text rejects the call unchanged.
//
// Threads: `sync` commands run on the host's command thread, one at a time in call order; `async`
// commands are moved whole into a job on the host's pool, which decodes the arguments itself, so
// even their argument errors are answered from the job. Registration happens during setup, before
// the first call is served; the table is read-only afterwards.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/argument_codec.h"
#include "app/host.h"
#include "common/result.h"

namespace corvexa::app {

// What a parameter reads from one call.
struct CallView {
    const AppHandle& app;
    const std::string& command;
    // Mutable so that a text argument can be moved out: each parameter reads its own key once.
    json& args;
    const std::optional<std::string>& bytes;
    const RepeatedKeys* repeated_keys = nullptr;
};

// "invalid args `{key}` for command `{command}`: {reason}"
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The JSON value of `key`, or null when the key counts as absent. Fails (with the full "invalid
// args" text) for a bytes payload or a parameter without a name.
[[nodiscard]] Result<json*> find_argument(const CallView& call, std::string_view key);

// For a record that names each key once: "duplicate field `k`" when the argument's object repeated
// a key, as the text decoder words it.
template <class T>
[[nodiscard]] Result<void> check_repeated_keys(const CallView& call, std::string_view key) {
    if constexpr (model::UniqueKeysRecord<T>) {
        if (call.repeated_keys) {
            if (auto found = call.repeated_keys->find(key); found != call.repeated_keys->end()) {
                return fail(invalid_args(key, call.command, fmt::format("duplicate field `{}`", found->second)));
            }
        }
    }
    return {};
}

// One argument's value as T. A text is moved out of the call's arguments, not copied: it may be a
// document of a gibibyte, which would otherwise be held twice while the command runs.
template <class T>
[[nodiscard]] Result<T> take_argument(json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) return std::move(value.get_ref<std::string&>());
    }
    return ArgumentCodec<T>::decode(value);
}

// Text of a body or job that ended by throwing instead of returning: the pool's description of the
// failure, which asynchronous commands answer or append to their own texts.
[[nodiscard]] std::string failed_work_text(std::string_view what);

// ---- parameter kinds ------------------------------------------------------------------------

template <class T>
struct SharedParam {
    using value_type = std::shared_ptr<T>;
    std::string_view key;
    [[nodiscard]] Result<value_type> take(const CallView& call) const {
        if (auto object = call.app.template state<T>()) return object;
        return fail(fmt::format("`{}` of command `{}` needs a shared object that was never registered", key,
                                call.command));
    }
};

struct AppParam {
    using value_type = AppHandle;
    [[nodiscard]] Result<value_type> take(const CallView& call) const { return call.app; }
};

template <class T>
struct RequiredParam {
    using value_type = T;
    std::string_view key;
    [[nodiscard]] Result<value_type> take(const CallView& call) const {
        auto found = find_argument(call, key);
        if (!found) return fail(std::move(found.error()));
        if (*found == nullptr) {
            return fail(invalid_args(key, call.command,
                                     fmt::format("command {} missing required key {}", call.command, key)));
        }
        if (auto unique = check_repeated_keys<T>(call, key); !unique) return fail(std::move(unique.error()));
        auto decoded = take_argument<T>(**found);
        if (!decoded) return fail(invalid_args(key, call.command, decoded.error()));
        return std::move(*decoded);
    }
};

template <class T>
struct OptionalParam {
    using value_type = std::optional<T>;
    std::string_view key;
    [[nodiscard]] Result<value_type> take(const CallView& call) const {
        auto found = find_argument(call, key);
        if (!found) return fail(std::move(found.error()));
        if (*found == nullptr || (*found)->is_null()) return value_type{};
        if (auto unique = check_repeated_keys<T>(call, key); !unique) return fail(std::move(unique.error()));
        auto decoded = take_argument<T>(**found);
        if (!decoded) return fail(invalid_args(key, call.command, decoded.error()));
        return value_type{std::move(*decoded)};
    }
};

template <class T>
[[nodiscard]] constexpr SharedParam<T> shared(std::string_view key) { return {key}; }
[[nodiscard]] constexpr AppParam app() { return {}; }
template <class T>
[[nodiscard]] constexpr RequiredParam<T> arg(std::string_view key) { return {key}; }
template <class T>
[[nodiscard]] constexpr OptionalParam<T> opt(std::string_view key) { return {key}; }

// ---- answers --------------------------------------------------------------------------------

namespace detail {

// An answer's texts move into it instead of being copied: a jq output may be as large as its
// document. Only a value the body returned (an rvalue: T is not a reference) is moved from.
template <class T>
Result<json> encode_answer(T&& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json(std::move(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        json out = json::array();
        for (auto& text : value) out.push_back(std::move(text));
        return out;
    } else {
        return ResultEncoder<std::decay_t<T>>::encode(value);
    }
}

template <class R>
struct BodyResult {  // a plain value
    static Result<json> encode(R&& value) { return encode_answer(std::forward<R>(value)); }
};
template <class T>
struct BodyResult<Result<T>> {
    static Result<json> encode(Result<T>&& result) {
        if (!result) return fail(std::move(result.error()));
        return encode_answer(std::move(*result));
    }
};
template <>
struct BodyResult<Result<void>> {
    static Result<json> encode(Result<void>&& result) {
        if (!result) return fail(std::move(result.error()));
        return json(nullptr);
    }
};

// Every string in an answer must be valid UTF-8 or the page cannot receive it; such an answer is
// rejected with "JSON error: ..." rather than sent broken.
[[nodiscard]] Result<json> checked_answer(Result<json> answer);

template <class Body, class... Params>
Result<json> run_call(const Body& body, const std::tuple<Params...>& params, const CallView& call) {
    std::tuple<std::optional<typename Params::value_type>...> values;
    std::optional<std::string> error;
    auto take_one = [&](const auto& param, auto& slot) {
        auto taken = param.take(call);
        if (!taken) {
            error = std::move(taken.error());
            return false;
        }
        slot.emplace(std::move(*taken));
        return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>((take_one(std::get<I>(params), std::get<I>(values)) && ...));
    }(std::index_sequence_for<Params...>{});
    if (error) return fail(std::move(*error));

    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result<json> {
        using R = std::invoke_result_t<const Body&, typename Params::value_type...>;
        if constexpr (std::is_void_v<R>) {
            std::invoke(body, std::move(*std::get<I>(values))...);
            return json(nullptr);
        } else {
            return checked_answer(BodyResult<R>::encode(std::invoke(body, std::move(*std::get<I>(values))...)));
        }
    }(std::index_sequence_for<Params...>{});
}

}  // namespace detail

// ---- the table ------------------------------------------------------------------------------

enum class Answered { Sync, Async };

class Dispatcher {
public:
    // What a registered command does with one call; it owns answering `inv.reply`.
    using Handler = std::function<void(const AppHandle& app, Invocation& inv)>;

    template <class Body, class... Params>
    void sync(std::string name, Body body, Params... params) {
        add(std::move(name), Answered::Sync, make_handler(std::move(body), std::move(params)...));
    }

    template <class Body, class... Params>
    void async(std::string name, Body body, Params... params) {
        add(std::move(name), Answered::Async, make_handler(std::move(body), std::move(params)...));
    }

    // Registers a hand-written handler (for the few commands that answer later by themselves).
    // Each name is registered once; a second registration of a name ends the program.
    void add(std::string name, Answered answered, Handler handler);
    // What an asynchronous command waits on, for the pool's cap on that kind of work. Every
    // asynchronous command is also capped by its own name (see `Host::spawn`).
    void set_kind(std::string_view name, JobKind kind);
    // The outside parties a call of an asynchronous command waits on, from its arguments, for the
    // pool's cap per party: it fills the claim's `owner` and `shares` (see `PoolClaim`); a claim
    // left without either keeps the call under its command's cap.
    using OwnerOf = std::function<void(const json& args, PoolClaim& claim)>;
    void set_owner(std::string_view name, OwnerOf owner);
    // The names registered with `kind`, in no order.
    [[nodiscard]] std::vector<std::string> names_of_kind(JobKind kind) const;

    // Answers `inv` (now for a sync command, from a pool job for an async one) and returns true, or
    // returns false without touching it when the name is not registered. Names match byte for byte.
    bool dispatch(const AppHandle& app, Invocation& inv) const;

    // Calls are held (on the host's command thread, never the GUI thread) between `close` and
    // `open`: setup closes the table while it builds the services that the commands need.
    void close();
    void open();
    void wait_open() const;

    [[nodiscard]] std::optional<Answered> answered(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;

private:
    struct Entry {
        Answered answered;
        Handler handler;
        JobKind kind = JobKind::Other;
        OwnerOf owner;
    };

    template <class Body, class... Params>
    static Handler make_handler(Body body, Params... params) {
        return [body = std::move(body), params = std::make_tuple(std::move(params)...)](const AppHandle& app,
                                                                                         Invocation& inv) {
            CallView call{app, inv.command, inv.args, inv.bytes, &inv.repeated_keys};
            inv.reply.answer(detail::run_call(body, params, call));
        };
    }

    mutable std::shared_mutex m_table_mutex;
    std::unordered_map<std::string, Entry> m_table;

    mutable std::mutex m_open_mutex;
    mutable std::condition_variable m_open_changed;
    bool m_open = true;
};

// Makes `dispatcher` the host's application-command router.
void install_dispatcher(Host& host, std::shared_ptr<Dispatcher> dispatcher);

// Runs the blocking part of an asynchronous command. The job already runs on the pool, so the work
// runs right here; what would have been a crashed pool job (an exception) becomes
// "io: {operation} did not finish: {description}".
template <class F>
auto run_blocking_io(std::string_view operation, F&& work) -> std::invoke_result_t<F&> {
    try {
        return std::invoke(work);
    } catch (const std::exception& e) {
        return fail(fmt::format("io: {} did not finish: {}", operation, failed_work_text(e.what())));
    } catch (...) {
        return fail(fmt::format("io: {} did not finish: {}", operation, failed_work_text("unknown exception")));
    }
}

}  // namespace corvexa::app
