#pragma once

// A reply of the extension host whose answers are recorded, for tests without the engine.

#include "extension_host/reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tirvo::test {

struct RecordedReply {
    std::shared_ptr<std::vector<std::string>> answers =
        std::make_shared<std::vector<std::string>>();

    exthost::Reply reply(std::string dropped = exthost::kNotAnswered) const {
        return exthost::Reply([a = answers](const std::string& text) { a->push_back(text); },
                              std::move(dropped));
    }
    size_t count() const { return answers->size(); }
    // The one answer given; a test failure when there is none or more.
    Json only() const {
        EXPECT_EQ(answers->size(), 1u);
        return answers->empty() ? Json() : *parse_json(answers->back());
    }
    Json last() const { return answers->empty() ? Json() : *parse_json(answers->back()); }
};

}  // namespace tirvo::test
