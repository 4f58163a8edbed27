// The floor the wrapper benchmarks measure keldrun's watching against: one
// argument-vector state query read to its end plus a read of the last 8 KiB
// of the VM log, the least a once-a-second supervision step can do.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm/command_runner.h"

inline std::vector<std::string> floor_state_query(const std::string& vm_name) {
    return {"VBoxManage", "-q", "showvminfo", vm_name, "--machinereadable"};
}

inline void read_log_tail(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[8192];
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, size > 8192 ? size - 8192 : 0, SEEK_SET);
    benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
    close(fd);
}

inline void floor_step(const std::vector<std::string>& state_query, const std::string& log) {
    std::string output;
    spawn_vbm_process(state_query, output);
    benchmark::DoNotOptimize(output.find("VMState="));
    read_log_tail(log);
}
