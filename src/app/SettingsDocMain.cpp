// Writes the document of the settings of constants.xml (docs/SETTINGS.md) to the file given, or
// to standard output.

#include "runtime/SettingsDocument.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    const std::string text = Velmora::Settings::settingsDocument();
    if (argc < 2) {
        std::cout << text;
        return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::cerr << argv[0] << ": cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
