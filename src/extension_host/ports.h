#pragma once

// The long-lived connections of runtime.connect and tabs.connect between the contexts of one
// extension, by the serial numbers of the contexts' event channels: who gets a message sent on
// a port, and who hears that it closed.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tirvo::exthost {

class PortTable {
  public:
    // A port opened by one context to the others. False for an id in use or too many ports.
    bool open(const std::string& id, const std::string& ext_id, uint64_t opener,
              const std::set<uint64_t>& others);
    // Who gets what the context sends on the port: the other side (every receiver for the
    // opener, the opener for a receiver). Empty for a port the context is no end of.
    std::vector<uint64_t> recipients(const std::string& id, const std::string& ext_id,
                                     uint64_t from) const;
    // The context closes its end; the answer is who hears that the port closed. The opener
    // closes it for all; a receiver for itself, and for the opener when it was the last one.
    std::vector<uint64_t> close(const std::string& id, const std::string& ext_id, uint64_t from);
    // The context is gone (its document closed): each of its ports closes as if it had closed
    // them. The answer: (port, context) pairs that hear of it.
    std::vector<std::pair<std::string, uint64_t>> drop(uint64_t context);
    // Every port of the extension goes (it was unloaded).
    void drop_extension(const std::string& ext_id);

    size_t size() const { return ports_.size(); }

  private:
    struct Port {
        std::string ext_id;
        uint64_t opener;
        std::set<uint64_t> others;
    };
    std::map<std::string, Port> ports_;
};

}  // namespace tirvo::exthost
