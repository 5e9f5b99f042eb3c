// The command line: the input's zero-separated pieces are the words after the program name.
#include "FuzzInput.h"

#include "CommandLine.h"
#include "support/SilentDisplay.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    // The program name comes first, as in a real argv, so the fuzz words start at argv[1].
    std::vector<std::string> words{"Updater"};
    // At most 63 fuzz words are taken, and two zero bytes in a row still make an empty argument.
    while (!input.empty() && words.size() < 64) {
        words.emplace_back(input.piece());
    }
    std::vector<const char *> argv;
    for (const std::string &word : words) {
        argv.push_back(word.c_str());
    }
    // argv ends with a null pointer, as main's does, and the count passed excludes it.
    argv.push_back(nullptr);
    SilentDisplay display;
    UpdaterOptions options;
    int rejected = parseCommandLine(&display, static_cast<int>(words.size()), argv.data(), options);
    fuzzExpect(rejected == 0 || rejected == 1, "the parser answers 0 or 1");
    return 0;
}
