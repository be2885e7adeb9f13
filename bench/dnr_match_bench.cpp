// Cost per request of the redirect matcher that every request of a tab's web process passes,
// with 0, 100 and 30,000 rules (Chrome's bound on dynamic rules) and with 30,000 rules of which
// 1,000 are regular expressions (Chrome's bound on those), measured side by side in every
// iteration against the anchor: the matcher with the one rule of the catifier sample.
// The counters: "ns_per_request" of the rule set, "anchor_ns" of the anchor, "ratio" the first
// over the second.
// Beside it, what a web process spends when the rules change: building the matcher of 30,000
// rules, against the anchor of reading the message's JSON text, which it does anyway.
// Run:  build/bench/dnr_match_bench

#include "extension_host/dnr_match.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tirvo::Json;
using namespace tirvo::exthost;
using Clock = std::chrono::steady_clock;

Json extension(Json rules) {
    return Json::array({{{"id", "abcdefghijklmnopabcdefghijklmnop"},
                         {"hosts", {"<all_urls>"}},
                         {"rules", std::move(rules)}}});
}

// Rules as block lists and redirectors write them: domain anchors, paths, request domains, a
// few of each action, every fourth with resource types.
Json rule_set(int count, int regexes) {
    Json rules = Json::array();
    for (int i = 1; i <= count; ++i) {
        Json condition;
        if (i <= regexes) {
            condition["regexFilter"] =
                "^https?://([a-z]+\\.)?r" + std::to_string(i) + "\\.test/(.*)\\.js$";
        } else if (i % 3 == 0) {
            condition["urlFilter"] = "||tracker" + std::to_string(i) + ".example^";
        } else if (i % 3 == 1) {
            condition["urlFilter"] = "/ads/banner" + std::to_string(i) + "/*.png";
        } else {
            condition["requestDomains"] = Json::array({"cdn" + std::to_string(i) + ".example"});
        }
        if (i % 4 == 0) condition["resourceTypes"] = Json::array({"image", "script"});
        const char* type = i % 5 == 0 ? "block" : i % 7 == 0 ? "allow" : "redirect";
        Json action = {{"type", type}};
        if (std::string(type) == "redirect")
            action["redirect"] = {{"url", "https://ziel.test/x.png"}};
        rules.push_back(
            {{"id", i}, {"priority", 1 + i % 3}, {"action", action}, {"condition", condition}});
    }
    return rules;
}

const std::vector<DnrRequest>& requests() {
    static const std::vector<DnrRequest> list = [] {
        std::vector<DnrRequest> out;
        const char* urls[] = {
            "https://www.nachrichten.example/artikel/2026/12/31/ein-langer-titel-des-artikels.html",
            "https://cdn.nachrichten.example/bilder/aufmacher-1200x800.jpg",
            "https://tracker300.example/pixel.gif?u=12345&s=abcdef",
            "https://www.nachrichten.example/ads/banner100/oben.png",
            "https://cdn200.example/lib/framework.min.js",
            "https://static.example/fonts/schrift.woff2",
            "https://api.nachrichten.example/v1/kommentare?artikel=987654&seite=2",
            "https://www.r500.test/skripte/app.js",
        };
        for (const char* u : urls) {
            DnrRequest r;
            r.url = u;
            r.types = kTypeImage;
            r.initiator = "https://www.nachrichten.example/";
            out.push_back(r);
        }
        return out;
    }();
    return list;
}

double time_requests(const DnrMatcher& m, int rounds) {
    const auto start = Clock::now();
    for (int k = 0; k < rounds; ++k) {
        for (const auto& r : requests()) benchmark::DoNotOptimize(m.redirect(r));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Match(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int regexes = static_cast<int>(state.range(1));
    const auto matcher = DnrMatcher::build(extension(rule_set(count, regexes)));
    const auto anchor = DnrMatcher::build(extension(Json::array(
        {{{"id", 1},
          {"priority", 100},
          {"action",
           {{"type", "redirect"}, {"redirect", {{"url", "https://ziel.test/katze.jpg"}}}}},
          {"condition", {{"urlFilter", "*.jpg"}}}}})));
    constexpr int kRounds = 200;
    double ours = 0, base = 0;
    for (auto _ : state) {
        const double t = time_requests(*matcher, kRounds);
        base += time_requests(*anchor, kRounds);
        ours += t;
        state.SetIterationTime(t);
    }
    const double n =
        static_cast<double>(state.iterations()) * kRounds * static_cast<double>(requests().size());
    state.counters["rules"] = static_cast<double>(matcher->rule_count());
    state.counters["ns_per_request"] = ours / n * 1e9;
    state.counters["anchor_ns"] = base / n * 1e9;
    state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_Match)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({30000, 0})
    ->Args({30000, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Build(benchmark::State& state) {
    const Json rules = extension(rule_set(static_cast<int>(state.range(0)), 1000));
    const std::string text = rules.dump();
    double ours = 0, base = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto parsed = tirvo::parse_json(text);
        base += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        auto matcher = DnrMatcher::build(*parsed);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(matcher);
        ours += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = ours / n * 1e3;
    state.counters["parse_ms"] = base / n * 1e3;
    state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_Build)->Arg(30000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
