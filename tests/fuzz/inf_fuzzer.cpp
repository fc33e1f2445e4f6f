// The INF reader: parsing any text, then every query the installer makes of what parsed.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto inf = plat::inf::Inf::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    // Refused input is a normal outcome, so the run ends quietly; only a crash or a sanitizer
    // report counts as a finding.
    if (!inf) {
        return 0;
    }
    // The names come from the parsed text itself, so each lookup reaches a section that exists,
    // however odd its name.
    for (const std::string& section : inf->SectionNames()) {
        (void)inf->Section(section);
        for (const auto& line : inf->Section(section)) {
            (void)line;
        }
        (void)inf->Substitute(section);
    }
    (void)inf->Value("Version", "Class");
    for (const char* decoration : {"NTamd64", "NTamd64.10.0", "NT", ""}) {
        for (const auto& model : inf->Models(decoration)) {
            (void)model;
        }
        // The IDs run from specific to general: the second is the first without its device part.
        auto match = inf->FindModel({"PCI\\VEN_17CB&DEV_0306", "PCI\\VEN_17CB"}, decoration);
        (void)match;
    }
    for (const std::string& section : inf->SectionNames()) {
        std::string install = inf->ResolveInstallSection(section);
        if (install.empty()) {
            continue;
        }
        // Fresh vectors for each section keep one section's results out of the next one's.
        std::vector<plat::inf::AddRegEntry> entries;
        (void)inf->AddReg(install, &entries, &error);
        std::vector<plat::inf::ServiceInstall> services;
        (void)inf->Services(install, &services, &error);
    }
    return 0;
}
