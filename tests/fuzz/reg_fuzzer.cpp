// The .reg importer and exporter: any input either fails with a line error or imports to a store
// whose export imports back to the same store and exports to the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "plat/registry.h"

namespace {

using Snapshot = std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>>;

// Flattens the tree below `path` into one map by recursion. A subkey gets an entry of its own,
// ending in a backslash, so a key without values still counts in the comparison: key A holding
// value v gives "A\" and "A|v".
void Collect(const std::string& path, Snapshot* out) {
    for (const std::string& name : plat::reg::ValueNames(path)) {
        auto v = plat::reg::GetValue(path, name);
        (*out)[path + "|" + name] = {v->type, v->data};
    }
    for (const std::string& child : plat::reg::SubKeys(path)) {
        (*out)[(path.empty() ? child : path + "\\" + child) + "\\"] = {};
        Collect(path.empty() ? child : path + "\\" + child, out);
    }
}

Snapshot Take() {
    Snapshot s;
    Collect("", &s);
    return s;
}

// Aborting makes the fuzzing engine keep the input as a crash; a plain return would pass for
// success.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "reg_fuzzer: %s: %s\n", what, detail.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The store outlives a call, so keys left by an earlier input would otherwise mix into this
    // one.
    plat::reg::Clear();
    std::string error;
    if (!plat::reg::ImportText(std::string_view(reinterpret_cast<const char*>(data), size), &error)) {
        if (error.rfind("line ", 0) != 0 && error != "empty registry file") {
            Fail("an error without its line", error);
        }
        return 0;
    }
    const Snapshot before = Take();
    const std::string file = plat::reg::ExportText();
    // Without this, the old keys would hide whatever the export dropped.
    plat::reg::Clear();
    if (!plat::reg::ImportText(file, &error)) {
        Fail("the export does not import", error);
    }
    if (Take() != before) {
        Fail("the export imports to another store", file.substr(0, 200));
    }
    // The snapshot is a sorted map and cannot show a change of order; comparing the text does.
    if (plat::reg::ExportText() != file) {
        Fail("the export of the re-import differs", "");
    }
    return 0;
}
