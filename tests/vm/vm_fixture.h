// A VIRTUAL_MACHINE in a fresh slot directory, with the fake VBoxManage, the
// test clock and init data of the test's choosing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "api/app_init_data.h"
#include "lib/clock.h"
#include "scripted_vbox.h"
#include "vm/virtual_machine.h"

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Cuts the recorded output after its first separator line, where 5 is the length of four dashes
// and the line feed. A text without a separator comes back whole.
inline std::string vbox_fixture(const std::string& name) {
    std::string text = read_text_file(std::string(KELDRUN_FIXTURES_DIR "/vbox-outputs/") + name);
    size_t body = text.find("----\n");
    return body == std::string::npos ? text : text.substr(body + 5);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
inline int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class VmTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the test directory comes first
    // and is left last. The clock must precede its scope, which refers to it, and aid must precede
    // vm, which ends up pointing at it.
    TEST_DIR dir{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope{clock};
    SCRIPTED_VBOX vbox;
    APP_INIT_DATA aid;
    VIRTUAL_MACHINE vm;
    std::string log;

    VmTest() {
        vm.init_data = &aid;
        vm.vm_base_name = vm.vm_name = "kavro_0123456789abcdef";
        vm.virtualbox_version = "7.0.20r163906";
    }

    void capture() { testing::internal::CaptureStderr(); }
    // Needs a capture() before it. The text is kept in log so that the returned reference stays
    // valid until the next call.
    const std::string& captured() { return log = testing::internal::GetCapturedStderr(); }

    // Writes the VM's execution log where VirtualBox keeps it.
    void write_vm_log(const std::string& text) {
        mkdir(vm.vm_base_name.c_str(), 0755);
        mkdir((vm.vm_base_name + "/Logs").c_str(), 0755);
        write_text_file(vm.vm_base_name + "/Logs/VBox.log", text);
    }
    // The VM process startvm starts writes a new log, as VirtualBox does
    // after moving the earlier run's aside.
    void vm_logs_on_start(SCRIPTED_VBOX& vb, const std::string& text) {
        vb.on_call = [this, text](const std::vector<std::string>& args) {
            if (args.empty() || args[0] != "startvm") return;
            std::string log = vm.vm_base_name + "/Logs/VBox.log";
            rename(log.c_str(), (log + ".1").c_str());
            write_vm_log(text);
        };
    }
    std::string slot() const { return current_slot_directory(); }
};
