/*
 * Parses the command line into the options, then runs one mode: the exporter when a listen address
 * is given, the live screen when interactive is set, or otherwise a single report.
 */
#include "app/program_entry.h"

#include <iostream>

#include "app/command_line.h"
#include "app/options.h"
#include "exporter/exporter_run.h"
#include "report/once_run.h"
#include "screen/interactive_run.h"

namespace reqwatch {

int runProgram(int argc, char** argv) {
    Options options;
    // A status means the command line already settled the run, for example by printing help or an
    // error, and it becomes the exit code.
    if (const auto status = parseCommandLine(argc, argv, options, std::cout, std::cerr)) {
        return *status;
    }
    if (!options.listen.empty()) {
        return runExporter(options, std::cerr);
    }
    if (options.interactive) {
        return runInteractive(options);
    }
    return runOnce(options, std::cout, std::cerr);
}

}  // namespace reqwatch
