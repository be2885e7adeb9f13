#pragma once

// The cases of the engine contract. Included exactly once per test binary, after the binary's
// includes; the binary defines make_contract_driver().

#include "engine/contract.h"
#include "main/page_calls.h"
#include "main/tab_messages.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace tirvo::test::contract {

// Built on first use and never deleted, so no destructor of it runs at process exit. The function
// is not inline: including this header in two source files of one binary would define it twice and
// fail to link.
Environment& environment() {
    static Environment* env = [] {
        auto* e = new Environment();
        // The handler belongs to the environment's own scheme member, so the environment must
        // exist on the heap before the driver can be made from it.
        e->driver = make_contract_driver(e->scheme.handler());
        return e;
    }();
    return *env;
}

// The script every view with an init script runs in its own world.
constexpr const char* kInitScript = "window.ipc.postMessage('init-ready')";
// One that posts a message one byte over the init channel's bound, one at the bound, then
// "init-ready".
constexpr const char* kLongInitScript =
    "window.ipc.postMessage('x'.repeat(4097)); window.ipc.postMessage('x'.repeat(4096));"
    " window.ipc.postMessage('init-ready')";

// What a page reading a resource posts: short bodies as they are, long ones as their length
// and the sum of their bytes.
inline std::string describe_answer(int status, const std::string& type, const std::string& mark,
                                   const std::string& body) {
    std::string shown = body;
    // Up to 64 bytes are shown as they are. A body of 65 bytes 'A' (value 65) becomes "#65:4225",
    // so a mismatch in a big file prints a short line instead of the file.
    if (body.size() > 64) {
        uint64_t sum = 0;
        // Reading through unsigned char keeps bytes from 0x80 up positive. The remainder is taken
        // at each step, so the sum stays small enough for a script's number type to hold exactly,
        // and both sides can reach the same value.
        for (unsigned char c : body) sum = (sum + c) % 1000000007;
        shown = "#" + std::to_string(body.size()) + ":" + std::to_string(sum);
    }
    // An empty mark still keeps its place, so a plain answer has two bars in a row, as in
    // "404|text/plain||missing".
    return std::to_string(status) + "|" + type + "|" + mark + "|" + shown;
}

// One line per report in the order of arrival, printed when a load check fails, since the order
// usually shows what went wrong.
inline std::string loads_text(const Recorder& r) {
    std::string out;
    for (const auto& [loading, url] : r.loads) out += (loading ? "start " : "finish ") + url + "\n";
    return out;
}

class EngineContract : public ::testing::Test {
  protected:
    Driver& driver() { return *environment().driver; }
    TestServer& server() { return environment().server; }

    // Running out of time is not a failure here, only a false result. Cases assert on it when they
    // need the event, and ignore it when they merely give an unwanted event time to show up.
    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        return driver().wait_until(condition, limit);
    }

    // A visible content view at the URL, waited for until its first load has finished there.
    std::unique_ptr<platform::WebView> open(Recorder& r, const std::string& url,
                                            platform::WebViewOptions o = {}) {
        o.url = url;
        if (o.bounds.w == 0) o.bounds = {10, 20, 400, 300};
        o.visible = true;
        // The pages a tab shows, unless the case gives its own.
        if (!o.fault_page) o.fault_page = r.fault_pages();
        auto built = driver().make_view(o, r);
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
        if (!built.ok()) return nullptr;
        auto view = std::move(built).value();
        driver().after_load_url(*view, url);
        EXPECT_TRUE(wait([&] { return r.settled() && r.loads.back().second == url; }))
            << "no finished load at " << url;
        return view;
    }

    // The n-th message of the page, once it has come.
    std::optional<std::string> message(Recorder& r, size_t n) {
        // Messages stay in the recorder and n counts from zero, so the third answer of a page is
        // message(r, 2) even after the first two were read. On a timeout the empty optional makes
        // a comparison fail instead of indexing past the end.
        if (!wait([&] { return r.messages.size() > n; })) return std::nullopt;
        return r.messages[n].first;
    }

    // Both evaluate functions share answer_of and differ only in the view method that starts the
    // script.
    Result<std::string> evaluate(platform::WebView& view, const std::string& script) {
        return answer_of(script, [&](auto done) { view.evaluate_script(script, done); });
    }
    // The agent's own code, run as browser_run_js runs it.
    Result<std::string> evaluate_user(platform::WebView& view, const std::string& code) {
        return answer_of(code, [&](auto done) { view.evaluate_user_script(code, done); });
    }

  private:
    // Starts a script through `start` and waits for its one answer.
    template <class Start>
    Result<std::string> answer_of(const std::string& script, Start start) {
        // The optional tells "no answer yet" apart from an answer that is itself an error.
        std::optional<Result<std::string>> answer;
        start([&](Result<std::string> r) { answer = std::move(r); });
        EXPECT_TRUE(wait([&] { return answer.has_value(); })) << "no answer to " << script;
        // A timeout has already been recorded as a failure above; callers get an ordinary error
        // result and need no third case.
        if (!answer) return make_error("keine Antwort");
        return std::move(*answer);
    }
};

// Covers three kinds of answer from the scheme handler: a status other than 200 with an extra
// header, a large file, and an error status with a body.
TEST_F(EngineContract, CustomSchemeAnswersWithStatusHeadersAndStreamedFiles) {
    Recorder r;
    auto view = open(r, "tirvo://app/index.html");
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::Fetch, "tirvo://app/data");
    EXPECT_EQ(message(r, 0), "206|text/plain|yes|partial");

    // A file answer arrives whole, though the engine reads it in pieces.
    driver().page(*view, PageAction::Fetch, "tirvo://app/big");
    // The expected text comes from the same summary function, so a lost or repeated piece shows as
    // another length and a damaged byte as another sum.
    EXPECT_EQ(message(r, 1),
              describe_answer(200, "application/octet-stream", "", file_bytes(kBigSize, 'A')));

    // An error status is still an answer the page can read, with type and body. A fetch that is
    // refused altogether is posted as "failed" instead, as the case about the internal hosts
    // expects.
    driver().page(*view, PageAction::Fetch, "tirvo://app/nothing");
    EXPECT_EQ(message(r, 2), "404|text/plain||missing");
}

TEST_F(EngineContract, PageMessagesCarryThePageUrl) {
    Recorder app;
    auto app_view = open(app, "tirvo://app/index.html");
    ASSERT_TRUE(app_view);
    driver().page(*app_view, PageAction::PostMessage, R"({"cmd":"ready","text":"äö – „x“"})");
    // Asserted before messages[0] is touched, because indexing an empty vector would be undefined
    // behaviour rather than a failed check. The umlauts, dash and typographic quotes show that
    // text outside ASCII survives the channel.
    ASSERT_TRUE(message(app, 0));
    EXPECT_EQ(app.messages[0].first, R"({"cmd":"ready","text":"äö – „x“"})");
    EXPECT_EQ(app.messages[0].second, "tirvo://app/index.html");

    // These options name no message_url_prefixes, and then a plain web page may post too. The next
    // case sets the prefix and expects the opposite.
    Recorder web;
    const std::string url = server().url("/page.html");
    auto web_view = open(web, url);
    ASSERT_TRUE(web_view);
    driver().page(*web_view, PageAction::PostMessage, "von außen");
    ASSERT_TRUE(message(web, 0));
    EXPECT_EQ(web.messages[0], std::make_pair(std::string("von außen"), url));
}

// Both views get the same options, so only the page's URL decides whether its messages pass; the
// length bound is then tested on the page that may post.
TEST_F(EngineContract, OnlyOurOwnPagesPostOnTheMainChannelAndNothingTooLong) {
    platform::WebViewOptions o;
    o.message_url_prefixes = {"tirvo://app/"};
    // A web page's messages are dropped, however many and however long; a script's answer
    // after them shows that the page has posted them all.
    Recorder web;
    auto web_view = open(web, server().url("/page.html"), o);
    ASSERT_TRUE(web_view);
    // The argument is a count and a length: 100 messages of 4194304 bytes each.
    driver().page(*web_view, PageAction::PostMany, "100 4194304");
    // A short, well-formed message follows the long ones, so an empty recorder cannot be explained
    // by the length bound alone.
    driver().page(*web_view, PageAction::PostMessage, R"({"t":"dial","list":[]})");
    const auto answered = evaluate(*web_view, "1 + 2");
    EXPECT_TRUE(answered.ok() && answered.value() == "3");
    EXPECT_TRUE(web.messages.empty());

    // Our own page's messages arrive up to the bound, but not beyond it.
    Recorder app;
    auto app_view = open(app, "tirvo://app/index.html", o);
    ASSERT_TRUE(app_view);
    // This one must lie over the bound and vanish, while the next has exactly kMaxPageMessageBytes
    // and must arrive. The case therefore relies on the bound being below 2097152.
    driver().page(*app_view, PageAction::PostMany, "1 2097152");
    driver().page(*app_view, PageAction::PostMany,
                  "1 " + std::to_string(platform::kMaxPageMessageBytes));
    driver().page(*app_view, PageAction::PostMessage, "normal");
    // "normal" is posted last, so once it is there the earlier messages have either arrived or
    // been dropped. The limit is raised to 60 seconds because of the large bodies.
    ASSERT_TRUE(
        wait([&] { return !app.messages.empty() && app.messages.back().first == "normal"; }, 60s));
    ASSERT_EQ(app.messages.size(), 2u);
    EXPECT_EQ(app.messages[0].first, std::string(platform::kMaxPageMessageBytes, 'x'));
    EXPECT_EQ(app.messages[1],
              std::make_pair(std::string("normal"), std::string("tirvo://app/index.html")));
}

TEST_F(EngineContract, MessagesCarryTheUrlOfTheDocumentThatSentThem) {
    // The old document keeps running, and posting, while the view is already on its way to the
    // next page; its messages must still name it.
    Recorder r;
    const std::string old_url = server().url("/page.html");
    auto view = open(r, old_url);
    ASSERT_TRUE(view);
    const std::string dial = R"({"t":"dial","list":[]})";
    // Posts over and over from the old document, so that messages are still under way when the
    // navigation begins.
    driver().page(*view, PageAction::PostInLoop, dial);
    ASSERT_TRUE(wait([&] { return !r.messages.empty(); }));
    const std::string next = "tirvo://app/index.html";
    view->load_url(next);
    // Taken right after load_url and before the case waits again, so messages from this index on
    // were recorded after the navigation began. With 5 recorded here, index 5 is the first that
    // counts.
    const size_t before_navigation = r.messages.size();
    driver().after_load_url(*view, next);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }));
    driver().page(*view, PageAction::PostMessage, "neu");
    ASSERT_TRUE(wait([&] { return r.messages.back().first == "neu"; }));
    size_t during_navigation = 0;
    for (size_t i = 0; i < r.messages.size(); ++i) {
        const auto& [body, url] = r.messages[i];
        SCOPED_TRACE(i);
        // Only the new document posts "neu", so the body alone tells which document sent a
        // message, whatever moment it arrived at.
        if (body == "neu") {
            EXPECT_EQ(url, next);
            continue;
        }
        EXPECT_EQ(body, dial);
        EXPECT_EQ(url, old_url);
        if (i >= before_navigation) ++during_navigation;
    }
    // Without at least one such message the loop above would pass on messages sent before the
    // navigation, which carry the old URL in any case.
    EXPECT_GT(during_navigation, 0u) << "the old document posted nothing after the navigation "
                                        "began, so the case proved nothing";
}

TEST_F(EngineContract, OnlyTheUsersOwnKeyPressesBecomeShortcuts) {
    Recorder r;
    platform::WebViewOptions o;
    o.init_script = tab_init_script();
    const std::string url = server().url("/page.html");
    auto view = open(r, url, o);
    ASSERT_TRUE(view);
    // The page forges Ctrl+W first; the user's own press after it shows the channel works.
    driver().page(*view, PageAction::DispatchShortcut, "");
    // The order matters: a forged press that got through would be recorded ahead of the real one,
    // and the comparison below would see it.
    driver().page(*view, PageAction::UserShortcut, "");
    ASSERT_TRUE(wait([&] { return !r.init_messages.empty(); }));
    // The result is ignored on purpose. This only gives a second message 300 ms to arrive before
    // the whole list is compared.
    wait([&] { return r.init_messages.size() > 1; }, 300ms);
    using Message = std::pair<std::string, std::string>;
    // Comparing the full list checks the content and the count at once: two presses, one message.
    EXPECT_EQ(r.init_messages,
              (std::vector<Message>{{R"({"t":"sc","k":"w","shift":false})", url}}));
}

// The view's back and forward must work even after the page has put its own objects in place of
// the history it can reach from script.
TEST_F(EngineContract, BackAndForwardAreTheEnginesWhateverThePageReplaced) {
    Recorder r;
    const std::string first = server().url("/page.html");
    const std::string second = server().url("/other.html");
    auto view = open(r, first);
    ASSERT_TRUE(view);
    view->load_url(second);
    driver().after_load_url(*view, second);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == second; }));
    driver().page(*view, PageAction::ReplaceHistory, "");
    // Used as a barrier: its answer shows that the page has carried out the replacement before
    // go_back is called.
    const auto replaced = evaluate(*view, "1 + 2");
    EXPECT_TRUE(replaced.ok() && replaced.value() == "3");
    view->go_back();
    driver().after_load_url(*view, first);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == first; }))
        << loads_text(r);
    EXPECT_EQ(view->current_url(), first);
    view->go_forward();
    driver().after_load_url(*view, second);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == second; }))
        << loads_text(r);
    // The text after the check is built only when the check fails, and then messages[0] exists.
    EXPECT_TRUE(r.messages.empty()) << r.messages[0].first;
}

// Opens a view whose init script posts once, then lets the page itself look for that channel.
TEST_F(EngineContract, InitScriptTalksOnItsOwnChannel) {
    Recorder r;
    platform::WebViewOptions o;
    o.init_script = kInitScript;
    const std::string url = server().url("/page.html");
    auto view = open(r, url, o);
    ASSERT_TRUE(view);
    ASSERT_TRUE(wait([&] { return !r.init_messages.empty(); }));
    EXPECT_EQ(r.init_messages[0], std::make_pair(std::string("init-ready"), url));
    // The page's own scripts neither see the init channel nor receive its messages.
    driver().page(*view, PageAction::ProbeInitHandler, "");
    EXPECT_EQ(message(r, 0), "no");
    // One message only, the page's own "no": "init-ready" did not turn up on the main channel as
    // well.
    EXPECT_EQ(r.messages.size(), 1u);
}

TEST_F(EngineContract, InitChannelMessagesAreBounded) {
    static_assert(platform::kMaxInitMessageBytes == 4096, "kLongInitScript counts on it");
    Recorder r;
    platform::WebViewOptions o;
    o.init_script = kLongInitScript;
    const std::string url = server().url("/page.html");
    auto view = open(r, url, o);
    ASSERT_TRUE(view);
    // The short message is the script's last, so both long ones have been dealt with when it
    // arrives.
    ASSERT_TRUE(wait(
        [&] { return !r.init_messages.empty() && r.init_messages.back().first == "init-ready"; }));
    using Message = std::pair<std::string, std::string>;
    // The bound is inclusive: 4097 bytes are dropped, 4096 arrive. Dropping one message must not
    // close the channel for those after it.
    EXPECT_EQ(r.init_messages,
              (std::vector<Message>{{std::string(4096, 'x'), url}, {"init-ready", url}}));
}

TEST_F(EngineContract, LoadStartsAndFinishesWithItsUrl) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    using Load = std::pair<bool, std::string>;
    // True stands for a start and false for a finish. The load that came with the view's creation
    // is reported like any later one.
    EXPECT_EQ(r.loads, (std::vector<Load>{{true, url}, {false, url}}));
    EXPECT_EQ(view->current_url(), url);

    const std::string next = server().url("/other.html");
    view->load_url(next);
    driver().after_load_url(*view, next);
    // Two reports from the first load and two from the second make four; a missing or doubled
    // report leaves the count wrong.
    ASSERT_TRUE(wait([&] { return r.loads.size() == 4 && r.settled(); }));
    EXPECT_EQ(r.loads[2], Load(true, next));
    EXPECT_EQ(r.loads[3], Load(false, next));
}

TEST_F(EngineContract, FailedLoadFinishesOnceAtTheFailingUrl) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    const std::string bad = server().unreachable_url();
    view->load_url(bad);
    driver().after_load_url(*view, bad);
    // A failed load must still end, and at the address that was asked for, not at that of an error
    // page the engine shows instead.
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == bad; })) << loads_text(r);
    // The engine's error page may still be settling: nothing more may follow.
    wait([&] { return r.loads.size() > 4; }, 500ms);
    using Load = std::pair<bool, std::string>;
    EXPECT_EQ(r.loads, (std::vector<Load>{{true, url}, {false, url}, {true, bad}, {false, bad}}));
    EXPECT_EQ(view->current_url(), bad);
}

// The view asks its fault page maker for each page it shows in place of the engine's: a failed
// load with the address asked for and the engine's reason, a crash with the page that was shown.
TEST_F(EngineContract, FaultPagesAreAskedOfTheViewsMaker) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    EXPECT_TRUE(r.faults.empty());
    const std::string bad = server().unreachable_url();
    view->load_url(bad);
    driver().after_load_url(*view, bad);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == bad; })) << loads_text(r);
    ASSERT_EQ(r.faults.size(), 1u);
    EXPECT_EQ(r.faults[0].kind, platform::PageFault::Kind::LoadFailed);
    EXPECT_EQ(r.faults[0].url, bad);
    EXPECT_FALSE(r.faults[0].engine_reason.empty());

    Recorder crashed;
    auto tab = open(crashed, url);
    ASSERT_TRUE(tab);
    driver().kill_web_process(*tab);
    ASSERT_TRUE(wait([&] { return !crashed.faults.empty(); }));
    EXPECT_EQ(crashed.faults[0].kind, platform::PageFault::Kind::Crashed);
    EXPECT_EQ(crashed.faults[0].url, url);
    EXPECT_EQ(crashed.faults.size(), 1u);
}

TEST_F(EngineContract, LoadsCarryTheirNumberAndAReplacedLoadFinishesUnderItsOwn) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    const uint64_t first = view->load_id();
    // Start and finish of one load carry the same number, the one load_id() returns while no newer
    // load has been asked for.
    EXPECT_EQ(r.load_ids, (std::vector<uint64_t>{first, first}));

    // A slow load is replaced by another before its answer comes.
    const std::string slow = server().url("/slow.html");
    view->load_url(slow);
    // The number rises as soon as load_url returns, before the loop has delivered any report of
    // the new load.
    EXPECT_EQ(view->load_id(), first + 1);
    driver().after_load_url(*view, slow);
    // The first load left two reports, so a third means the slow one has begun. Replacing it
    // earlier would not test an interrupted load.
    ASSERT_TRUE(wait([&] { return r.loads.size() > 2; })) << loads_text(r);
    const std::string next = server().url("/other.html");
    view->load_url(next);
    const uint64_t last = view->load_id();
    EXPECT_EQ(last, first + 2);
    driver().after_load_url(*view, next);
    ASSERT_TRUE(wait([&] { return r.settled() && r.load_ids.back() == last; })) << loads_text(r);
    EXPECT_EQ(r.loads.back().second, next);
    // Every report of the replaced load carries its number, and comes before the next load.
    for (size_t i = 2; i < r.loads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(r.load_ids[i] == first + 1 || r.load_ids[i] == last);
        if (r.load_ids[i] == first + 1) {
            EXPECT_NE(r.load_ids[i - 1], last);
        }
    }
    // Exactly one start and one finish for the load that won.
    EXPECT_EQ(std::count(r.load_ids.begin(), r.load_ids.end(), last), 2);
}

TEST_F(EngineContract, SameDocumentChangesAreReportedWithoutALoad) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    // The count before the changes is the baseline; neither a fragment nor a pushed state may add
    // to it.
    const size_t loads = r.loads.size();
    const std::string fragment = url + "#teil";
    // Only the fragment differs from the current URL, so even a load asked for by the host stays
    // in the same document.
    view->load_url(fragment);
    driver().after_load_url(*view, fragment);
    ASSERT_TRUE(wait([&] { return !r.same_document.empty(); }));
    EXPECT_EQ(r.same_document, (std::vector<std::string>{fragment}));
    const std::string pushed = server().url("/page.html?zwei");
    driver().page(*view, PageAction::PushState, pushed);
    ASSERT_TRUE(wait([&] { return r.same_document.size() == 2; }));
    EXPECT_EQ(r.same_document[1], pushed);
    // current_url() must follow the script's change although nothing was loaded.
    EXPECT_EQ(view->current_url(), pushed);
    wait([&] { return r.loads.size() > loads; }, 300ms);
    EXPECT_EQ(r.loads.size(), loads) << loads_text(r);
}

TEST_F(EngineContract, DialogsAreReportedUntilTheUserAnswers) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::Alert, "Wirklich „löschen“?");
    ASSERT_TRUE(wait([&] { return !r.dialogs.empty(); }));
    // The first member tells whether a dialog opened or closed. The open report carries the text,
    // and the one after the answer has false.
    EXPECT_EQ(r.dialogs[0], std::make_pair(true, std::string("Wirklich „löschen“?")));
    // Nothing answers it on the user's behalf.
    wait([&] { return r.dialogs.size() > 1; }, 300ms);
    EXPECT_EQ(r.dialogs.size(), 1u);
    // The page is held by its dialog until this call, so the closing report checked next can only
    // come from the answer.
    driver().answer_dialog(*view);
    ASSERT_TRUE(wait([&] { return r.dialogs.size() == 2; }));
    EXPECT_FALSE(r.dialogs[1].first);
}

// A dialog dismissed by the host closes as if the user had declined it: the close is reported,
// and a confirm gives the page false.
TEST_F(EngineContract, ADismissedDialogClosesAsDeclined) {
    for (PageAction action : {PageAction::Alert, PageAction::Confirm}) {
        SCOPED_TRACE(action == PageAction::Alert ? "alert" : "confirm");
        Recorder r;
        auto view = open(r, server().url("/page.html"));
        ASSERT_TRUE(view);
        view->dismiss_dialog();  // none shows: nothing happens
        driver().page(*view, action, "Wirklich?");
        ASSERT_TRUE(wait([&] { return !r.dialogs.empty(); }));
        view->dismiss_dialog();
        ASSERT_TRUE(wait([&] { return r.dialogs.size() == 2; }));
        EXPECT_FALSE(r.dialogs[1].first);
        if (action == PageAction::Confirm) {
            ASSERT_TRUE(wait([&] { return !r.titles.empty() && r.titles.back() == "nein"; }));
        }
        // The page runs again.
        driver().page(*view, PageAction::SetTitle, "weiter");
        EXPECT_TRUE(wait([&] { return !r.titles.empty() && r.titles.back() == "weiter"; }));
    }
}

// The count of navigations grows with each one the engine goes ahead with: one asked for, one
// the page starts (decided by the time the page has run its tasks), one within the document.
TEST_F(EngineContract, NavigationsAreCountedWhenTheEngineDecides) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    const uint64_t at_start = view->navigations_started();
    EXPECT_GE(at_start, 1u);
    const std::string next = server().url("/other.html");
    driver().page(*view, PageAction::Navigate, next);
    // The page's location change runs in a task of its own; once the page has run its tasks,
    // the engine has decided on it.
    std::optional<uint64_t> after_tasks;
    view->after_page_tasks([&] { after_tasks = view->navigations_started(); });
    ASSERT_TRUE(wait([&] { return after_tasks.has_value(); }));
    EXPECT_GT(*after_tasks, at_start);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
        << loads_text(r);
    const uint64_t after_page = view->navigations_started();
    view->load_url(next + "#teil");
    driver().after_load_url(*view, next + "#teil");
    ASSERT_TRUE(wait([&] { return !r.same_document.empty(); }));
    EXPECT_GT(view->navigations_started(), after_page);
}

TEST_F(EngineContract, AKilledWebProcessIsReportedAndTheViewLoadsAgain) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().kill_web_process(*view);
    ASSERT_TRUE(wait([&] { return !r.processes.empty(); }));
    EXPECT_EQ(r.processes[0], platform::WebProcessState::Ended);
    const std::string next = server().url("/other.html");
    // The same view object is used again: the end of its web process must not make it unusable.
    view->load_url(next);
    driver().after_load_url(*view, next);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
        << loads_text(r);
    // Loading again must not report the ended process a second time.
    EXPECT_EQ(r.processes.size(), 1u);
}

TEST_F(EngineContract, TitleChangesAreReported) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::SetTitle, "Zweiter Titel – ä");
    // Looks at the latest title, since the page's original title may have been reported before it.
    ASSERT_TRUE(wait([&] { return !r.titles.empty() && r.titles.back() == "Zweiter Titel – ä"; }));
    EXPECT_EQ(view->title(), "Zweiter Titel – ä");
}

TEST_F(EngineContract, NewWindowsAreRefusedAndReported) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    const size_t loads = r.loads.size();
    // The query strings tell the two requests apart, so the final comparison shows which one was
    // reported and in what order.
    const std::string link = server().url("/other.html?link");
    const std::string opened = server().url("/other.html?open");
    driver().page(*view, PageAction::ClickBlankLink, link);
    // Waits for the first request before making the second; otherwise the order in the list would
    // not be certain.
    ASSERT_TRUE(wait([&] { return r.new_windows.size() == 1; }));
    driver().page(*view, PageAction::WindowOpen, opened);
    ASSERT_TRUE(wait([&] { return r.new_windows.size() == 2; }));
    EXPECT_EQ(r.new_windows, (std::vector<std::string>{link, opened}));
    // Neither request navigated the view itself.
    wait([&] { return r.loads.size() > loads; }, 300ms);
    EXPECT_EQ(r.loads.size(), loads);
    EXPECT_EQ(view->current_url(), url);
}

TEST_F(EngineContract, ScriptResultsComeBackAsJsonText) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    struct Case {
        const char* script;
        std::optional<std::string> json;  // none: an error
        // Where the wording is left open this is empty, and an empty part is found in every text.
        // The separate check for a non-empty error is what counts for document.body.
        const char* error_part;
    };
    // Results are JSON text, so a string comes back in quotes. JSON.stringify already yields a
    // string, which is therefore quoted and escaped once more; undefined has no JSON form and
    // becomes null.
    const Case cases[] = {
        {"1 + 2", "3", ""},
        {"'a' + \"\\\"\"", R"("a\"")", ""},
        {"JSON.stringify({b: 1, a: [2, 'x']})", R"("{\"b\":1,\"a\":[2,\"x\"]}")", ""},
        {"undefined", "null", ""},
        {"null", "null", ""},
        {"[true, 1.5]", "[true,1.5]", ""},
        {"throw new Error('kaputt')", std::nullopt, "kaputt"},
        {"document.body", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = evaluate(*view, c.script);
        if (c.json) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), *c.json);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_THAT(result.error(), ::testing::HasSubstr(c.error_part));
            EXPECT_FALSE(result.error().empty());
        }
    }
}

TEST_F(EngineContract, ScriptsOfAReplacedDocumentAreAnsweredSoonAfterTheNextOneCommits) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    // A Promise of a document that goes away never settles, and a page kept for going back
    // keeps its unfinished calls: without an answer of the view's own they would wait forever.
    std::optional<Result<std::string>> user, isolated;
    view->evaluate_user_script("new Promise(() => {})",
                               [&](Result<std::string> result) { user = std::move(result); });
    const std::string next = server().url("/other.html");
    view->load_url(next);
    driver().after_load_url(*view, next);
    ASSERT_TRUE(wait([&] { return user.has_value(); })) << "no answer after the next page";
    ASSERT_FALSE(user->ok());
    EXPECT_EQ(user->error(), platform::kScriptDocumentReplaced);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
        << loads_text(r);

    // The new document answers its own calls; the backend's answer above came exactly once.
    view->evaluate_isolated_script("location.pathname", [&](Result<std::string> result) {
        isolated = std::move(result);
    });
    ASSERT_TRUE(wait([&] { return isolated.has_value(); }));
    ASSERT_TRUE(isolated->ok()) << isolated->error();
    EXPECT_EQ(isolated->value(), R"("/other.html")");
    auto settled = evaluate_user(*view, "Promise.resolve(document.title.length > 0)");
    ASSERT_TRUE(settled.ok()) << settled.error();
    EXPECT_EQ(settled.value(), "true");
}

// Sends hard-to-quote texts through js_string and page_call and has the page post them back
// unchanged.
TEST_F(EngineContract, PageCallArgumentsArriveIntact) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    view->run_script("window.tirvo = { echo: (s) => window.ipc.postMessage(s) }");
    // Each text holds characters that could end or alter a script literal or its surroundings:
    // quotes and backslashes, line breaks, the Unicode line separators, markup, and template or
    // format marks.
    const std::string texts[] = {
        "Anführungszeichen \" ' ` und Backslash \\ \\n",
        "Zeilen\numbruch\r\nund\tTab",
        std::string("Trenner \u2028 und \u2029 mitten im Text"),
        "Emoji 😀🏳️‍🌈 und </script><img src=x onerror=alert(1)>",
        "${template} %s {{x}}",
    };
    size_t n = 0;
    for (const std::string& text : texts) {
        view->run_script(page_call("echo", js_string(text)));
        // Waiting for each echo before the next call keeps text and message index in step.
        EXPECT_EQ(message(r, n++), text);
    }
}

TEST_F(EngineContract, PageScriptResultsAndFailures) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    struct Case {
        const char* script;
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {"1 + 2", "3"},
        {"JSON.stringify({b: 1, a: [2, 'x']})", R"("{\"b\":1,\"a\":[2,\"x\"]}")"},
        {"throw new Error('kaputt')", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::optional<Result<std::string>> answer;
        // Goes through run_page_script instead of the view's own evaluate method. Results look the
        // same, but here the error text is fixed exactly.
        run_page_script(*view, c.script,
                        [&](Result<std::string> result) { answer = std::move(result); });
        ASSERT_TRUE(wait([&] { return answer.has_value(); }));
        if (c.json) {
            ASSERT_TRUE(answer->ok()) << answer->error();
            EXPECT_EQ(answer->value(), *c.json);
        } else {
            // The exception's own text, without the position the engine puts before it.
            ASSERT_FALSE(answer->ok());
            EXPECT_EQ(answer->error(), "Error: kaputt");
        }
    }
}

TEST_F(EngineContract, CaptureIsAPngOfTheViewsSize) {
    Recorder r;
    platform::WebViewOptions o;
    // Width and height differ, so swapped values in the image would be noticed.
    o.bounds = {30, 40, 320, 200};
    auto view = open(r, server().url("/page.html"), o);
    ASSERT_TRUE(view);
    std::optional<Result<std::vector<uint8_t>>> answer;
    view->capture_png([&](Result<std::vector<uint8_t>> png) { answer = std::move(png); });
    ASSERT_TRUE(wait([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok()) << answer->error();
    const std::vector<uint8_t>& png = answer->value();
    // The last field read ends at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then 4 each for width and height.
    ASSERT_GT(png.size(), 24u);
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // PNG stores its numbers with the highest byte first: 320 is 0, 0, 1, 64, which gives 256 +
    // 64. The cast before each shift keeps a high byte from being shifted into the sign bit of an
    // int.
    auto be32 = [&](size_t at) {
        return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) |
               (uint32_t(png[at + 2]) << 8) | uint32_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 320u);  // IHDR width
    EXPECT_EQ(be32(20), 200u);  // IHDR height
}

TEST_F(EngineContract, DownloadReportsProgressAndEndsTheLoadItInterrupts) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    const std::string file = server().url("/file.bin");
    driver().page(*view, PageAction::ClickDownloadLink, file);
    ASSERT_TRUE(wait([&] {
        return !r.download_changes.empty() &&
               r.download_changes[0].back().state != platform::DownloadSnapshot::State::Progress;
    }));
    const auto& changes = r.download_changes[0];
    const platform::DownloadSnapshot last = changes.back();
    EXPECT_EQ(last.state, platform::DownloadSnapshot::State::Done);
    EXPECT_EQ(last.url, file);
    EXPECT_EQ(last.received, static_cast<int64_t>(kFileSize));
    EXPECT_EQ(last.total, static_cast<int64_t>(kFileSize));
    EXPECT_THAT(std::filesystem::path(last.path).filename().string(),
                ::testing::StartsWith("file"));
    EXPECT_EQ(read_whole_file(last.path), file_bytes(kFileSize, 'a'));
    // The download belongs to the page's load.
    EXPECT_EQ(r.downloads[0]->origin().load_id, view->load_id());
    int64_t before = 0;
    for (size_t i = 0; i + 1 < changes.size(); ++i) {
        EXPECT_EQ(changes[i].state, platform::DownloadSnapshot::State::Progress);
        EXPECT_GE(changes[i].received, before);
        before = changes[i].received;
    }
    // The click started a navigation; it must end, or the tab would keep loading.
    EXPECT_TRUE(r.settled());
    EXPECT_EQ(r.loads.back().second, url);
    EXPECT_EQ(view->current_url(), url);
    std::filesystem::remove(last.path);
}

// A download that the page's own timer starts is no user's: the shell lets a page load start
// one such download only.
TEST_F(EngineContract, ADownloadThePageStartsByItselfCarriesNoUserGesture) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::TimerClickDownloadLink, server().url("/file.bin"));
    ASSERT_TRUE(wait([&] {
        return !r.download_changes.empty() &&
               r.download_changes[0].back().state != platform::DownloadSnapshot::State::Progress;
    }));
    EXPECT_FALSE(r.downloads[0]->origin().user_gesture);
    EXPECT_EQ(r.downloads[0]->origin().load_id, view->load_id());
    std::filesystem::remove(r.download_changes[0].back().path);
}

TEST_F(EngineContract, CancelledDownloadFails) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::ClickDownloadLink, server().url("/slow.bin"));
    ASSERT_TRUE(wait(
        [&] { return !r.download_changes.empty() && r.download_changes[0].back().received > 0; }));
    EXPECT_EQ(r.download_changes[0].back().total, -1);  // no length was sent
    r.downloads[0]->cancel();
    ASSERT_TRUE(wait([&] {
        return r.download_changes[0].back().state == platform::DownloadSnapshot::State::Failed;
    }));
    // Nothing turns a cancelled download into a finished one, and a second cancel is harmless.
    r.downloads[0]->cancel();
    wait([] { return false; }, 200ms);
    EXPECT_EQ(r.downloads[0]->snapshot().state, platform::DownloadSnapshot::State::Failed);
    EXPECT_EQ(r.downloads[0]->snapshot().failure, platform::DownloadSnapshot::Failure::Cancelled);
    for (const auto& s : r.download_changes[0]) {
        EXPECT_NE(s.state, platform::DownloadSnapshot::State::Done);
    }
    EXPECT_TRUE(r.settled());
    EXPECT_EQ(r.loads.back().second, url);
    const std::string path = r.downloads[0]->snapshot().path;
    if (!path.empty()) std::filesystem::remove(path);
}

// Each download asks the view's chooser once, with the server's name and the engine's suffixes
// of its partial files, and lands where the chooser said; one the chooser names no file for is
// cancelled before it is ever reported.
TEST_F(EngineContract, TheViewsChooserNamesEachDownload) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::ClickDownloadLink, server().url("/file.bin"));
    ASSERT_TRUE(wait([&] {
        return !r.download_changes.empty() &&
               r.download_changes[0].back().state != platform::DownloadSnapshot::State::Progress;
    }));
    ASSERT_EQ(r.names_asked.size(), 1u);
    EXPECT_EQ(r.names_asked[0].first, "file.bin");
    EXPECT_FALSE(r.names_asked[0].second.empty());
    const auto folder = driver().platform().system().downloads_dir();
    ASSERT_TRUE(folder);
    EXPECT_EQ(std::filesystem::path(r.download_changes[0].front().path), *folder / "file.bin");
    std::filesystem::remove(r.download_changes[0].back().path);

    Recorder refused;
    refused.refuse_names = true;
    const std::string url = server().url("/page.html");
    view = open(refused, url);
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::ClickDownloadLink, server().url("/file.bin"));
    ASSERT_TRUE(wait([&] { return !refused.names_asked.empty(); }));
    ASSERT_TRUE(wait([&] { return refused.settled(); }));
    wait([] { return false; }, 300ms);
    EXPECT_TRUE(refused.downloads.empty());
    EXPECT_EQ(refused.loads.back().second, url);
    EXPECT_FALSE(std::filesystem::exists(*folder / "file.bin"));
}

TEST_F(EngineContract, PageFullscreenIsReportedBothWays) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    // Kept so that the view can be put back to its old place after fullscreen.
    const platform::IntRect windowed = view->bounds();
    driver().page(*view, PageAction::RequestFullscreen, "");
    ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 1; }));
    // The host sizes the view itself, as the shell does.
    const platform::Size client = driver().window().client_size();
    view->set_bounds({0, 0, static_cast<int32_t>(client.w), static_cast<int32_t>(client.h)});
    // Lets the new size take effect before the page is asked to leave fullscreen.
    wait([] { return false; }, 100ms);
    driver().page(*view, PageAction::ExitFullscreen, "");
    ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 2; }));
    view->set_bounds(windowed);
    // One report each way: resizing the view in between must not add another.
    EXPECT_EQ(r.fullscreen, (std::vector<bool>{true, false}));
}

TEST_F(EngineContract, WebPagesCannotReadTheInternalHosts) {
    // The probes work where they are allowed: an internal page reads its own host.
    Recorder app;
    auto app_view = open(app, "tirvo://app/index.html");
    ASSERT_TRUE(app_view);
    driver().page(*app_view, PageAction::Fetch, "tirvo://app/secret");
    EXPECT_EQ(message(app, 0), "200|text/plain||secret");
    driver().page(*app_view, PageAction::SyncXhr, "tirvo://app/secret");
    EXPECT_EQ(message(app, 1), "200|text/plain||secret");
    // A local scheme gives each document an origin of its own, so not even an internal page
    // reads a framed one; that the frame was asked for at all is the proof.
    driver().page(*app_view, PageAction::Iframe, "tirvo://app/secret?frame-of-app");
    ASSERT_TRUE(message(app, 2));
    // An entry starts with the URL and goes on with the Origin after a space, so the match is on
    // the beginning. The query string marks this case's own request among those of other cases.
    EXPECT_THAT(environment().scheme.seen(),
                ::testing::Contains(::testing::StartsWith("tirvo://app/secret?frame-of-app")));

    Recorder web;
    auto web_view = open(web, server().url("/page.html"));
    ASSERT_TRUE(web_view);
    const PageAction probes[] = {PageAction::Fetch, PageAction::SyncXhr, PageAction::Iframe};
    for (size_t i = 0; i < std::size(probes); ++i) {
        SCOPED_TRACE(i);
        driver().page(*web_view, probes[i], "tirvo://app/secret?from-web");
        const auto got = message(web, i);
        // Each probe must answer, even if only with a failure; silence would not show that the
        // read was refused.
        ASSERT_TRUE(got);
        EXPECT_THAT(*got, ::testing::Not(::testing::HasSubstr("secret")));
    }
    EXPECT_EQ(web.messages[0].first, "failed");
    // An entry that ends right after the space had no Origin, which is exactly the text ruled out
    // here.
    for (const std::string& seen : environment().scheme.seen()) {
        // A synchronous XMLHttpRequest does get through, with the page's Origin, which the
        // handler refuses; nothing may arrive without one.
        EXPECT_NE(seen, "tirvo://app/secret?from-web ")
            << "a web page's request reached the handler without an Origin";
    }
}

TEST_F(EngineContract, RestrictedViewsStayOnTheirPrefixes) {
    Recorder r;
    platform::WebViewOptions o;
    o.allowed_url_prefixes = {"tirvo://app/"};
    auto view = open(r, "tirvo://app/index.html", o);
    ASSERT_TRUE(view);
    const size_t loads = r.loads.size();
    // Two ways out are tried, the host's load_url and then a navigation by the page itself.
    // Neither may even report a start.
    view->load_url(server().url("/page.html"));
    driver().after_load_url(*view, server().url("/page.html"));
    driver().page(*view, PageAction::Navigate, server().url("/other.html"));
    wait([&] { return r.loads.size() > loads; }, 500ms);
    EXPECT_EQ(r.loads.size(), loads);
    EXPECT_EQ(view->current_url(), "tirvo://app/index.html");
}

TEST_F(EngineContract, IdleTasksRunOnceInTheirOrderOnTheLoop) {
    platform::EventLoop& loop = driver().platform().loop();
    std::vector<int> ran;
    // The delays of 0 and 30 ms fix the expected order.
    loop.run_when_idle(0ms, [&] { ran.push_back(1); });
    loop.run_when_idle(30ms, [&] { ran.push_back(2); });
    ASSERT_TRUE(wait([&] { return ran.size() == 2; }, 5s));
    // Keeps the loop running after both tasks are done, so a task that repeated would add a third
    // entry.
    wait([] { return false; }, 100ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(EngineContract, WindowFullscreenChangesOnlyWhenAsked) {
    platform::Window& window = driver().window();
    int changes = 0;
    platform::WindowCallbacks cb;
    cb.on_state_changed = [&] { ++changes; };
    window.set_callbacks(cb);
    // The window is shared, so this also checks that earlier cases left it out of fullscreen.
    ASSERT_FALSE(window.is_fullscreen());
    window.set_fullscreen(true);
    EXPECT_TRUE(wait([&] { return window.is_fullscreen(); }));
    const int after_on = changes;
    // At least one report, not exactly one, because a platform may announce the change in several
    // steps.
    EXPECT_GE(after_on, 1);
    window.set_fullscreen(true);  // already there: nothing happens
    wait([&] { return changes > after_on; }, 300ms);
    EXPECT_EQ(changes, after_on);
    window.set_fullscreen(false);
    EXPECT_TRUE(wait([&] { return !window.is_fullscreen(); }));
    EXPECT_GT(changes, after_on);
    // The callback refers to the local counter, so it must be taken off the shared window before
    // the case ends.
    window.set_callbacks({});
}

}  // namespace tirvo::test::contract
