/*
 * Sends diagnostics to standard error and takes interrupt signals before running the command line.
 */
#include "CLI_Display.h"
#include "CommandDispatch.h"
#include "Interruption.h"
#include "Log.h"

#include <cstdio>

int main(int argc, char** argv) {
    CLI_Display display;
    Log::SetOutput(stderr);
    Interruption_Guard();
    return RunCommandLine(display, argc, argv);
}
