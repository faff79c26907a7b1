#include <gtest/gtest.h>

#include "model/decode.h"
#include "model/project_records.h"

using namespace corvexa::model;

TEST(ModelRecords, MinimalProjectIsWrittenWithEveryKey) {
    auto project = decode_text<Project>(R"({"id":"a","path":"/p","name":"p","createdAt":"t"})");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(to_pretty_text(*project), "{\n  \"id\": \"a\",\n  \"path\": \"/p\",\n  \"name\": \"p\",\n"
                                        "  \"createdAt\": \"t\",\n  \"favorite\": false,\n  \"commands\": [],\n"
                                        "  \"corvexaSync\": null\n}");
}
