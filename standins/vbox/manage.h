// The stand-in VBoxManage's command handlers. main() (manage_main.cpp) finds
// the home, logs the call, applies scripted faults and takes the state lock;
// each handler gets the arguments after its subcommand word and returns the
// exit status (0, 1 for a failure with a result code, 2 for bad syntax).
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "store.h"
#include "util.h"

namespace vboxstub {

struct CONTEXT {
    HOME_PATHS paths;
    SCENARIO scenario;
    std::string self_dir;  // where VBoxManage and the VM process live
    FILE_LOCK* lock = nullptr;
    REGISTRY reg;

    int load() { return load_registry(paths, reg); }
    int save() { return save_registry(paths, reg); }
    // Drops the lock (for a long wait on the VM process) and takes it back.
    void unlock();
    void relock();
    void service_log(const std::string& text);
};

using ARGS = std::vector<std::string>;

// Walks "--option value" and "--option=value" arguments.
struct ARG_CURSOR {
    const ARGS& a;
    size_t i;
    std::string opt;
    ARG_CURSOR(const ARGS& args, size_t start) : a(args), i(start) {}
    bool next();
    bool value(std::string& out);

  private:
    std::string inline_value;
    bool has_inline = false;
};

// Finds a registered VM or prints VirtualBox's not-found error (then null).
MACHINE* find_vm(CONTEXT& ctx, const std::string& name_or_uuid);
// True (after printing VirtualBox's session-locked error) when the VM runs
// and its settings may not change.
bool settings_locked(CONTEXT& ctx, MACHINE& m);
int locked_error(const MACHINE& m);
int unknown_option(const std::string& opt);
int missing_value(const std::string& opt);

// The text VirtualBox prints when its kernel module is not loaded.
void print_vboxdrv_warning();

int cmd_version(CONTEXT& ctx);
int cmd_list(CONTEXT& ctx, const ARGS& a);
int cmd_showvminfo(CONTEXT& ctx, const ARGS& a);
int cmd_showhdinfo(CONTEXT& ctx, const ARGS& a, bool typed);
int cmd_createvm(CONTEXT& ctx, const ARGS& a);
int cmd_registervm(CONTEXT& ctx, const ARGS& a);
int cmd_unregistervm(CONTEXT& ctx, const ARGS& a);
int cmd_modifyvm(CONTEXT& ctx, const ARGS& a);
int cmd_storagectl(CONTEXT& ctx, const ARGS& a);
int cmd_storageattach(CONTEXT& ctx, const ARGS& a);
int cmd_closemedium(CONTEXT& ctx, const ARGS& a);
int cmd_bandwidthctl(CONTEXT& ctx, const ARGS& a);
int cmd_sharedfolder(CONTEXT& ctx, const ARGS& a);
int cmd_startvm(CONTEXT& ctx, const ARGS& a);
int cmd_controlvm(CONTEXT& ctx, const ARGS& a);
int cmd_debugvm(CONTEXT& ctx, const ARGS& a);
int cmd_snapshot(CONTEXT& ctx, const ARGS& a);

// Asks the VM process of machine `uuid` to do `request` and waits (lock
// dropped) until it has, or until it is gone. Returns 0 when acknowledged.
// The registry is reloaded afterwards: MACHINE pointers taken before are stale.
int send_to_vm(CONTEXT& ctx, std::string uuid, const std::string& request, double timeout);
// The VM-wide state including a live VM process.
std::string vm_state(CONTEXT& ctx, MACHINE& m, RUN_STATE* rs = nullptr);

}  // namespace vboxstub
