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

#include "model/agent_files.h"
#include "model/agent_records.h"
#include "model/catalog_records.h"
#include "model/corvexa_file.h"
#include "model/image_records.h"
#include "model/session_records.h"
#include "model/skill_records.h"
#include "model/store.h"

TEST(ModelRecords, BuiltinCatalogDecodes) {
    auto catalog = decode_text<CatalogFile>(builtin_catalog_text());
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->sources.size(), 3u);
    EXPECT_EQ(catalog->sources[2].id, "openai/curated-cache");
}
