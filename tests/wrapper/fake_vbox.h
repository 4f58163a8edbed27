// A VBoxManage that lives in the test process: it answers through the
// runner's executor seam, keeps one VM's state, records every command line
// and fails the commands a test names with a COM code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "vm/command_runner.h"

class FAKE_VBOX {
  public:
    std::string state = "running";
    std::vector<std::string> commands;       // argument words after "VBoxManage -q", joined
    std::map<std::string, unsigned> fail;    // command word (e.g. "pause") -> COM code
    std::map<std::string, std::string> say;  // command word -> extra output
    double state_query_seconds = 0;          // how long a state query takes (test clock)
    TEST_CLOCK* clock = nullptr;

    FAKE_VBOX() {
        set_vbm_executor([this](const std::vector<std::string>& argv, std::string& out) {
            return answer(argv, out);
        });
    }
    ~FAKE_VBOX() { set_vbm_executor(nullptr); }
    FAKE_VBOX(const FAKE_VBOX&) = delete;
    FAKE_VBOX& operator=(const FAKE_VBOX&) = delete;

    // Commands whose text holds every one of the given words.
    int count(const std::string& needle) const {
        int n = 0;
        for (const std::string& c : commands) n += c.find(needle) != std::string::npos;
        return n;
    }

  private:
    int answer(const std::vector<std::string>& argv, std::string& out) {
        std::string line;
        for (size_t i = 2; i < argv.size(); i++) line += (i > 2 ? " " : "") + argv[i];
        commands.push_back(line);
        std::string action = argv.size() > 4 && argv[2] == "controlvm" ? argv[4] : "";
        std::string verb = action.empty() && argv.size() > 2 ? argv[2] : action;
        out.clear();
        auto f = fail.find(verb);
        if (f != fail.end()) {
            char code[64];
            snprintf(code, sizeof(code), "(0x%08x)", f->second);
            out = std::string("VBoxManage: error: failed\nVBoxManage: error: Details: code ") +
                  code + ", component SessionMachine\n";
            return 0;
        }
        if (action == "poweroff") state = "poweroff";
        if (action == "pause") state = "paused";
        if (action == "resume") state = "running";
        if (verb == "showvminfo" && clock) clock->advance(state_query_seconds);
        if (verb == "showvminfo") out = "name=\"vm\"\nVMState=\"" + state + "\"\n";
        auto s = say.find(verb);
        if (s != say.end()) out += s->second;
        return 0;
    }
};
