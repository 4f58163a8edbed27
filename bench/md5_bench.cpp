// md5_file's throughput against the system's md5sum on the same 256 MiB
// file, measured in one run so the ratio does not depend on the machine.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/md5.h"

namespace {

// Times md5_file and the md5sum command in turn on one generated file, after an untimed md5sum run
// has supplied the digest that each md5_file result must match. A second benchmark hashes memory
// buffers of three sizes, leaving file reading out of the figure.
constexpr size_t FILE_BYTES = 256u << 20;

// A file of FILE_BYTES in a private directory, removed with it.
class BIG_FILE {
  public:
    std::string dir, path;
    bool ok = false;

    BIG_FILE() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-md5-bench-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so dir holds the real name afterwards.
        if (!mkdtemp(&dir[0])) return;
        path = dir + "/data";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return;
        std::vector<unsigned char> block(1 << 20);
        // The fixed seed gives the file the same bytes on every run.
        unsigned x = 12345;
        for (size_t done = 0; done < FILE_BYTES; done += block.size()) {
            for (auto& b : block)
                b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 23);
            fwrite(block.data(), 1, block.size(), f);
        }
        // Buffered data may reach the disk only at fclose, so its result counts too; every earlier
        // return leaves ok false.
        ok = fclose(f) == 0;
    }
    ~BIG_FILE() {
        // The file goes first because rmdir removes only an empty directory.
        if (!path.empty()) unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns the first word md5sum prints, or an empty string on failure. Callers that time it also
// pay for starting the shell and the process.
std::string md5sum_of(const std::string& path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char hex[64] = {};
    if (fscanf(p, "%63s", hex) != 1) hex[0] = 0;
    return pclose(p) == 0 ? hex : "";
}

void BM_Md5FileAgainstMd5sum(benchmark::State& state) {
    static BIG_FILE file;
    if (!file.ok) return state.SkipWithError("cannot create the 256 MiB file");
    std::string want = md5sum_of(file.path);  // also brings the file into the cache
    if (want.empty()) return state.SkipWithError("md5sum is not available");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        char out[33];
        double bytes;
        int rc = md5_file(file.path.c_str(), out, bytes, false);
        ours += seconds_since(t);
        // A nonzero rc short-circuits the test, so out is compared only after success.
        if (rc != 0 || want != out) return state.SkipWithError("digest differs from md5sum");
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(md5sum_of(file.path));
        theirs += seconds_since(t);
    }
    // Four iterations make 1024 MiB; if ours is 2 s, the rate is 512 MiB/s.
    double mib = static_cast<double>(FILE_BYTES) / (1 << 20) * state.iterations();
    state.counters["ours_MiB/s"] = mib / ours;
    state.counters["md5sum_MiB/s"] = mib / theirs;
    state.counters["ratio"] = theirs / ours;  // >= 1 when md5_file is as fast
}
BENCHMARK(BM_Md5FileAgainstMd5sum)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_Md5Buffer(benchmark::State& state) {
    std::vector<unsigned char> data(state.range(0), 0x5a);
    char out[33];
    for (auto _ : state) {
        md5_of_buffer(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Buffer)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
