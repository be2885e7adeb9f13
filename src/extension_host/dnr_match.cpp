/*
 * Decides whether an extension's declarativeNetRequest rules redirect a web request, and to where.
 * DnrMatcher::build() turns each extension's JSON rules into Rule objects, leaves out those it
 * cannot honour, and files the rest in an index. redirect() collects candidates from that index,
 * tests each in full, takes one winner per extension and then settles between the extensions. The
 * index only narrows the search, so a candidate counts for nothing until its conditions hold.
 * Nothing in the matcher changes after build(), and the working memory for expressions belongs to
 * the thread.
 */
#include "extension_host/dnr_match.h"

#include "extension_host/match_pattern.h"

// Must stand before the include: pcre2.h maps its generic names to the functions of the width
// chosen here, and 8 means that subjects and offsets are counted in bytes, as in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <map>
#include <set>

namespace tirvo::exthost {

namespace {

// Chrome allows at most this many regexFilter rules per ruleset; more are left out, so that a
// hostile extension cannot make every request run ten thousand expressions.
constexpr size_t kMaxRegexRules = 1000;
// The longest expression accepted, and the bounds of one match: an expression that backtracks
// badly gives up at the bound and counts as no match, so that no request hangs.
constexpr size_t kMaxRegexBytes = 2048;
constexpr uint32_t kMatchLimit = 100000;
constexpr uint32_t kDepthLimit = 2000;
// Length in bytes of the pieces the index is keyed by. Four bytes fill the uint32_t key of
// gram_at() exactly; with more, the first ones would be shifted out. Text shorter than this cannot
// be indexed.
constexpr size_t kGram = 4;

// Ranks of one priority: the higher one wins, as Chrome orders them.
enum class Action { Redirect = 0, Upgrade = 1, Block = 2, AllowAll = 3, Allow = 4 };

// Works byte by byte and keeps the length, so an offset found in a URL is valid in its lowered
// copy too; url_matches() relies on this. The cast to unsigned char is needed because std::tolower
// is undefined for negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// So "/", ":", "?", "=" and "&" are separators, while "." and "%" are not: "ads^" matches "ads/x"
// at its start but not "ads.x".
bool is_separator(char c) {
    const auto u = static_cast<unsigned char>(c);
    return !(std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == '%');
}

// "*" any text, "^" one separator or the end of the subject; everything else itself.
bool filter_glob(std::string_view p, std::string_view s) {
    // star is the place of the last "*" seen and mark the position in s where the text after it
    // was last tried. Only the last star needs a second try, since the earliest fit of the pieces
    // before it leaves the most text for the rest; this avoids recursion.
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && (p[pi] == '^' ? is_separator(s[si]) : p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (star != std::string_view::npos) {
            // Lets the star swallow one more character and tries again behind it. For "a*bc" on
            // "abbc", "b" fits at 1 but "c" fails at 2, so mark becomes 2, and "bc" then fits at 2
            // and 3.
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && (p[pi] == '*' || p[pi] == '^')) ++pi;
    // The subject is used up, so what is left of the pattern must be able to match nothing: stars,
    // or "^" standing for the end. "ads^*" thus matches "ads", while a letter left over means no
    // match.
    return pi == p.size();
}

// The offsets count bytes of the URL as given; host is a lowered copy of that range, ready to
// compare with the lowered domain lists.
struct UrlParts {
    std::string scheme;
    size_t host_begin = 0, host_end = 0;  // within the URL
    std::string host;                     // lower case, without port and user
};

std::optional<UrlParts> url_parts(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    UrlParts out;
    out.scheme = lower(url.substr(0, sep));
    size_t begin = sep + 3;
    size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    // User and password go first, because a colon between them would otherwise be taken for the
    // one before the port. The last "@" counts, so an earlier one stays part of the user's text.
    if (const size_t at = url.substr(begin, end - begin).rfind('@'); at != std::string_view::npos)
        begin += at + 1;
    size_t host_end = end;
    // An IPv6 address holds colons of its own, so its host runs through the closing bracket,
    // brackets included, and no port is looked for with find(':').
    if (begin < end && url[begin] == '[') {
        const size_t close = url.find(']', begin);
        if (close != std::string_view::npos && close < end) host_end = close + 1;
    } else if (const size_t colon = url.substr(begin, end - begin).find(':');
               colon != std::string_view::npos) {
        host_end = begin + colon;
    }
    out.host_begin = begin;
    out.host_end = host_end;
    out.host = lower(url.substr(begin, host_end - begin));
    return out;
}

bool web_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Whether the host is the domain or one of its subdomains.
bool in_domain(std::string_view host, std::string_view domain) {
    if (host.size() < domain.size()) return false;
    if (host.substr(host.size() - domain.size()) != domain) return false;
    // The dot test keeps "badexample.com" out of "example.com", while "a.example.com" is in it.
    // Both sides must be lower case already.
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

bool in_any(std::string_view host, const std::vector<std::string>& domains) {
    return std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& d) { return in_domain(host, d); });
}

// Deleter for compiled expressions, used by the unique_ptr of compile_regex() and by the
// shared_ptr kept in a Rule.
struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Returns null for an invalid expression, and the details of the error are dropped. No UTF option
// is set, so the expression works on single bytes of the URL.
std::unique_ptr<pcre2_code, CodeFree> compile_regex(const std::string& regex, bool case_sensitive) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                     case_sensitive ? 0 : PCRE2_CASELESS, &error, &offset, nullptr);
    return std::unique_ptr<pcre2_code, CodeFree>(code);
}

// The longest run of letters every match of the expression holds, lower-cased, for the index:
// only what stands outside groups, classes and optional atoms counts; an alternation outside
// groups leaves none.
std::string required_literal(std::string_view regex) {
    // run gathers neighbouring letters and best keeps the longest run closed so far, the first one
    // on a tie. "ads[0-9]+\.example" closes "ads" at the class, then gathers ".example" and
    // returns that.
    std::string best, run;
    auto close = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    int depth = 0;
    for (size_t i = 0; i < regex.size(); ++i) {
        const char c = regex[i];
        std::optional<char> literal;
        if (c == '\\') {
            if (i + 1 >= regex.size()) return "";
            const char e = regex[++i];
            if (std::isalnum(static_cast<unsigned char>(e))) {
                // A class such as \d, a back reference or a character by its code (\x41,
                // \p{L}): what follows may be part of it, and is passed over.
                close();
                // Skipping too much only shortens the literal, while keeping a character that
                // belongs to the escape would demand text that matching URLs may lack. "\bfoo/bar"
                // loses "foo" and still yields "/bar".
                while (i + 1 < regex.size() &&
                       (std::isalnum(static_cast<unsigned char>(regex[i + 1])) ||
                        std::string_view("{}<>'").find(regex[i + 1]) != std::string_view::npos))
                    ++i;
                continue;
            }
            literal = e;
        } else if (c == '(') {
            ++depth;
            close();
            continue;
        } else if (c == ')') {
            --depth;
            close();
            continue;
        } else if (c == '[') {
            close();
            // Up to the class's end; a ']' right at its start belongs to it.
            size_t j = i + 1;
            if (j < regex.size() && regex[j] == '^') ++j;
            if (j < regex.size() && regex[j] == ']') ++j;
            while (j < regex.size() && regex[j] != ']') j += regex[j] == '\\' ? 2 : 1;
            i = j;
            continue;
        } else if (c == '|') {
            // With "abcd|efgh" neither side is in every match. The empty result sends the rule to
            // the domain index or to the rules tried for each request.
            if (depth == 0) return "";
            continue;
        } else if (std::string_view(".^$*+?{}").find(c) != std::string_view::npos) {
            close();
            continue;
        } else {
            literal = c;
        }
        // A group may be optional or hold alternatives, so its letters are not counted on. The run
        // before it was closed at the "(", so text on both sides of a group is never joined.
        if (depth > 0) continue;
        // An atom that a quantifier may leave out is no part of every match.
        const char next = i + 1 < regex.size() ? regex[i + 1] : '\0';
        // The atom itself is dropped and the run before it ends: "abc?d" gives "ab" and "d" apart,
        // never "abd".
        if (next == '?' || next == '*' || next == '{') {
            close();
            continue;
        }
        run += static_cast<char>(std::tolower(static_cast<unsigned char>(*literal)));
        // The letter occurs at least once and so belongs to the run, but what follows need not
        // come right after its first copy: "ab+c" also matches "abbc", so "ab" and "c" stay apart.
        if (next == '+') close();
    }
    close();
    return best;
}

std::string rule_label(const Json& rule) {
    return std::to_string(json_signed(rule, "id").value_or(0));
}

// An absent key gives an empty list, meaning no restriction. A value that is no array, or one with
// an entry that is empty or no string, gives nullopt, so that the caller can tell a malformed list
// from a missing one.
std::optional<std::vector<std::string>> string_list(const Json& condition, const char* key,
                                                    bool lower_case) {
    const Json* list = json_member(condition, key);
    if (!list) return std::vector<std::string>{};
    if (!list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *list) {
        if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
        out.push_back(lower_case ? lower(v.get<std::string>()) : v.get<std::string>());
    }
    return out;
}

// nullopt stands for an action that plays no part in choosing a redirect; build() then passes over
// the rule without a message.
std::optional<Action> action_of(const std::string& type) {
    static const std::map<std::string, Action> actions{{"redirect", Action::Redirect},
                                                       {"upgradeScheme", Action::Upgrade},
                                                       {"block", Action::Block},
                                                       {"allowAllRequests", Action::AllowAll},
                                                       {"allow", Action::Allow}};
    auto it = actions.find(type);
    if (it == actions.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Gives the type's bit, or 0 for an unknown name. build() takes a 0 as a sign that the rule's list
// is invalid, so a new type has to be added here before rules may name it.
uint32_t resource_type_of(std::string_view name) {
    static const std::map<std::string_view, uint32_t> types{{"main_frame", kTypeMainFrame},
                                                            {"sub_frame", kTypeSubFrame},
                                                            {"stylesheet", kTypeStylesheet},
                                                            {"script", kTypeScript},
                                                            {"image", kTypeImage},
                                                            {"font", kTypeFont},
                                                            {"object", kTypeObject},
                                                            {"xmlhttprequest", kTypeXmlHttpRequest},
                                                            {"ping", kTypePing},
                                                            {"csp_report", kTypeCspReport},
                                                            {"media", kTypeMedia},
                                                            {"websocket", kTypeWebsocket},
                                                            {"webtransport", kTypeWebTransport},
                                                            {"webbundle", kTypeWebBundle},
                                                            {"other", kTypeOther}};
    auto it = types.find(name);
    return it == types.end() ? 0 : it->second;
}

// The scheme is read up to the first colon and not through url_parts(), because a data: address
// has no "://". An extension page is allowed only if it belongs to the extension given; its host
// is compared in lower case, so an id with capitals would never match.
bool redirect_target_allowed(std::string_view url, std::string_view extension_id) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme == "data") return true;
    auto parts = url_parts(url);
    if (!parts || parts->host.empty()) return false;
    if (scheme == "http" || scheme == "https") return true;
    return scheme == "chrome-extension" && !extension_id.empty() && parts->host == extension_id;
}

// nullopt means that no error was found, which is also the answer for a rule that is no object or
// whose action is missing or no redirect; build() tests for those itself. The expression is
// checked for every kind of action, the redirect's target only for redirects.
std::optional<std::string> dnr_rule_error(const Json& rule) {
    if (!rule.is_object()) return std::nullopt;
    const std::string id = rule_label(rule);
    const Json* condition = json_member(rule, "condition");
    const Json* action = json_member(rule, "action");
    std::optional<std::string> regex;
    if (condition && condition->is_object()) regex = json_string(*condition, "regexFilter");
    if (regex) {
        if (regex->size() > kMaxRegexBytes)
            return "Rule with id " + id +
                   " specified a more complex regex than allowed as part of the \"regexFilter\" "
                   "key.";
        // Compiled only to see whether it is valid, and freed at once. The case option is fixed,
        // since it changes what an expression matches and not whether it compiles.
        if (!compile_regex(*regex, true))
            return "Rule with id " + id + " specified an invalid regular expression for the " +
                   "\"regexFilter\" key: \"" + *regex + "\" is not a valid regular expression.";
    }
    if (!action || !action->is_object() || json_string(*action, "type") != "redirect")
        return std::nullopt;
    const Json* redirect = json_member(*action, "redirect");
    if (!redirect || !redirect->is_object())
        return "Rule with id " + id + " does not specify the value for \"action.redirect\" key.";
    if (const auto url = json_string(*redirect, "url")) {
        // The extension's id is not known here, so an address of an extension page passes
        // whichever extension it names. redirect() checks the final target again, then with the
        // id.
        if (!redirect_target_allowed(*url, "") && url->rfind("chrome-extension://", 0) != 0)
            return "Rule with id " + id +
                   " specifies an incorrect value for the \"action.redirect.url\" key.";
        return std::nullopt;
    }
    if (const auto path = json_string(*redirect, "extensionPath")) {
        if (path->empty() || path->front() != '/')
            return "Rule with id " + id +
                   " specifies an incorrect value for the \"action.redirect.extensionPath\" key.";
        return std::nullopt;
    }
    if (json_string(*redirect, "regexSubstitution")) {
        if (!regex)
            return "Rule with id " + id +
                   " can't specify the \"action.redirect.regexSubstitution\" key without "
                   "specifying the \"regexFilter\" key.";
        return std::nullopt;
    }
    return "Rule with id " + id + " does not specify the value for \"action.redirect\" key.";
}

// Drops the rules that could never outrank a redirect of this list. With redirects of priority 5
// and 3, a block of priority 2 goes, while one of priority 3 stays, because at equal priority a
// block beats a redirect. Without a redirect the result is empty. A missing priority counts as 1
// here and in build(), and the two must agree.
Json redirect_relevant_rules(const Json& rules) {
    Json out = Json::array();
    if (!rules.is_array()) return out;
    std::optional<int64_t> lowest;
    auto type_of = [](const Json& r) -> std::string {
        const Json* a = r.is_object() ? json_member(r, "action") : nullptr;
        return a && a->is_object() ? json_string(*a, "type").value_or("") : "";
    };
    for (const auto& r : rules) {
        if (type_of(r) != "redirect") continue;
        const int64_t p = json_signed(r, "priority").value_or(1);
        lowest = lowest ? std::min(*lowest, p) : p;
    }
    if (!lowest) return out;
    for (const auto& r : rules) {
        if (type_of(r) == "redirect" || json_signed(r, "priority").value_or(1) >= *lowest)
            out.push_back(r);
    }
    return out;
}

// One rule in parsed form. At most one of filter and regex is set; with neither, the rule fits
// every URL and its other conditions decide.
struct DnrMatcher::Rule {
    int64_t id = 0;
    int64_t priority = 1;
    Action action = Action::Block;
    // urlFilter: the text between its anchors, lower-cased unless case-sensitive.
    std::optional<std::string> filter;
    // Start stands for a leading "|", Domain for "||", and None lets the filter begin anywhere in
    // the URL.
    enum class Anchor { None, Start, Domain } anchor = Anchor::None;
    bool end_anchor = false;
    std::shared_ptr<pcre2_code> regex;
    bool case_sensitive = false;
    std::vector<std::string> domains, excluded_domains, initiators, excluded_initiators;
    std::vector<std::string> methods, excluded_methods;
    uint32_t types = kAllTypes & ~kTypeMainFrame;
    // The redirect: exactly one of these.
    std::string url, extension_path, substitution;

    bool url_matches(const std::string& url_text, const std::string& lowered, const UrlParts& parts,
                     std::string* substituted) const;
};

// One extension's rules and their index. by_gram, by_domain and generic hold positions in rules,
// and each rule is filed under one of the three kinds only. Removing or reordering rules after
// indexing would make these positions point at other rules.
struct DnrMatcher::Extension {
    std::string id;
    std::vector<MatchPattern> hosts;
    std::vector<Rule> rules;
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_gram;
    std::unordered_map<std::string, std::vector<uint32_t>> by_domain;
    std::vector<uint32_t> generic;

    // An extension with no usable host pattern reaches nothing, so none of its redirects take
    // effect.
    bool may_reach(const std::string& url) const {
        return std::any_of(hosts.begin(), hosts.end(),
                           [&](const MatchPattern& p) { return pattern_matches(p, url); });
    }
};

namespace {

// The caller must make sure that i + kGram does not pass the end of the text. The bytes are packed
// with the first one highest: "ads/" becomes 0x6164732f.
uint32_t gram_at(std::string_view text, size_t i) {
    uint32_t key = 0;
    for (size_t k = 0; k < kGram; ++k) key = (key << 8) | static_cast<unsigned char>(text[i + k]);
    return key;
}

std::string substitute(std::string_view url, const PCRE2_SIZE* ovector, uint32_t pairs,
                       const std::string& pattern) {
    std::string out(url.substr(0, ovector[0]));
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next >= '0' && next <= '9') {
                const uint32_t group = static_cast<uint32_t>(next - '0');
                if (group < pairs && ovector[2 * group] != PCRE2_UNSET)
                    out +=
                        url.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
                ++i;
                continue;
            }
            if (next == '\\') {
                out += '\\';
                ++i;
                continue;
            }
        }
        // Also reached by a backslash before anything but a digit or another backslash, and by one
        // at the very end; it is then copied as it stands.
        out += c;
    }
    out += url.substr(ovector[1]);
    return out;
}

}  // namespace

bool DnrMatcher::Rule::url_matches(const std::string& url_text, const std::string& lowered,
                                   const UrlParts& parts, std::string* substituted) const {
    // The expression runs on the URL as given, not on the lowered copy, since its case handling
    // was fixed when it was compiled.
    if (regex) {
        // One context and one set of groups (\0 to \9 are all a substitution can name) per
        // thread, made once.
        struct Scratch {
            pcre2_match_context* context = pcre2_match_context_create(nullptr);
            pcre2_match_data* data = pcre2_match_data_create(10, nullptr);
            Scratch() {
                pcre2_set_match_limit(context, kMatchLimit);
                pcre2_set_depth_limit(context, kDepthLimit);
            }
            ~Scratch() {
                pcre2_match_data_free(data);
                pcre2_match_context_free(context);
            }
        };
        // Each match writes into this memory, so it cannot be shared between threads; keeping one
        // per thread also spares an allocation for every rule tried.
        thread_local Scratch scratch;
        const int rc = pcre2_match(regex.get(), reinterpret_cast<PCRE2_SPTR>(url_text.data()),
                                   url_text.size(), 0, 0, scratch.data, scratch.context);
        // A match whose groups did not all fit still matched (rc 0).
        const bool matched = rc >= 0;
        // The offsets are valid only until the thread's next match, so the target is built right
        // here. Callers that need no target pass null.
        if (matched && substituted && !substitution.empty()) {
            *substituted = substitute(url_text, pcre2_get_ovector_pointer(scratch.data),
                                      pcre2_get_ovector_count(scratch.data), substitution);
        }
        return matched;
    }
    if (!filter) return true;
    const std::string& subject = case_sensitive ? url_text : lowered;
    // filter_glob() has to use up the whole subject, so a filter without an end anchor gets a
    // trailing star. "ads^" becomes "ads^*", which still matches a URL that ends in "ads".
    const std::string body = end_anchor ? *filter : *filter + "*";
    const std::string_view s = subject;
    switch (anchor) {
        case Anchor::Start:
            return filter_glob(body, s);
        case Anchor::Domain:
            // Tries the filter at the start of each label of the host. On "a.example.com" the
            // filter "example.com" fails at the first label and fits at the second; on
            // "badexample.com" it fits nowhere. The match may run past the host into the path.
            for (size_t p = parts.host_begin; p < parts.host_end; ++p) {
                if ((p == parts.host_begin || s[p - 1] == '.') && filter_glob(body, s.substr(p)))
                    return true;
            }
            return false;
        case Anchor::None:
            return filter_glob("*" + body, s);
    }
    return false;
}

// A bad rule is passed over and the others still count. skipped may be null; otherwise it gets a
// line for most rules left out, but none for entries too malformed to have an action and a
// condition, or for actions of no concern here.
std::shared_ptr<const DnrMatcher> DnrMatcher::build(const Json& extensions,
                                                    std::vector<std::string>* skipped) {
    std::shared_ptr<DnrMatcher> out(new DnrMatcher());
    if (!extensions.is_array()) return out;
    for (const auto& e : extensions) {
        if (!e.is_object()) continue;
        auto ext = std::make_unique<Extension>();
        ext->id = json_string(e, "id").value_or("");
        if (const Json* hosts = json_member(e, "hosts"); hosts && hosts->is_array()) {
            for (const auto& h : *hosts) {
                if (!h.is_string()) continue;
                // A pattern that does not parse is dropped, which can only narrow what the
                // extension may reach.
                if (auto p = parse_match_pattern(h.get<std::string>())) ext->hosts.push_back(*p);
            }
        }
        const Json* rules = json_member(e, "rules");
        if (!rules || !rules->is_array()) continue;
        size_t regex_rules = 0;
        for (const auto& r : *rules) {
            auto skip = [&](const std::string& why) {
                if (skipped)
                    skipped->push_back("Erweiterung " + ext->id + ", Regel " + rule_label(r) +
                                       ": " + why);
            };
            if (!r.is_object()) continue;
            const Json* action = json_member(r, "action");
            const Json* condition = json_member(r, "condition");
            if (!action || !action->is_object() || !condition || !condition->is_object()) continue;
            auto kind = action_of(json_string(*action, "type").value_or(""));
            if (!kind) continue;  // modifyHeaders and the like neither redirect nor outrank one
            if (auto error = dnr_rule_error(r)) {
                skip(*error);
                continue;
            }
            Rule rule;
            rule.id = json_signed(r, "id").value_or(0);
            rule.priority = json_signed(r, "priority").value_or(1);
            rule.action = *kind;
            // Conditions the web process cannot tell leave the rule out.
            static const char* const unknowable[] = {"tabIds",
                                                     "excludedTabIds",
                                                     "domainType",
                                                     "responseHeaders",
                                                     "excludedResponseHeaders",
                                                     "topDomains",
                                                     "excludedTopDomains"};
            bool unknown = false;
            // The key's presence is enough, even with an empty list.
            for (const char* key : unknowable) unknown |= json_member(*condition, key) != nullptr;
            if (unknown) {
                skip("eine Bedingung, die der Browser-Kern nicht kennt");
                continue;
            }
            rule.case_sensitive = json_bool(*condition, "isUrlFilterCaseSensitive").value_or(false);
            const auto url_filter = json_string(*condition, "urlFilter");
            const auto regex_filter = json_string(*condition, "regexFilter");
            if (url_filter && regex_filter) {
                skip("urlFilter und regexFilter zugleich");
                continue;
            }
            if (url_filter) {
                std::string_view f = *url_filter;
                // "||" has to be tested before "|", or it would be taken for a start anchor with a
                // stray bar behind it. "||ads.example^|" gives the Domain anchor, the end anchor
                // and the filter "ads.example^".
                if (f.substr(0, 2) == "||") {
                    rule.anchor = Rule::Anchor::Domain;
                    f.remove_prefix(2);
                } else if (!f.empty() && f.front() == '|') {
                    rule.anchor = Rule::Anchor::Start;
                    f.remove_prefix(1);
                }
                if (!f.empty() && f.back() == '|') {
                    rule.end_anchor = true;
                    f.remove_suffix(1);
                }
                rule.filter = rule.case_sensitive ? std::string(f) : lower(f);
            }
            if (regex_filter) {
                // The count runs over all rules of one extension. Rules refused by the checks
                // above are not counted, but one that fails a later check has used up its place.
                if (++regex_rules > kMaxRegexRules) {
                    skip("mehr als 1000 Regeln mit regulären Ausdrücken");
                    continue;
                }
                auto code = compile_regex(*regex_filter, rule.case_sensitive);
                // Not null here, since dnr_rule_error() has compiled the same text. This matters
                // because url_matches() takes a rule without regex and filter as fitting every
                // URL.
                rule.regex = std::shared_ptr<pcre2_code>(code.release(), CodeFree());
            }
            auto domains = string_list(*condition, "requestDomains", true);
            auto excluded = string_list(*condition, "excludedRequestDomains", true);
            auto initiators = string_list(*condition, "initiatorDomains", true);
            if (!initiators || initiators->empty())
                initiators = string_list(*condition, "domains", true);
            auto excluded_initiators = string_list(*condition, "excludedInitiatorDomains", true);
            if (excluded_initiators && excluded_initiators->empty())
                excluded_initiators = string_list(*condition, "excludedDomains", true);
            // Methods are lowered like the domains, and redirect() compares them exactly, so
            // request.method has to come in lower case.
            auto methods = string_list(*condition, "requestMethods", true);
            auto excluded_methods = string_list(*condition, "excludedRequestMethods", true);
            if (!domains || !excluded || !initiators || !excluded_initiators || !methods ||
                !excluded_methods) {
                skip("eine ungültige Liste in der Bedingung");
                continue;
            }
            rule.domains = std::move(*domains);
            rule.excluded_domains = std::move(*excluded);
            rule.initiators = std::move(*initiators);
            rule.excluded_initiators = std::move(*excluded_initiators);
            rule.methods = std::move(*methods);
            rule.excluded_methods = std::move(*excluded_methods);
            // Resource types: the listed ones, or all but the excluded; without either every
            // type but the top document, as in Chrome.
            const Json* types = json_member(*condition, "resourceTypes");
            const Json* excluded_types = json_member(*condition, "excludedResourceTypes");
            bool bad = false;
            if (types) {
                // The default is cleared first, so that only the listed types count, which is also
                // how a rule comes to cover the top document. If excludedResourceTypes is given as
                // well, it is not read.
                rule.types = 0;
                if (!types->is_array() || types->empty()) bad = true;
                for (const auto& t : types->is_array() ? *types : Json::array()) {
                    const uint32_t bit = t.is_string() ? resource_type_of(t.get<std::string>()) : 0;
                    bad |= bit == 0;
                    rule.types |= bit;
                }
            } else if (excluded_types) {
                rule.types = kAllTypes;
                if (!excluded_types->is_array()) bad = true;
                for (const auto& t : excluded_types->is_array() ? *excluded_types : Json::array()) {
                    const uint32_t bit = t.is_string() ? resource_type_of(t.get<std::string>()) : 0;
                    bad |= bit == 0;
                    rule.types &= ~bit;
                }
            }
            if (bad) {
                skip("ungültige Ressourcentypen");
                continue;
            }
            if (rule.action == Action::Redirect) {
                // dnr_rule_error() has made sure that this member is there and is an object; the
                // const operator[] must not be used for a missing key.
                const Json& redirect = (*action)["redirect"];
                rule.url = json_string(redirect, "url").value_or("");
                rule.extension_path = json_string(redirect, "extensionPath").value_or("");
                rule.substitution = json_string(redirect, "regexSubstitution").value_or("");
            }

            // Into the index: by the rarest piece of four letters of its filter, else by its
            // request domains, else among the rules tried for every request.
            const auto index = static_cast<uint32_t>(ext->rules.size());
            std::optional<uint32_t> best;
            std::optional<std::string> literal;
            if (rule.filter) literal = lower(*rule.filter);
            if (regex_filter) literal = required_literal(*regex_filter);
            if (literal) {
                const std::string& pieces = *literal;
                // Wildcards cut the literal into pieces, and the end counts as one more cut, hence
                // i <= size. "ads.com^x*banner" offers "ads.", "ds.c", "s.co", ".com", "bann",
                // "anne" and "nner". If three rules already sit under "ads." and none under
                // "ds.c", the latter is taken, and later empty ones do not replace it.
                size_t start = 0;
                for (size_t i = 0; i <= pieces.size(); ++i) {
                    if (i < pieces.size() && pieces[i] != '*' && pieces[i] != '^') continue;
                    for (size_t k = start; k + kGram <= i; ++k) {
                        const uint32_t key = gram_at(pieces, k);
                        auto it = ext->by_gram.find(key);
                        const size_t size = it == ext->by_gram.end() ? 0 : it->second.size();
                        if (!best || size < ext->by_gram[*best].size()) best = key;
                    }
                    start = i + 1;
                }
            }
            // One piece is enough, since a URL that fits the filter holds all of them, and the
            // shortest list means the fewest rules tried in vain.
            if (best) {
                ext->by_gram[*best].push_back(index);
            } else if (!rule.domains.empty()) {
                for (const auto& d : rule.domains) ext->by_domain[d].push_back(index);
            } else {
                ext->generic.push_back(index);
            }
            ext->rules.push_back(std::move(rule));
        }
        out->extensions_.push_back(std::move(ext));
    }
    return out;
}

// Defined here, where Extension is complete, as deleting one needs its full definition.
DnrMatcher::~DnrMatcher() = default;

// Counts the rules kept, not those passed over in build().
size_t DnrMatcher::rule_count() const {
    size_t n = 0;
    for (const auto& e : extensions_) n += e->rules.size();
    return n;
}

// request.types is a set of the types the request may be. If it may be an image or media, a
// redirect for images alone does not act, while a block for images alone does. Being const and
// without shared scratch memory, the method leaves the matcher as it was.
std::optional<DnrRedirect> DnrMatcher::redirect(const DnrRequest& request) const {
    if (extensions_.empty()) return std::nullopt;
    auto parts = url_parts(request.url);
    // Only requests of the web are matched; the browser's own pages, extension pages and data:
    // are none of an extension's business.
    if (!parts || !web_scheme(parts->scheme)) return std::nullopt;
    const std::string lowered = lower(request.url);
    std::optional<UrlParts> initiator;
    // An initiator that is no URL with "://", such as "null", counts as unknown: rules that name
    // initiators then do not apply, and lists of excluded ones exclude nothing.
    if (!request.initiator.empty()) initiator = url_parts(request.initiator);
    const bool navigation = (request.types & ~(kTypeMainFrame | kTypeSubFrame)) == 0;

    std::optional<DnrRedirect> chosen;
    std::vector<uint32_t> candidates;
    for (const auto& ext : extensions_) {
        candidates.clear();
        if (lowered.size() >= kGram) {
            for (size_t i = 0; i + kGram <= lowered.size(); ++i) {
                auto it = ext->by_gram.find(gram_at(lowered, i));
                if (it != ext->by_gram.end())
                    candidates.insert(candidates.end(), it->second.begin(), it->second.end());
            }
        }
        // Looks up the host and each of its parents: for "a.b.example.com" also "b.example.com",
        // "example.com" and "com". These are the domains for which in_domain() would hold.
        for (std::string_view host = parts->host; !host.empty();) {
            auto it = ext->by_domain.find(std::string(host));
            if (it != ext->by_domain.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
            const size_t dot = host.find('.');
            if (dot == std::string_view::npos) break;
            host.remove_prefix(dot + 1);
        }
        candidates.insert(candidates.end(), ext->generic.begin(), ext->generic.end());
        // A rule can turn up several times, when its piece repeats in the URL or several of its
        // domains fit. Sorting brings the copies together for unique() and restores the rules' own
        // order, so that the first one wins a full tie.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

        const Rule* best = nullptr;
        std::string best_substituted;
        for (const uint32_t index : candidates) {
            const Rule& rule = ext->rules[index];
            // Rules that could not replace the current best are left before the costly tests. At
            // priority 2 an allow replaces a block, but a second block does not, and a rule of
            // priority 1 replaces neither.
            if (best && (rule.priority < best->priority ||
                         (rule.priority == best->priority && rule.action <= best->action)))
                continue;
            // A redirect acts only when the request is surely of its types; the rules that keep
            // a redirect from acting do so when it may be of theirs.
            if (rule.action == Action::Redirect ? (request.types & ~rule.types) != 0
                                                : (request.types & rule.types) == 0)
                continue;
            if (!rule.methods.empty() && std::find(rule.methods.begin(), rule.methods.end(),
                                                   request.method) == rule.methods.end())
                continue;
            if (std::find(rule.excluded_methods.begin(), rule.excluded_methods.end(),
                          request.method) != rule.excluded_methods.end())
                continue;
            // Still needed for candidates from the index: a rule filed under a piece of its filter
            // has not had its domains looked at.
            if (!rule.domains.empty() && !in_any(parts->host, rule.domains)) continue;
            if (in_any(parts->host, rule.excluded_domains)) continue;
            if (!rule.initiators.empty() &&
                (!initiator || !in_any(initiator->host, rule.initiators)))
                continue;
            if (initiator && in_any(initiator->host, rule.excluded_initiators)) continue;
            std::string substituted;
            if (!rule.url_matches(request.url, lowered, *parts,
                                  rule.action == Action::Redirect ? &substituted : nullptr))
                continue;
            best = &rule;
            best_substituted = std::move(substituted);
        }
        if (!best) continue;
        // Another extension's block or upgrade wins over every redirect.
        if (best->action == Action::Block || best->action == Action::Upgrade) return std::nullopt;
        // An allow or allowAllRequests on top only keeps this extension's redirects from acting;
        // the other extensions still have their say.
        if (best->action != Action::Redirect) continue;
        // A redirect needs host access to the request's address and, but for navigations, to
        // the document that made it.
        if (!ext->may_reach(request.url)) continue;
        if (!navigation && initiator && !ext->may_reach(request.initiator)) continue;
        // The fixed address comes first, then the extension's own page, then the text built from
        // the expression's groups, which is empty if the rule has no substitution.
        std::string target = !best->url.empty() ? best->url
                             : !best->extension_path.empty()
                                 ? "chrome-extension://" + ext->id + best->extension_path
                                 : best_substituted;
        // A target equal to the request's own address would redirect it to itself without end. The
        // target is checked here because only now are the extension's id and the substituted text
        // known. If it is refused, an earlier extension's choice stands.
        if (target.empty() || target == request.url || !redirect_target_allowed(target, ext->id))
            continue;
        // The extension installed last wins, as in Chrome.
        chosen = DnrRedirect{ext->id, best->id, std::move(target)};
    }
    // Returned only after all extensions were heard, because a block or upgrade in a later one
    // still cancels a redirect chosen earlier.
    return chosen;
}

}  // namespace tirvo::exthost
