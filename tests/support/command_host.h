#pragma once

// A host started the way the application starts (every setup step) over a recording backend,
// with a private HOME and data folder: for tests that drive the real commands and read the events
// they cause.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "support/app_fixture.h"
#include "support/process_test_support.h"

namespace corvexa::test_support {

template <class RecordingBackendT = corvexa::testing::RecordingBackend>
class StartedHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        app::HostOptions options;
        options.context = corvexa::testing::test_context();
        options.home_dir = home.path();
        options.codex_dir = home.path() / ".codex";
        options.data_dir = home.path() / "data";
        std::filesystem::create_directories(options.data_dir);
        auto created = app::Host::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        host = *created;
        host->attach(&backend);
        ASSERT_TRUE(app::setup(host->handle()));
    }
    void TearDown() override {
        host->run_exit_hooks(0);
        host->shutdown();
    }

    Result<corvexa::testing::json> call(std::string command, corvexa::testing::json args = corvexa::testing::json::object()) {
        corvexa::testing::Answer answer;
        host->submit(corvexa::testing::invocation(std::move(command), std::move(args), answer.reply()));
        return answer.get();
    }

    // Everything "process-output" carried for `id`; with `expect_contiguous`, each chunk must start
    // where the last one ended.
    std::string output_of(const std::string& id, bool expect_contiguous = false) {
        std::string text;
        for (const auto& event : backend.events()) {
            if (event.name != "process-output" || event.payload["id"] != id) continue;
            if (expect_contiguous) {
                EXPECT_EQ(event.payload["offset"].template get<uint64_t>(), text.size());
            }
            text += base64_decode(event.payload["data"].template get<std::string>());
        }
        return text;
    }

    ScopedHome home;
    RecordingBackendT backend;
    std::shared_ptr<app::Host> host;
};

}  // namespace corvexa::test_support
