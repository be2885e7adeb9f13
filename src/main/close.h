#pragma once

// The end of a run: the window's close request, the close question and quitting with or
// without the tabs.

#include "main/app.h"

namespace tirvo {

// The main window was asked to close (or the UI's close button): quit at once with
// session_mode "restore" or "discard", otherwise ask with the UI page's close dialog.
void on_close_request(App& app);
// Shows the close question asked and not yet answered, once the UI page is ready.
void show_close_question(App& app);

// Saves (with or without the tabs) and ends the loop after the current event.
void quit_app(App& app, bool keep);

// The close dialog's answers.
void close_answer(App& app, bool keep, bool remember);
void close_cancel(App& app);

}  // namespace tirvo
