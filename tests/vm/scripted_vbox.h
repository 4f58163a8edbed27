// Test double for the VBoxManage runner seam: records every argument vector
// and answers with recorded outputs chosen by the start of the command.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_dir.h"
#include "vm/command_runner.h"

class SCRIPTED_VBOX {
  public:
    struct RULE {
        std::string prefix;
        std::deque<std::string> outputs;  // the last one repeats
    };
    std::vector<RULE> rules;
    std::vector<std::vector<std::string>> calls;  // argv after "VBoxManage -q"
    int exec_result = 0;  // what the process start reports (ERR_TIMEOUT, ERR_FOPEN, ...)
    // Runs on every call before it is answered, to change the world as VirtualBox would.
    std::function<void(const std::vector<std::string>&)> on_call;

    SCRIPTED_VBOX() {
        set_vbm_executor([this](const std::vector<std::string>& argv, std::string& output) {
            std::vector<std::string> args(argv.begin() + (argv.size() >= 2 ? 2 : 0), argv.end());
            calls.push_back(args);
            if (on_call) on_call(args);
            std::string line = joined(args);
            output = answer(line);
            for (const auto& e : exits)
                if (line.compare(0, e.first.size(), e.first) == 0) return e.second;
            return exec_result;
        });
    }
    ~SCRIPTED_VBOX() { set_vbm_executor(nullptr); }

    // Later rules win over earlier ones with the same or a shorter prefix.
    void on(const std::string& prefix, std::vector<std::string> outputs) {
        rules.insert(rules.begin(),
                     RULE{prefix, std::deque<std::string>(outputs.begin(), outputs.end())});
    }
    void on(const std::string& prefix, const std::string& output) {
        on(prefix, std::vector<std::string>{output});
    }
    // Commands of this prefix end with this process status (VBM_EXIT_FAILURE,
    // VBM_KILLED, ...) instead of exec_result; later calls win.
    void exits_with(const std::string& prefix, int status) {
        exits.insert(exits.begin(), {prefix, status});
    }
    std::vector<std::pair<std::string, int>> exits;

    static std::string joined(const std::vector<std::string>& args) {
        std::string s;
        for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(joined(c));
        return out;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : calls) n += joined(c).compare(0, prefix.size(), prefix) == 0;
        return n;
    }

  private:
    std::string answer(const std::string& line) {
        for (RULE& r : rules) {
            if (line.compare(0, r.prefix.size(), r.prefix) != 0) continue;
            std::string out = r.outputs.front();
            if (r.outputs.size() > 1) r.outputs.pop_front();
            return out;
        }
        return "";
    }
};
