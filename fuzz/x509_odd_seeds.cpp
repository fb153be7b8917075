// Writes the odd certificates of the differential tests
// (tests/support/odd_certificates.hpp) into a directory, one file each, for
// fuzz/make_corpus.py to take as seeds of the certificate targets.
//
//   x509_odd_seeds <directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/odd_certificates.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::size_t written = 0;
    for (const auto& input : vexa::test::odd::oddCertificates()) {
        std::ofstream out(folder / (std::to_string(written++) + ".der"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.der.data()), static_cast<std::streamsize>(input.der.size()));
        if (!out) {
            std::fprintf(stderr, "x509_odd_seeds: cannot write %s\n", input.name.c_str());
            return 1;
        }
    }
    return 0;
}
