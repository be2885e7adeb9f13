#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo::test {

App& ShellFixture::start() {
    auto started = start_up(platform);
    if (auto* failure = std::get_if<StartupFailure>(&started)) {
        ADD_FAILURE() << "start-up failed: " << failure->message;
        throw std::runtime_error(failure->message);
    }
    app = std::move(std::get<std::unique_ptr<App>>(started));
    return *app;
}

}  // namespace tirvo::test
