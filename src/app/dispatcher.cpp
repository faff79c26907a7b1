/*
 * Keeps the table of commands and carries each call from the host's router to its handler. The
 * router waits until the table is open, then dispatch copies the entry and either runs it at once
 * or moves the call into a pool job. One mutex guards the table and another the open flag, so
 * waiting for `open` does not block registration. Names must be added before they are given a kind
 * or an owner.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"

namespace corvexa::app {

namespace {

// Index of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    // Valid text, the usual case, ends here; the scan below is needed just to find the position in
    // text already known to be bad.
    if (common::is_valid_utf8(text)) return std::nullopt;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives
        // 4. A stray continuation byte such as 0x80 gives 0 and is reported. The size check keeps
        // the loop below from reading past the end.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return i;
        // Strips the length bits from the lead byte; each continuation byte then adds six bits.
        // For E2 82 AC the mask is 0x0F, and the code grows from 0x2 to 0x82 to 0x20AC.
        char32_t code = length == 1 ? c : c & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            // Reports the start of the sequence, not the continuation byte that broke it.
            if ((next & 0xC0) != 0x80) return i;
            code = (code << 6) | (next & 0x3F);
        }
        // Well-shaped bytes can still be invalid: C0 80 decodes to 0, which fits in one byte, and
        // ED A0 80 decodes to the surrogate 0xD800.
        bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += length;
    }
    return std::nullopt;
}

// Walks the value depth first and returns the text for the first bad string found, checking an
// object's key before its item. Numbers, booleans and null hold no text and pass.
std::optional<std::string> first_bad_string(const json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto at = invalid_utf8_at(text)) {
            return fmt::format("invalid unicode in string at byte {}: 0x{:02X}", *at,
                               static_cast<unsigned char>(text[*at]));
        }
        return std::nullopt;
    }
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (auto at = invalid_utf8_at(key)) {
                return fmt::format("invalid unicode in key at byte {}: 0x{:02X}", *at,
                                   static_cast<unsigned char>(key[*at]));
            }
            if (auto bad = first_bad_string(item)) return bad;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (auto bad = first_bad_string(item)) return bad;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Has three results: an error, null for an absent key, or a pointer into `call.args` through which
// the caller may move the value out. The pointer is valid as long as those arguments are.
Result<json*> find_argument(const CallView& call, std::string_view key) {
    if (key.empty()) {
        return fail(invalid_args(
            key, call.command, fmt::format("command {} has an argument with no name with a non-optional value", call.command)));
    }
    if (call.bytes) {
        return fail(invalid_args(
            key, call.command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
    }
    if (!call.args.is_object()) return nullptr;
    auto found = call.args.find(key);
    if (found == call.args.end()) return nullptr;
    return &*found;
}

std::string failed_work_text(std::string_view what) { return fmt::format("task failed: {}", what); }

// An error passes through without a check of its text; a successful answer is walked in full
// before it is sent.
Result<json> detail::checked_answer(Result<json> answer) {
    if (!answer) return answer;
    if (auto bad = first_bad_string(*answer)) return fail("JSON error: " + *bad);
    return answer;
}

void Dispatcher::add(std::string name, Answered answered, Handler handler) {
    std::unique_lock lock(m_table_mutex);
    // Two modules claiming one name is a fault of the program, not of any input: the table test
    // (which registers every module) stops here rather than one body silently replacing another.
    if (m_table.contains(name)) {
        std::fputs(fmt::format("command {} registered twice\n", name).c_str(), stderr);
        std::abort();
    }
    m_table.emplace(std::move(name), Entry{answered, std::move(handler), JobKind::Other, {}});
}

void Dispatcher::set_kind(std::string_view name, JobKind kind) {
    std::unique_lock lock(m_table_mutex);
    auto found = m_table.find(std::string(name));
    // Naming a command that is not registered is a fault of the program, as a second registration is.
    if (found == m_table.end()) {
        std::fputs(fmt::format("command {} given a kind before it was registered\n", name).c_str(), stderr);
        std::abort();
    }
    found->second.kind = kind;
}

// The callback is stored for dispatch, which calls it for asynchronous commands before the job is
// queued. It runs on the dispatching thread, so it should be quick.
void Dispatcher::set_owner(std::string_view name, OwnerOf owner) {
    std::unique_lock lock(m_table_mutex);
    auto found = m_table.find(std::string(name));
    if (found == m_table.end()) {
        std::fputs(fmt::format("command {} given an owner before it was registered\n", name).c_str(), stderr);
        std::abort();
    }
    found->second.owner = std::move(owner);
}

std::vector<std::string> Dispatcher::names_of_kind(JobKind kind) const {
    std::shared_lock lock(m_table_mutex);
    std::vector<std::string> out;
    for (const auto& [name, entry] : m_table) {
        if (entry.kind == kind) out.push_back(name);
    }
    return out;
}

bool Dispatcher::dispatch(const AppHandle& app, Invocation& inv) const {
    Entry entry;
    {
        std::shared_lock lock(m_table_mutex);
        auto found = m_table.find(inv.command);
        if (found == m_table.end()) return false;
        // Copied so that the lock is released before the handler runs. A long synchronous body
        // then does not hold up the table, and a body may call the dispatcher's own methods.
        entry = found->second;
    }
    // A body that throws must not take the command thread or a pool thread down with it; the call
    // is answered with the failure instead.
    auto run = [](const Handler& handler, const AppHandle& app, Invocation& inv) {
        try {
            handler(app, inv);
        } catch (const std::exception& e) {
            inv.reply.err(failed_work_text(e.what()));
        } catch (...) {
            inv.reply.err(failed_work_text("unknown exception"));
        }
    };
    if (entry.answered == Answered::Sync) {
        run(entry.handler, app, inv);
    } else {
        // Filled in before `inv` is moved into the job, because the owner callback still has to
        // read the arguments.
        PoolClaim claim{entry.kind, inv.command, {}, {}};
        if (entry.owner) {
            try {
                entry.owner(inv.args, claim);
            } catch (const std::exception&) {
                // Arguments the key cannot read are refused by the command itself.
            }
        }
        // The job may run after dispatch has returned, so it owns its handler, app handle and
        // call. The caller's `inv` is moved from at this point and must not be used again for an
        // asynchronous command.
        app.spawn(std::move(claim), [run, handler = std::move(entry.handler), app, inv = std::move(inv)]() mutable {
            run(handler, app, inv);
        });
    }
    return true;
}

void Dispatcher::close() {
    std::lock_guard lock(m_open_mutex);
    m_open = false;
}

void Dispatcher::open() {
    {
        std::lock_guard lock(m_open_mutex);
        m_open = true;
    }
    // Notified after the lock is released, so woken threads can take the mutex at once. No wake-up
    // is lost, since the flag was changed under that mutex.
    m_open_changed.notify_all();
}

void Dispatcher::wait_open() const {
    std::unique_lock lock(m_open_mutex);
    // Returns at once when the table is open, and the condition covers spurious wake-ups. There is
    // no time limit, so each `close` needs a later `open`.
    m_open_changed.wait(lock, [this] { return m_open; });
}

std::optional<Answered> Dispatcher::answered(std::string_view name) const {
    std::shared_lock lock(m_table_mutex);
    auto found = m_table.find(std::string(name));
    if (found == m_table.end()) return std::nullopt;
    return found->second.answered;
}

std::vector<std::string> Dispatcher::names() const {
    std::shared_lock lock(m_table_mutex);
    std::vector<std::string> names;
    names.reserve(m_table.size());
    for (const auto& [name, entry] : m_table) names.push_back(name);
    // The hash map has no stable order; sorting gives callers the same list each time.
    std::sort(names.begin(), names.end());
    return names;
}

void install_dispatcher(Host& host, std::shared_ptr<Dispatcher> dispatcher) {
    // The host keeps the router, so a strong pointer in it would form a cycle and the host would
    // not be destroyed. The host must already be owned by a shared_ptr, or this pointer is empty
    // and the router returns false for each call.
    std::weak_ptr<Host> weak = host.weak_from_this();
    host.set_command_router([weak, dispatcher = std::move(dispatcher)](Invocation& inv) {
        // Holds the host alive through the wait and the dispatch. If it is already gone, the call
        // is reported as not handled.
        auto strong = weak.lock();
        if (!strong) return false;
        dispatcher->wait_open();
        return dispatcher->dispatch(AppHandle(strong), inv);
    });
}

}  // namespace corvexa::app
