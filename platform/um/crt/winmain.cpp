// Program start-up: the process entry point calls the program's wWinMain with the command line as
// wide text and returns its result as the exit code.
#include <string>

#include "plat/strings.h"
#include "windows.h"

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    std::u16string wide = plat::Utf8ToUtf16(line);
    return wWinMain(nullptr, nullptr, wide.data(), SW_SHOWDEFAULT);
}
