#pragma once

// A shell started on the fake platform with one web tab, for tests of what a tab's view is given.

#include "support/shell_fixture.h"

#include <string>

namespace tirvo::test {

// Starts the shell with one tab at url in the first workspace; the tab's view.
inline FakeWebView& start_with_one_tab(ShellFixture& shell, const std::string& url) {
    AppState s = default_app_state();
    s.workspaces[0].tabs = {{url, ""}};
    shell.save(s);
    shell.start();
    return *shell.tab_view(0, 0);
}

}  // namespace tirvo::test
