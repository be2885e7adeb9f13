// The browser's entry point: the GTK backend and start-up. The program takes no arguments.

#include "main/startup.h"
#include "platform/gtk/gtk_platform.h"

int main() {
    auto platform = tirvo::platform::make_gtk_platform();
    return tirvo::program_main(*platform);
}
