// pcsim: builds a simulated PC from the platform, the modem module and the INF files, runs a scenario
// and prints its timeline; `pcsim diag` sends one diagnostic request as a tool would.
#include <stdlib.h>

#include <cstdio>

#include "plat/clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/options.h"

int main(int argc, char** argv) {
    sim::machine::RunnerOptions options;
    std::string error;
    if (!sim::machine::ParseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "pcsim: %s\n%s", error.c_str(), sim::machine::Usage().c_str());
        return 1;
    }
    if (options.help) {
        std::fputs(sim::machine::Usage().c_str(), stdout);
        return 0;
    }
    if (options.timeScaleGiven) {
        plat::clock::SetScale(options.timeScale);
        // Service processes that the machine starts run at the same scale.
        (void)setenv("PLATFORM_TIME_SCALE", std::to_string(options.timeScale).c_str(), 1);
    }
    return options.diag ? sim::machine::RunDiag(options, stdout, stderr)
                        : sim::machine::RunScenario(options, stdout, stderr);
}
