/*
 * Keeps the open ports by id, each with its extension, its opener and the receivers still
 * connected. A stored port has at least one receiver: open refuses an empty set, and close erases
 * the port when the last one leaves. The methods only return who is to be told; sending is the
 * caller's part.
 */
#include "extension_host/ports.h"

namespace tirvo::exthost {

namespace {
// A page that opens ports in a loop cannot make the host keep them without bound.
constexpr size_t kMaxPorts = 4096;
}  // namespace

bool PortTable::open(const std::string& id, const std::string& ext_id, uint64_t opener,
                     const std::set<uint64_t>& others) {
    if (id.empty() || id.size() > 64 || ports_.count(id) || ports_.size() >= kMaxPorts ||
        others.empty())
        return false;
    ports_[id] = {ext_id, opener, others};
    return true;
}

std::vector<uint64_t> PortTable::recipients(const std::string& id, const std::string& ext_id,
                                            uint64_t from) const {
    auto it = ports_.find(id);
    // Another extension's port is treated like an unknown one.
    if (it == ports_.end() || it->second.ext_id != ext_id) return {};
    const Port& p = it->second;
    if (from == p.opener) return {p.others.begin(), p.others.end()};
    if (p.others.count(from)) return {p.opener};
    return {};
}

std::vector<uint64_t> PortTable::close(const std::string& id, const std::string& ext_id,
                                       uint64_t from) {
    auto it = ports_.find(id);
    if (it == ports_.end() || it->second.ext_id != ext_id) return {};
    Port& p = it->second;
    if (from == p.opener) {
        // Copied before the erase, which destroys the set p refers to.
        std::vector<uint64_t> told(p.others.begin(), p.others.end());
        ports_.erase(it);
        return told;
    }
    // With opener 1 and receivers 2 and 3, a close by 2 tells nobody, and one by 3 then removes
    // the port and tells 1.
    if (!p.others.erase(from)) return {};
    if (!p.others.empty()) return {};
    const uint64_t opener = p.opener;
    ports_.erase(it);
    return {opener};
}

std::vector<std::pair<std::string, uint64_t>> PortTable::drop(uint64_t context) {
    std::vector<std::pair<std::string, uint64_t>> out;
    // Collected first, as close() erases from ports_ and would invalidate the loop's iterator.
    std::vector<std::pair<std::string, std::string>> ends;
    for (const auto& [id, p] : ports_) {
        if (p.opener == context || p.others.count(context)) ends.push_back({id, p.ext_id});
    }
    for (const auto& [id, ext] : ends) {
        for (uint64_t told : close(id, ext, context)) out.push_back({id, told});
    }
    return out;
}

void PortTable::drop_extension(const std::string& ext_id) {
    std::erase_if(ports_, [&](const auto& entry) { return entry.second.ext_id == ext_id; });
}

}  // namespace tirvo::exthost
