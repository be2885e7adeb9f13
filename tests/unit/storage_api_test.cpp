// chrome.storage calls on an extension's areas without the engine: which areas a context
// reaches, reads with defaults and sizes, the quota, what goes to the writer and when
// storage.onChanged is told.

#include "extension_host/storage_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

StorageOutcome call(std::map<std::string, StorageArea>& areas, const std::string& op, Json args,
                    bool content = false) {
    return storage_call(op, args, content, areas);
}

TEST(StorageApi, AreasAContextMayReach) {
    auto areas = new_storage_areas();
    struct Case {
        Json area;
        bool content;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"local", false, true},
        {"local", true, true},
        {"sync", true, true},
        {"session", false, true},
        {"session", true, false},
        {"managed", false, false},
        {"", false, false},
        {7, false, false},
        {"constructor", false, false},
        {Json::array({"local"}), false, false},
    };
    for (const auto& c : cases) {
        auto out = call(areas, "storage.get", {{"area", c.area}, {"keys", nullptr}}, c.content);
        EXPECT_EQ(out.answer.contains("value"), c.reached) << c.area.dump() << c.content;
        if (!c.reached) {
            EXPECT_EQ(out.answer, (Json{{"error", "Unbekannter Speicherbereich."}}));
        }
        EXPECT_FALSE(out.written);
        EXPECT_FALSE(out.event);
    }
    auto unknown = call(areas, "storage.getKeys", {{"area", "local"}});
    EXPECT_EQ(unknown.answer,
              (Json{{"error", "storage.getKeys wird von diesem Browser nicht unterstützt."}}));
}

TEST(StorageApi, ReadsWithDefaultsAndSizes) {
    auto areas = new_storage_areas();
    ASSERT_EQ(call(areas, "storage.set", {{"area", "local"}, {"items", {{"a", 1}, {"b", "zwei"}}}})
                  .answer,
              (Json{{"value", nullptr}}));
    struct Case {
        std::string op;
        Json keys;
        Json value;
    };
    const std::vector<Case> cases = {
        {"storage.get", nullptr, {{"a", 1}, {"b", "zwei"}}},
        {"storage.get", "a", {{"a", 1}}},
        {"storage.get", Json::array({"b", "fehlt", 5}), {{"b", "zwei"}}},
        // An object names the keys with their defaults; a stored value wins over its default.
        {"storage.get", {{"a", 0}, {"c", {{"tief", true}}}}, {{"a", 1}, {"c", {{"tief", true}}}}},
        {"storage.get", 17, Json::object()},
        {"storage.bytes", nullptr, to_compact_json(Json{{"a", 1}, {"b", "zwei"}}).size()},
        {"storage.bytes", "a", to_compact_json(Json{{"a", 1}}).size()},
        {"storage.bytes", Json::array(), 2},
    };
    for (const auto& c : cases) {
        auto out = call(areas, c.op, {{"area", "local"}, {"keys", c.keys}});
        EXPECT_EQ(out.answer, (Json{{"value", c.value}})) << c.op << " " << c.keys.dump();
        EXPECT_FALSE(out.written);
        EXPECT_FALSE(out.event);
    }
}

TEST(StorageApi, WritesGoToTheWriterAndChangesAreToldOnlyWhenSomethingChanged) {
    auto areas = new_storage_areas();
    auto set = call(areas, "storage.set", {{"area", "sync"}, {"items", {{"k", "v"}}}});
    ASSERT_TRUE(set.written);
    EXPECT_EQ(*set.written, "sync");
    EXPECT_EQ(set.entries, (EntryChanges{{"k", R"("k":"v")"}}));
    ASSERT_TRUE(set.event);
    EXPECT_EQ(
        *set.event,
        (Json{{"type", "storage"}, {"area", "sync"}, {"changes", {{"k", {{"newValue", "v"}}}}}}));
    EXPECT_TRUE(set.to_content);

    // Removing what is not there and clearing an empty area change nothing: nobody hears of it.
    auto none = call(areas, "storage.remove", {{"area", "sync"}, {"keys", "fehlt"}});
    EXPECT_EQ(none.answer, (Json{{"value", nullptr}}));
    EXPECT_FALSE(none.event);
    EXPECT_TRUE(none.entries.empty());
    auto removed = call(areas, "storage.remove", {{"area", "sync"}, {"keys", {"k", "fehlt"}}});
    ASSERT_TRUE(removed.event);
    EXPECT_EQ((*removed.event)["changes"], (Json{{"k", {{"oldValue", "v"}}}}));
    EXPECT_EQ(removed.entries, (EntryChanges{{"k", std::nullopt}}));
    EXPECT_FALSE(call(areas, "storage.clear", {{"area", "sync"}}).event);

    // The session area lives in memory: nothing for the writer, and content scripts (which
    // cannot reach it) do not hear of its changes.
    auto session = call(areas, "storage.set", {{"area", "session"}, {"items", {{"s", 1}}}});
    EXPECT_FALSE(session.written);
    ASSERT_TRUE(session.event);
    EXPECT_FALSE(session.to_content);

    // Items that are no object, and hostile items, are refused without a change.
    for (const Json& items : {Json(), Json("text"), Json::array({1, 2})}) {
        auto bad = call(areas, "storage.set", {{"area", "local"}, {"items", items}});
        EXPECT_EQ(bad.answer, (Json{{"error", "Ungültige Werte."}}));
        EXPECT_FALSE(bad.written);
    }
}

TEST(StorageApi, APassedQuotaLeavesTheAreaAsItWas) {
    auto areas = new_storage_areas();
    ASSERT_TRUE(
        call(areas, "storage.set", {{"area", "sync"}, {"items", {{"a", "klein"}}}}).written);
    const std::string huge(kSyncQuota, 'x');
    auto over = call(areas, "storage.set", {{"area", "sync"}, {"items", {{"b", huge}}}});
    EXPECT_EQ(over.answer, (Json{{"error", kQuotaExceeded}}));
    EXPECT_FALSE(over.written);
    EXPECT_FALSE(over.event);
    EXPECT_EQ(call(areas, "storage.get", {{"area", "sync"}}).answer,
              (Json{{"value", {{"a", "klein"}}}}));
    // The local area holds a hundred times as much.
    EXPECT_TRUE(call(areas, "storage.set", {{"area", "local"}, {"items", {{"b", huge}}}}).written);
}

}  // namespace
}  // namespace tirvo::exthost
