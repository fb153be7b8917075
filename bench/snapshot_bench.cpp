// The system-scope snapshot of a trust bundle, in process, beside the least
// the snapshot itself must do: read the bundle, find its PEM blocks and
// decode them (one buffer for all), SHA-256 each certificate. A profiling
// aid; `make perf` measures whole processes against the reference program
// bench/bundle_floor.cpp.
//
// The bundle is $VEXA_BENCH_BUNDLE when set; otherwise one is built once,
// into a temporary file, from the machine's
// /etc/ssl/certs/ca-certificates.crt repeated up to exactly 33554432 bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "store/linux_store.hpp"

namespace {

namespace fs = std::filesystem;
using vexa::Bytes;

constexpr std::size_t bundleBound = 33554432;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("snapshot_bench: cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file in one read(2) into a buffer of its size, as any reader can.
std::string readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("snapshot_bench: cannot open " + path);
    struct stat status {};
    ::fstat(fd, &status);
    std::string out(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

// The bundle; the anchor and state directories are left absent, which the
// snapshot reads as empty (a directory under /tmp could not pass the anchor
// directory's custody).
struct Fixture {
    std::string dir;
    std::string bundle;
    std::size_t certificates = 0;

    Fixture() {
        char pattern[] = "/tmp/vexa-snapshot-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("snapshot_bench: mkdtemp");
        dir = pattern;
        if (const char* given = std::getenv("VEXA_BENCH_BUNDLE"); given != nullptr && *given != '\0') {
            bundle = given;
        } else {
            bundle = dir + "/ca-certificates.crt";
            buildBundle(readAll("/etc/ssl/certs/ca-certificates.crt"));
        }
        const std::string text = readAll(bundle);
        vexa::ByteView rest = vexa::asBytes(text);
        while (auto block = vexa::decodePem(rest)) {
            ++certificates;
            rest = block->Rest;
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Whole copies of the source while they fit, then single blocks, then
    // line feeds up to the bound exactly.
    void buildBundle(const std::string& source) {
        std::string out;
        out.reserve(bundleBound);
        while (out.size() + source.size() <= bundleBound) out += source;
        vexa::ByteView rest = vexa::asBytes(source);
        while (auto block = vexa::decodePem(rest)) {
            const std::string pem = vexa::encodeCertificatePem(block->Block.Data);
            if (out.size() + pem.size() > bundleBound) break;
            out += pem;
            rest = block->Rest;
        }
        out.append(bundleBound - out.size(), '\n');
        std::ofstream(bundle, std::ios::binary) << out;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_Snapshot(benchmark::State& state) {
    const Fixture& f = fixture();
    vexa::LinuxStore store({.scope = vexa::Scope::system,
                            .dir = f.dir + "/absent",
                            .anchors = f.dir + "/absent",
                            .update = "/usr/sbin/update-ca-certificates",
                            .bundle = f.bundle});
    for (auto _ : state) {
        auto snapshot = store.Snapshot();
        if (!snapshot) {
            state.SkipWithError(snapshot.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(snapshot->size());
    }
    state.counters["certificates"] = static_cast<double>(f.certificates);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// The floor: read the bundle, find the PEM blocks, decode their base64,
// SHA-256 each block, with the snapshot's own decoder and digest.
void BM_Floor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const std::string text = readWhole(f.bundle);
        vexa::ByteView rest = vexa::asBytes(text);
        Bytes der;
        while (auto block = vexa::nextPemBlock(rest, der)) {
            benchmark::DoNotOptimize(vexa::sha256(block->Data));
            rest = block->Rest;
        }
    }
    state.counters["certificates"] = static_cast<double>(f.certificates);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
