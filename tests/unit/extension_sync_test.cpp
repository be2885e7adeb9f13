// The removal list, loading the extension folders into a (fake) profile, and what the engine's
// answers become: the load report, the failures and the engine's ids.

#include "extensions/engine_sync.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tirvo::extensions {
namespace {

namespace fs = std::filesystem;
using test::FakeExtensionProfile;
using test::read_whole_file;
using test::TempDir;
using test::put_file;

// Exercises the removal list, the scan for extension folders and the load pass against a fake
// profile that holds back the engine's answers until a test releases them. A pass begins by asking
// the profile for its listing; the answer to that triggers the removals and then the adds, and the
// sink gets the collected results in one call. The report text, the failure map and the engine ids
// are then derived from those results alone. A test therefore starts the run, releases answers,
// and only then looks at what the sink stored.
ExtensionInfo installed(std::string id, std::string name) {
    ExtensionInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.enabled = true;
    return info;
}

TEST(EngineExtensionId, ByIdThenByLowerCasedName) {
    // The umlaut matters: lower-casing ASCII letters only would leave "Ärger blocker", which
    // equals the second engine entry so treated, not the first, and the lookup would give eng2
    // instead of eng1.
    const std::vector<ExtensionInfo> list = {installed("folder-a", "Ärger Blocker"),
                                             installed("folder-b", "Other"),
                                             installed("same", "Same")};
    // The list is optional because "no report yet" differs from a report with no entries; the last
    // check passes nullopt and gets no id even for "same".
    const std::optional<std::vector<EngineExtension>> engine =
        std::vector<EngineExtension>{{"eng1", "ärger blocker"}, {"eng2", "ÄRGER BLOCKER"},
                                     {"same", "Whatever"}};
    struct Case {
        const char* id;
        std::optional<std::string> want;
    } cases[] = {
        {"folder-a", "eng1"},     // the first engine entry with the lower-cased name
        {"same", "same"},         // the engine reported the folder name as its id
        {"eng2", "eng2"},         // an engine id is found as itself
        {"folder-b", std::nullopt},  // installed, but the engine has no such name
        {"nothing", std::nullopt},   // names nothing at all
    };
    for (const auto& c : cases) EXPECT_EQ(engine_extension_id(engine, list, c.id), c.want) << c.id;
    // Before the first load report nothing is known.
    EXPECT_EQ(engine_extension_id(std::nullopt, list, "same"), std::nullopt);
}

TEST(RemovalList, CandidatesAndTheirOrder) {
    TempDir dir;
    const std::vector<ExtensionInfo> list = {installed("x", "Big Name"), installed("same", "S")};
    const std::optional<std::vector<EngineExtension>> engine =
        std::vector<EngineExtension>{{"engx", "big name"}, {"same", "S"}};

    // The order is the id as given, the lower-cased name, then the engine's id. The installed
    // spelling "Big Name" is not among them, so whoever compares against these entries must
    // lower-case the name first.
    EXPECT_EQ(removal_candidates(engine, list, "x"),
              (std::vector<std::string>{"x", "big name", "engx"}));
    // An id found in neither list still yields itself, so it can be marked or unmarked all the
    // same.
    EXPECT_EQ(removal_candidates(engine, list, "unknown"), (std::vector<std::string>{"unknown"}));

    // Disabling an extension whose engine id equals its folder name writes it twice; enabling it
    // again takes both copies and the name off.
    std::vector<std::string> marks;
    update_ext_remove(marks, removal_candidates(engine, list, "x"), true);
    // Duplicates within one call are kept: "same" gives the id, the lower-cased name "s" and the
    // engine id "same" again.
    update_ext_remove(marks, removal_candidates(engine, list, "same"), true);
    EXPECT_EQ(ext_remove_text(marks), R"(["x","big name","engx","same","s","same"])");
    // Marking again puts the entries back at the end once.
    update_ext_remove(marks, removal_candidates(engine, list, "x"), true);
    // The earlier x entries are taken out before the new ones are appended; appending alone would
    // leave six entries for x in all, not three.
    EXPECT_EQ(ext_remove_text(marks), R"(["same","s","same","x","big name","engx"])");
    update_ext_remove(marks, removal_candidates(engine, list, "same"), false);
    EXPECT_EQ(ext_remove_text(marks), R"(["x","big name","engx"])");
    // The text reads back as the same list.
    put_file(dir / "ext_remove.json", ext_remove_text(marks));
    EXPECT_EQ(read_ext_remove(dir.path()), marks);
}

TEST(RemovalList, ShapesThatCountAsEmpty) {
    struct Case {
        const char* name;
        std::string text;
        // One entry that is not a string voids the whole list: the mixed array gives nothing, not
        // just "a". Duplicates in a proper array survive reading.
        std::vector<std::string> want;
    } cases[] = {
        {"array", R"(["a","b","a"])", {"a", "b", "a"}},
        {"object", R"({"a":1})", {}},
        {"byte-order mark", "\xEF\xBB\xBF[\"a\"]", {}},
        {"mixed array", R"(["a",1])", {}},
        {"not json", "[", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put_file(dir / "ext_remove.json", c.text);
        EXPECT_EQ(read_ext_remove(dir.path()), c.want) << c.name;
    }
    TempDir dir;
    // No file at all reads as an empty list, not as an error.
    EXPECT_TRUE(read_ext_remove(dir.path()).empty());
    // A pipe in place of the file is not opened, so reading it cannot block.
    ASSERT_EQ(::mkfifo((dir / "ext_remove.json").c_str(), 0600), 0);
    EXPECT_TRUE(read_ext_remove(dir.path()).empty());
}

TEST(ExtensionFolders, OnlyFoldersWithAManifestFile) {
    TempDir dir;
    const fs::path ext = dir / "extensions";
    put_file(ext / "good" / "manifest.json", "{}");
    put_file(ext / "nomanifest" / "readme.txt", "");
    // A directory that bears the manifest's name does not count as a manifest.
    fs::create_directories(ext / "dirmanifest" / "manifest.json");
    put_file(ext / "plainfile", "");
    put_file(dir / "elsewhere" / "manifest.json", "{}");
    // A link to a folder is followed, and the entry carries the link's name, "linked", not
    // "elsewhere".
    fs::create_directory_symlink(dir / "elsewhere", ext / "linked");
    put_file(dir / "extensions_disabled" / "off" / "manifest.json", "{}");
    std::vector<std::string> names;
    for (const auto& f : extension_folders(dir.path())) names.push_back(f.name);
    // Directory iteration has no specified order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good", "linked"}));
}

// Runs one synchronisation against the fake profile and keeps what the sink got.
struct SyncRun {
    FakeExtensionProfile profile;
    int sink_calls = 0;
    std::vector<ExtensionLoadResult> results;
    bool removals_done = false;

    void start(std::vector<std::string> folders, std::set<std::string> removal = {}) {
        std::vector<ExtensionFolder> list;
        for (auto& name : folders) list.push_back({name, fs::path("/ext") / name});
        load_extensions_into_profile(&profile, std::move(list), std::move(removal), sink());
    }
    // The callback captures this, so the SyncRun must stay alive and in place until the last
    // answer has been released.
    ExtensionsLoadedSink sink() {
        return [this](std::vector<ExtensionLoadResult> r, bool done) {
            ++sink_calls;
            results = std::move(r);
            removals_done = done;
        };
    }
    std::string report() const { return extension_load_report(results); }
};

TEST(ProfileSync, UnavailableProfileFailsEveryFolderAtOnce) {
    SyncRun run;
    std::vector<ExtensionFolder> folders = {{"a", "/ext/a"}, {"b", "/ext/b"}};
    load_extensions_into_profile(Result<platform::ExtensionProfile*>(make_error("kaputt")),
                                 folders, {"a"}, run.sink());
    // With no profile there is no answer to wait for, so the sink runs inside the call itself.
    EXPECT_EQ(run.sink_calls, 1);
    EXPECT_FALSE(run.removals_done);  // nothing marked was removed
    EXPECT_EQ(run.report(),
              "FEHLER\ta\tProfil nicht verfügbar: kaputt\nFEHLER\tb\tProfil nicht verfügbar: "
              "kaputt\n");
    // Also an empty folder list is answered.
    SyncRun empty;
    load_extensions_into_profile(Result<platform::ExtensionProfile*>(make_error("x")), {}, {},
                                 empty.sink());
    EXPECT_EQ(empty.sink_calls, 1);
    EXPECT_TRUE(empty.results.empty());
}

TEST(ProfileSync, NoFoldersAnswersWithAnEmptyListAfterTheListing) {
    SyncRun run;
    run.start({});
    EXPECT_EQ(run.sink_calls, 0);  // nothing before the engine has answered
    run.profile.answer_all();
    EXPECT_EQ(run.sink_calls, 1);
    EXPECT_TRUE(run.results.empty());
    // True although nothing was marked: the flag says that the removal step ran on a real listing,
    // not that something was removed.
    EXPECT_TRUE(run.removals_done);
    EXPECT_EQ(run.report(), "");
}

TEST(ProfileSync, RemovesByIdOrLowerCasedNameThenAddsEveryFolder) {
    SyncRun run;
    run.profile.extensions = {{"id1", "Keep"}, {"id2", "Gone By Name"}, {"id3", "x"},
                              {"gone-by-id", "Y"}};
    // "nothing" matches no listed extension and leads to no call. The name entry is already lower
    // case, while the listed "Gone By Name" is lowered for the comparison.
    run.start({"a", "b"}, {"gone by name", "gone-by-id", "nothing"});
    run.profile.answer_all();
    EXPECT_EQ(run.profile.calls, (std::vector<std::string>{"list", "remove id2",
                                                           "remove gone-by-id", "add a", "add b"}));
    EXPECT_EQ(run.sink_calls, 1);
    EXPECT_EQ(run.report(), "OK\ta\ta\ta\nOK\tb\tb\tb\n");
}

TEST(ProfileSync, EmptyRemovalSetRemovesNothing) {
    SyncRun run;
    // An extension with empty id and name is the one a stray empty entry would match.
    run.profile.extensions = {{"", ""}};
    run.start({"a"});
    run.profile.answer_all();
    EXPECT_EQ(run.profile.calls, (std::vector<std::string>{"list", "add a"}));
}

TEST(ProfileSync, ResultsComeInTheOrderTheEngineAnswers) {
    SyncRun run;
    // A refused add fails within the call and leaves nothing pending, whereas a failed add is
    // accepted and answers later with its error.
    run.profile.refuse_add["b"] = "abgelehnt (0x80004005)";
    run.profile.fail_add["c"] = "Manifest unlesbar";
    run.profile.add_gives_nothing = {"d"};
    run.profile.loaded_as = [](const fs::path& p) {
        return EngineExtension{"eng-" + p.filename().string(), "Name\tmit Tab"};
    };
    run.start({"a", "b", "c", "d"});
    run.profile.answer(run.profile.pending_index("list"));
    // b's refusal at once comes first; then d, c and a as the engine answers them.
    EXPECT_EQ(run.sink_calls, 0);
    run.profile.answer(run.profile.pending_index("add d"));
    run.profile.answer(run.profile.pending_index("add c"));
    // Three of the four results are in, but the sink waits for a's.
    EXPECT_EQ(run.sink_calls, 0);
    run.profile.answer(run.profile.pending_index("add a"));
    EXPECT_EQ(run.sink_calls, 1);
    // The tab inside the name is written as it is. The name is the last field, so the folder and
    // id before it keep their positions.
    EXPECT_EQ(run.report(),
              "FEHLER\tb\tabgelehnt (0x80004005)\n"
              "FEHLER\td\tkeine Rückgabe\n"
              "FEHLER\tc\tManifest unlesbar\n"
              "OK\ta\teng-a\tName\tmit Tab\n");
    // The map is ordered by folder name, so the order of the answers survives only in the results
    // and the report.
    EXPECT_EQ(failed_extension_map(run.results),
              (std::map<std::string, std::string>{{"b", "abgelehnt (0x80004005)"},
                                                  {"c", "Manifest unlesbar"},
                                                  {"d", "keine Rückgabe"}}));
    const auto ids = loaded_extension_ids(run.results);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].id, "eng-a");
}

TEST(ProfileSync, EveryAddRefusedAnswersDuringThePass) {
    SyncRun run;
    // Once a is refused nothing is outstanding, yet b has not been tried. The single sink call
    // with two results shows that the end is not declared before the loop over the folders is
    // through.
    run.profile.refuse_add = {{"a", "nein"}, {"b", "nein"}};
    run.start({"a", "b"});
    run.profile.answer_all();
    EXPECT_EQ(run.sink_calls, 1);
    EXPECT_EQ(run.results.size(), 2u);
}

TEST(ProfileSync, ListingWithoutAListStillAddsButRemovesNothing) {
    SyncRun run;
    run.profile.list_gives_nothing = true;
    run.profile.extensions = {{"marked", "M"}};
    run.start({"a"}, {"marked"});
    run.profile.answer_all();
    EXPECT_EQ(run.profile.calls, (std::vector<std::string>{"list", "add a"}));
    EXPECT_EQ(run.sink_calls, 1);
    // The false flag tells the caller that the marked extensions may still be in the profile, even
    // though the adds went ahead.
    EXPECT_FALSE(run.removals_done);
}

TEST(ProfileSync, RefusedListingEndsSilently) {
    SyncRun run;
    run.profile.refuse_list = "Profil beschäftigt";
    run.start({"a"}, {"x"});
    run.profile.answer_all();
    EXPECT_EQ(run.profile.calls, (std::vector<std::string>{"list"}));
    // The sink is not called at all here, so a caller cannot count on an answer to every pass.
    EXPECT_EQ(run.sink_calls, 0);
}

TEST(LoadReport, FailedMapKeepsTheLastResultOfAFolder) {
    const std::vector<ExtensionLoadResult> results = {
        {"a", std::string("erst")}, {"a", std::string("dann")}, {"b", ExtensionLoadResult::Loaded{"i", "n"}}};
    // Both results of folder a stay in the report, while in the map the later "dann" replaces
    // "erst".
    EXPECT_EQ(failed_extension_map(results).at("a"), "dann");
    EXPECT_EQ(extension_load_report(results), "FEHLER\ta\terst\nFEHLER\ta\tdann\nOK\tb\ti\tn\n");
}

}  // namespace
}  // namespace tirvo::extensions
