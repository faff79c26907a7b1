/*
 * EventRecorder's sink files each process event under one mutex and then wakes the waiters, which
 * test their condition against everything recorded so far. The accessors hand out copies, so a
 * test can inspect them while further events arrive. ScopedHome swaps an environment variable of
 * the whole process, so code that reads HOME sees the private folder only while the object lives.
 */
#pragma once

// Helpers for tests of child processes: a private HOME, an event recorder that can be waited on,
// and descriptor / process checks.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "processes/process_manager.h"
#include "support/app_fixture.h"
#include "support/wait_until.h"

namespace corvexa::test_support {

using TempDir = corvexa::testing::TempDir;

// Points HOME at a private folder for the test's life.
class ScopedHome {
public:
    ScopedHome() {
        const char* old = std::getenv("HOME");
        // Copied before setenv, which may invalidate the pointer getenv gave.
        if (old) m_old = old;
        ::setenv("HOME", m_dir.path().c_str(), 1);
    }
    // A HOME that was not set before is removed again, not left as an empty string.
    ~ScopedHome() {
        if (m_old) {
            ::setenv("HOME", m_old->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::optional<std::string> m_old;
};

// Collects what a process manager reports; tests wait on conditions instead of sleeping.
class EventRecorder {
public:
    // The returned function holds a plain pointer to this recorder, so the recorder must outlive
    // whatever may still call it.
    processes::EventSink sink() {
        return [this](processes::ProcessEvent event) {
            {
                std::lock_guard lock(m_mutex);
                if (auto* output = std::get_if<processes::OutputEvent>(&event)) {
                    m_outputs.push_back(*output);
                    // Joined per id, so wait_for_text finds a needle split over events: "rea" and
                    // then "dy" match "ready".
                    m_text[output->id] += output->bytes;
                } else {
                    // Whatever is not output has to be a StateEvent; std::get throws otherwise.
                    m_states.push_back(std::get<processes::StateEvent>(event).info);
                }
            }
            // Notified after the lock's scope has ended, so a woken waiter does not run straight
            // into a held mutex.
            m_changed.notify_all();
        };
    }

    // The condition runs with m_mutex held: it must not call text(), outputs(), states() or
    // state_records(), which lock the same non-recursive mutex. The result is the condition's
    // value, checked once more when the timeout passes.
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = testing::kWaitLimit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, condition);
    }
    bool wait_for_text(const std::string& id, const std::string& needle,
                       std::chrono::milliseconds timeout = testing::kWaitLimit) {
        // Reads m_text directly because the lock is already held here.
        return wait_for([&] { return m_text[id].find(needle) != std::string::npos; }, timeout);
    }
    bool wait_for_state(const std::string& id, processes::LifecycleState state,
                        std::chrono::milliseconds timeout = testing::kWaitLimit) {
        return wait_for(
            [&] {
                // Searches the whole history, so a state the process has since left still counts,
                // and waiting for a second occurrence of the same state returns at once.
                for (const auto& info : m_states) {
                    if (info.id == id && info.lifecycle_state == state) return true;
                }
                return false;
            },
            timeout);
    }

    std::string text(const std::string& id) {
        std::lock_guard lock(m_mutex);
        // An id without output gets an empty entry and gives an empty string.
        return m_text[id];
    }
    std::vector<processes::OutputEvent> outputs(const std::string& id) {
        std::lock_guard lock(m_mutex);
        std::vector<processes::OutputEvent> out;
        for (const auto& o : m_outputs) {
            if (o.id == id) out.push_back(o);
        }
        return out;
    }
    // In order of arrival with repeats kept, so a test can compare the whole sequence of
    // transitions.
    std::vector<processes::LifecycleState> states(const std::string& id) {
        std::lock_guard lock(m_mutex);
        std::vector<processes::LifecycleState> out;
        for (const auto& info : m_states) {
            if (info.id == id) out.push_back(info.lifecycle_state);
        }
        return out;
    }
    std::vector<processes::ProcessInfo> state_records(const std::string& id) {
        std::lock_guard lock(m_mutex);
        std::vector<processes::ProcessInfo> out;
        for (const auto& info : m_states) {
            if (info.id == id) out.push_back(info);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<processes::OutputEvent> m_outputs;
    // Grows with each state event and is never trimmed; the latest record of an id is its last
    // match.
    std::vector<processes::ProcessInfo> m_states;
    std::map<std::string, std::string> m_text;
};

// "fd -> target" for every descriptor this process holds.
std::vector<std::string> open_descriptors();
// Alive and not a zombie.
bool process_alive(pid_t pid);
// Standard base64 (as "process-output" and the replay buffer carry bytes) to bytes; anything else
// fails the test.
std::string base64_decode(std::string_view text);
// Polls a condition that no event reports (a foreign process ending).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = testing::kWaitLimit) {
    return testing::wait_until(condition, timeout);
}

// Project and name are the same for every caller, so tests tell their processes apart by `id`, the
// key the recorder's queries take.
inline processes::SpawnOptions spawn_options(std::string id, std::string command, std::vector<std::string> args,
                                                   processes::ProcessKind kind = processes::ProcessKind::Command) {
    processes::SpawnOptions options;
    options.id = std::move(id);
    options.project_id = "p1";
    options.kind = kind;
    options.name = "test";
    options.command = std::move(command);
    options.args = std::move(args);
    return options;
}

}  // namespace corvexa::test_support
