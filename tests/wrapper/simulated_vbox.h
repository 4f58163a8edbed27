// A VBoxManage that lives in the test process: it answers through the
// runner's executor seam, keeps one VM's state, records every command line
// and fails the commands a test names with a COM code.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "vm/command_runner.h"

class SIMULATED_VBOX {
  public:
    std::string state = "running";
    std::vector<std::string> commands;       // argument words after "VBoxManage -q", joined
    std::map<std::string, unsigned> fail;    // command word (e.g. "pause") -> COM code
    std::map<std::string, std::string> say;  // command word -> extra output
    double state_query_seconds = 0;          // how long a state query takes (test clock)
    TEST_CLOCK* clock = nullptr;
    // Runs before each command is answered, with its words after "-q".
    std::function<void(const std::string& line)> before_each;

    SIMULATED_VBOX() {
        set_vbm_executor([this](const std::vector<std::string>& argv, std::string& out) {
            return answer(argv, out);
        });
    }
    ~SIMULATED_VBOX() { set_vbm_executor(nullptr); }
    SIMULATED_VBOX(const SIMULATED_VBOX&) = delete;
    SIMULATED_VBOX& operator=(const SIMULATED_VBOX&) = delete;

    // Commands whose text holds every one of the given words.
    int count(const std::string& needle) const {
        int n = 0;
        for (const std::string& c : commands) n += c.find(needle) != std::string::npos;
        return n;
    }

  private:
    // The VM a command addresses: the word after the command word.
    static std::string vm_named(const std::vector<std::string>& argv) {
        return argv.size() > 3 ? argv[3] : "";
    }

    // What VBoxManage prints when a call fails with code: the message, then
    // the "Details:" line with the code's name and value, then the context.
    // A test names only codes listed here.
    static std::string failure_text(unsigned code, const std::string& verb, const std::string& vm) {
        struct KNOWN {
            unsigned code;
            const char* name;
            std::string message;
        };
        const KNOWN known[] = {
            {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE",
             "The machine '" + vm + "' is already locked for a session (or being unlocked)"},
            {0x80BB0002u, "VBOX_E_INVALID_VM_STATE", "Invalid machine state: PoweredOff"},
            {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE", "The RPC server is unavailable."},
            {0x80004005u, "E_FAIL",
             verb == "snapshot" ? "Failed to take snapshot" : "The operation failed"},
        };
        for (const KNOWN& k : known) {
            if (k.code != code) continue;
            char details[160];
            snprintf(details, sizeof(details),
                     "VBoxManage: error: Details: code %s (0x%08x), component SessionMachine, "
                     "interface IMachine, callee nsISupports\n",
                     k.name, code);
            return "VBoxManage: error: " + k.message + "\n" + details +
                   "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Shared)\" at "
                   "line 110 of file VBoxManageControlVM.cpp\n";
        }
        fprintf(stderr, "SIMULATED_VBOX: no real text known for code 0x%08x\n", code);
        abort();
    }

    int answer(const std::vector<std::string>& argv, std::string& out) {
        std::string line;
        for (size_t i = 2; i < argv.size(); i++) line += (i > 2 ? " " : "") + argv[i];
        commands.push_back(line);
        if (before_each) before_each(line);
        std::string action = argv.size() > 4 && argv[2] == "controlvm" ? argv[4] : "";
        std::string verb = action.empty() && argv.size() > 2 ? argv[2] : action;
        out.clear();
        auto f = fail.find(verb);
        if (f != fail.end()) {
            out = failure_text(f->second, verb, vm_named(argv));
            return 0;
        }
        // "unregistervm --delete" removes the VM's logs with it, as
        // Machine::deleteConfig does (MachineImpl.cpp, 7.0.18).
        if (verb == "unregistervm" && line.find("--delete") != std::string::npos) {
            std::string logs = vm_named(argv) + "/Logs";
            unlink((logs + "/VBox.log").c_str());
            rmdir(logs.c_str());
        }
        if (action == "poweroff") state = "poweroff";
        if (action == "pause") state = "paused";
        if (action == "resume") state = "running";
        if (verb == "showvminfo" && clock) clock->advance(state_query_seconds);
        if (verb == "showvminfo") {
            out = "name=\"" + vm_named(argv) + "\"\nVMState=\"" + state + "\"\n";
        }
        auto s = say.find(verb);
        if (s != say.end()) out += s->second;
        return 0;
    }
};
