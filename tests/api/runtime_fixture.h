// A clean runtime for one unit test: fresh state, a block in this process's
// memory playing the client's side, a test clock, and a temporary working
// directory (the slot). Nothing here starts the timer thread: tests drive
// timer_tick() themselves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/shmem.h"
#include "lib/clock.h"
#include "tests/test_dir.h"

class RUNTIME_FIXTURE : public ::testing::Test {
  protected:
    TEST_DIR slot;
    std::string old_cwd;
    SHMEM_BLOCK block;
    SHMEM_HANDLE handle;
    TEST_CLOCK clock;

    void SetUp() override {
        char cwd[4096];
        old_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        ASSERT_FALSE(slot.path.empty());
        ASSERT_EQ(chdir(slot.path.c_str()), 0);
        reset_runtime_state();
        runtime_status = RUNTIME_STATUS();
        reset_shmem_block(block);
        handle.block = &block;
        runtime_state.shmem = &handle;
        set_test_clock(&clock);
    }
    void TearDown() override {
        set_test_clock(nullptr);
        runtime_state.shmem = nullptr;
        if (chdir(old_cwd.c_str())) {
        }
    }
    void go_standalone() {
        runtime_state.shmem = nullptr;
        runtime_state.standalone = true;
    }
    // What the client would read from a channel; "" when it is empty.
    static std::string client_takes(MESSAGE_CHANNEL& ch) {
        char text[MSG_TEXT_SIZE];
        return take_msg(ch, text) ? std::string(text) : std::string();
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
};
