// Runs a fuzz target's entry function once over each file of its corpus, so
// that the seeds and the reproducers of faults found stay checked by the test
// command in every build, without libFuzzer. A failed check aborts, which the
// test reports; an input that could not be read fails too.
//
// Usage: NAME_corpus DIR... (each a corpus folder; files are run in name order)
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Not every target sets itself up.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

static std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

static bool read_whole(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
    return true;
}

int main(int argc, char** argv) {
    std::vector<std::string> dirs(argv + 1, argv + argc);
    // The targets add libFuzzer options to the arguments; they mean nothing here.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int run = 0;
    for (const std::string& dir : dirs) {
        for (const std::string& path : files_in(dir)) {
            std::string bytes;
            if (!read_whole(path, bytes)) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            fprintf(stderr, "input %s\n", path.c_str());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++run;
        }
    }
    if (run == 0) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    printf("%d inputs ran clean\n", run);
    return 0;
}
