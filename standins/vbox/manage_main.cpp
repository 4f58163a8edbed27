// Entry of the stand-in VBoxManage: finds VirtualBox's per-user home, records
// the call, applies the scenario's scripted faults, then runs one subcommand
// with the home's state lock held (handlers drop it while they wait for a VM).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "com_error.h"
#include "manage.h"

using namespace vboxstub;

namespace vboxstub {

// Lets other calls on this home proceed while a handler waits. They may save new state meanwhile,
// so follow this with relock() and look machines up again rather than reuse earlier pointers.
void CONTEXT::unlock() {
    if (lock) lock->release();
}

// Takes the lock first and loads second; the other way round, another call could save between the
// two steps and its changes would be lost at the next save. Without a lock it does nothing, not
// even the load.
void CONTEXT::relock() {
    if (!lock) return;
    lock->acquire(paths.lock());
    load();
}

// Returns the moment the home's clock starts. The first call stores the current time and later
// calls read it back, so log stamps and time-based fault rules share one zero point. A file that
// is missing or doesn't parse starts the clock anew.
static double home_epoch(const HOME_PATHS& paths) {
    std::string text;
    double t = 0;
    if (read_file(paths.epoch(), text) == 0 && parse_double(trim(text), t)) return t;
    t = wall_seconds();
    write_file_atomic(paths.epoch(), std::to_string(t) + "\n");
    return t;
}

// Appends one line stamped with the seconds since the home's epoch: with epoch 1000 and the clock
// at 1012.5, log_stamp gets 12.5. If the log doesn't exist yet, the header goes out in the same
// append, stamped 0.
void CONTEXT::service_log(const std::string& text) {
    std::string log = paths.service_log();
    double epoch = home_epoch(paths);
    std::string out;
    if (!path_exists(log)) {
        out = "VirtualBox COM Server " + version_number(scenario.version) + " r" +
              version_revision(scenario.version) + " linux.amd64 release log\n" + log_stamp(0) +
              " main     Log opened " + iso_time(epoch) + "\n" + log_stamp(0) +
              " main     Build Type: release\n" + log_stamp(0) +
              " main     Process ID: " + std::to_string(getpid()) + "\n" + log_stamp(0) +
              "          Home directory: '" + paths.home + "'\n";
    }
    out += log_stamp(wall_seconds() - epoch) + " main     " + text + "\n";
    append_file(log, out);
}

// Splits at the first '=' of a "--" word: "--name=a=b" gives opt "--name" and inline value "a=b".
// Other words stay whole. Clearing has_inline keeps a value that a flag never asked for from
// reaching the next option.
bool ARG_CURSOR::next() {
    if (i >= a.size()) return false;
    opt = a[i++];
    has_inline = false;
    size_t eq = opt.find('=');
    if (starts_with(opt, "--") && eq != std::string::npos) {
        inline_value = opt.substr(eq + 1);
        opt = opt.substr(0, eq);
        has_inline = true;
    }
    return true;
}

// An inline value is handed out once; "--name=" counts as a given but empty value. Otherwise the
// next word is taken as it stands, even if it begins with a dash. False means the line has ended.
bool ARG_CURSOR::value(std::string& out) {
    if (has_inline) {
        out = inline_value;
        has_inline = false;
        return true;
    }
    if (i >= a.size()) return false;
    out = a[i++];
    return true;
}

// Prints the error itself, so callers just return 1 on null.
MACHINE* find_vm(CONTEXT& ctx, const std::string& key) {
    if (MACHINE* m = ctx.reg.machine(key)) return m;
    com_error("Could not find a registered machine named '" + key + "'", VBOX_E_OBJECT_NOT_FOUND,
              "VirtualBoxWrap", "IVirtualBox");
    return nullptr;
}

// True means the error is already printed and the caller should return 1. The machine's state is
// queried only when the scenario turns this lock on.
bool settings_locked(CONTEXT& ctx, MACHINE& m) {
    if (!ctx.scenario.settings_locked_while_running || !is_online_state(vm_state(ctx, m)))
        return false;
    locked_error(m);
    return true;
}

int locked_error(const MACHINE& m) {
    return com_error(
        "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
        VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
}

// Picks the wording by the leading dash: "--foo" is an unknown option, "foo" an invalid parameter.
int unknown_option(const std::string& opt) {
    if (starts_with(opt, "-")) return syntax_error("Unknown option: " + opt);
    return syntax_error("Invalid parameter '" + opt + "'");
}

int missing_value(const std::string& opt) {
    return syntax_error("Missing argument to '" + opt + "'");
}

}  // namespace vboxstub

// Adds one JSON object per line. The program's own path is replaced by a fixed name, so records
// don't depend on where the binary lies.
static void record_call(const HOME_PATHS& paths, int argc, char** argv) {
    std::string line = "{\"time\":" + std::to_string(wall_seconds()) +
                       ",\"pid\":" + std::to_string(getpid()) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i) line += (i ? "," : "") + json_quote(i ? argv[i] : "VBoxManage");
    append_file(paths.calls(), line + "]}\n");
}

// A real VBoxManage call starts a process that loads VirtualBox's libraries
// and connects to its service before it does anything: a cost in CPU, paid
// by every call, that the scenario can make as large as a real one.
static void burn_call_cpu(double seconds) {
    // Zero or less turns the cost off.
    if (seconds <= 0) return;
    // The volatile counter keeps the compiler from dropping an otherwise empty loop. Usage is read
    // once per 4096 spins, which keeps most of the time in user code rather than in system calls.
    for (volatile unsigned long spin = 0;; ++spin) {
        if (spin % 4096 != 0) continue;
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        // User and system time of the whole process, so what startup already used counts towards
        // the target: 30000 and 10000 microseconds make 0.04 seconds.
        double used = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                      (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        if (used >= seconds) return;
    }
}

// readlink adds no terminator, hence the byte kept free for it. If the link can't be read, the
// current directory stands in.
static std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return dir_name(buf);
}

// The word after the subcommand that a fault rule may name ("controlvm:pause").
static std::string action_word(const std::string& sub, const ARGS& a) {
    // The default index lies past any ordinary line, so other subcommands yield an empty word. For
    // "controlvm vm1 pause" the arguments are {vm1, pause} and index 1 gives "pause"; "list vms"
    // has its word at index 0.
    size_t at = 99;
    if (sub == "list" || sub == "sharedfolder" || sub == "closemedium") at = 0;
    if (sub == "controlvm" || sub == "snapshot" || sub == "bandwidthctl" || sub == "debugvm")
        at = 1;
    return at < a.size() ? a[at] : "";
}

// Each line holds a rule's index, a tab and its count. A missing file means that nothing was
// counted yet, and lines of another shape are skipped.
static std::map<int, long> read_counters(const HOME_PATHS& paths) {
    std::map<int, long> out;
    std::string text;
    if (read_file(paths.counters(), text) != 0) return out;
    for (const std::string& l : split(text, '\n')) {
        std::vector<std::string> f = split(l, '\t');
        long i = 0, n = 0;
        if (f.size() == 2 && parse_long(f[0], i) && parse_long(f[1], n))
            out[static_cast<int>(i)] = n;
    }
    return out;
}

// nth_call starts at 1 and includes the current call: FIRST with value 2 fires on calls 1 and 2,
// FROM_CALL with value 3 from the third on. FROM_TIME compares seconds since the home's epoch.
static bool rule_applies(const FAULT_WHEN& w, long nth_call, double since_epoch) {
    switch (w.kind) {
        case FAULT_WHEN::FIRST:
            return nth_call <= static_cast<long>(w.value);
        case FAULT_WHEN::FROM_CALL:
            return nth_call >= static_cast<long>(w.value);
        case FAULT_WHEN::FROM_TIME:
            return since_epoch >= w.value;
        default:
            return true;
    }
}

// Counts this call against every matching rule; returns the rules that fire.
static std::vector<FAULT_RULE> firing_rules(CONTEXT& ctx, const std::string& sub,
                                            const std::string& word) {
    std::vector<FAULT_RULE> out;
    const std::vector<FAULT_RULE>& rules = ctx.scenario.faults;
    if (rules.empty()) return out;
    // Reading, counting and writing back form one step under the lock; otherwise two calls at once
    // could both get the same number. The lock's scope ends with this function, before any
    // scripted hang begins.
    FILE_LOCK lock(ctx.paths.lock());
    std::map<int, long> counts = read_counters(ctx.paths);
    double since = wall_seconds() - home_epoch(ctx.paths);
    for (size_t i = 0; i < rules.size(); ++i) {
        // A bare key such as "controlvm" matches each of its actions, "controlvm:pause" just that
        // one.
        if (rules[i].key != sub && rules[i].key != sub + ":" + word) continue;
        // Counts are kept by the rule's position in the scenario, so reordering rules in a used
        // home shifts counts to other rules. The count rises even if the rule then doesn't fire.
        long nth = ++counts[static_cast<int>(i)];
        if (rule_applies(rules[i].when, nth, since)) out.push_back(rules[i]);
    }
    std::string text;
    for (const auto& kv : counts)
        text += std::to_string(kv.first) + "\t" + std::to_string(kv.second) + "\n";
    write_file_atomic(ctx.paths.counters(), text);
    return out;
}

// Hangs, then fails as scripted; returns -1 when the command should run.
static int apply_faults(CONTEXT& ctx, const std::string& sub, const ARGS& a) {
    std::vector<FAULT_RULE> fire = firing_rules(ctx, sub, action_word(sub, a));
    // Hangs come first and add up: rules of 2 and 3 seconds delay the call by 5. Afterwards the
    // first firing rule that isn't a hang decides the outcome.
    for (const FAULT_RULE& r : fire)
        if (r.action == FAULT_RULE::HANG) sleep_for(r.seconds);
    std::string subject = a.empty() ? sub : a[0];
    for (const FAULT_RULE& r : fire) {
        if (r.action == FAULT_RULE::FAIL) return scripted_failure(r.code, subject);
        // A handler's own refusal: RTMsgErrorExit(RTEXITCODE_FAILURE, ...) prints
        // one line and no code (VBoxManageControlVM.cpp, VBoxManageMisc.cpp).
        if (r.action == FAULT_RULE::REFUSE)
            return plain_error("The call on '" + subject + "' is refused (stand-in scenario)");
        if (r.action == FAULT_RULE::KILLED) {
            // SIGKILL ends the process without flushing stdio, so text printed earlier, such as
            // the vboxdrv warning, would be lost.
            fflush(stdout);
            fflush(stderr);
            raise(SIGKILL);
        }
        if (r.action == FAULT_RULE::RPC_UNAVAILABLE)
            return plain_error("The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)");
    }
    // No exit code is negative, which lets main tell "carry on" from a scripted result, 0
    // included.
    return -1;
}

// The locale VBoxManage's messages follow, as the C library picks it.
static std::string messages_locale() {
    // The first variable that is set and not empty wins: with LC_ALL empty, LC_MESSAGES unset and
    // LANG "C.UTF-8", the result is "C.UTF-8", which main doesn't treat as the plain C locale.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (v && *v) return v;
    }
    return "C";
}

static int usage() {
    printf(
        "Oracle VM VirtualBox Command Line Management Interface (keldrun stand-in)\n\n"
        "Usage:\n\n  VBoxManage [-q] <subcommand> [options]\n\n"
        "Subcommands: list, showvminfo, registervm, unregistervm, createvm, modifyvm,\n"
        "  startvm, controlvm, storagectl, storageattach, bandwidthctl, sharedfolder,\n"
        "  showhdinfo, showmediuminfo, closemedium, snapshot, debugvm\n");
    return 2;
}

// Runs with the lock held and the state loaded. An unknown subcommand returns 2, which main also
// records as a syntax error.
static int dispatch(CONTEXT& ctx, const std::string& sub, const ARGS& a) {
    if (sub == "list") return cmd_list(ctx, a);
    if (sub == "showvminfo") return cmd_showvminfo(ctx, a);
    if (sub == "showhdinfo") return cmd_showhdinfo(ctx, a, false);
    if (sub == "showmediuminfo") return cmd_showhdinfo(ctx, a, true);
    if (sub == "createvm") return cmd_createvm(ctx, a);
    if (sub == "registervm") return cmd_registervm(ctx, a);
    if (sub == "unregistervm") return cmd_unregistervm(ctx, a);
    if (sub == "modifyvm") return cmd_modifyvm(ctx, a);
    if (sub == "storagectl") return cmd_storagectl(ctx, a);
    if (sub == "storageattach") return cmd_storageattach(ctx, a);
    if (sub == "closemedium") return cmd_closemedium(ctx, a);
    if (sub == "bandwidthctl") return cmd_bandwidthctl(ctx, a);
    if (sub == "sharedfolder") return cmd_sharedfolder(ctx, a);
    if (sub == "startvm") return cmd_startvm(ctx, a);
    if (sub == "controlvm") return cmd_controlvm(ctx, a);
    if (sub == "debugvm") return cmd_debugvm(ctx, a);
    if (sub == "snapshot") return cmd_snapshot(ctx, a);
    fprintf(stderr, "VBoxManage: error: Invalid command '%s'\n", sub.c_str());
    return 2;
}

// Has the shape of record_call plus the exit code. Besides syntax errors it receives refused calls
// and scenarios that fail to load.
static void record_syntax_error(const HOME_PATHS& paths, int argc, char** argv, int rc) {
    std::string line = "{\"time\":" + std::to_string(wall_seconds()) +
                       ",\"exit\":" + std::to_string(rc) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i) line += (i ? "," : "") + json_quote(i ? argv[i] : "VBoxManage");
    append_file(paths.syntax_errors(), line + "]}\n");
}

int main(int argc, char** argv) {
    CONTEXT ctx;
    ctx.paths.home = find_home();
    if (ctx.paths.home.empty() || make_dirs(ctx.paths.stub()) != 0)
        return com_error("Failed to initialize COM because the global settings directory '" +
                             ctx.paths.home + "' is not accessible!",
                         NS_ERROR_FAILURE, "VirtualBoxClientWrap", "IVirtualBoxClient");
    make_dirs(ctx.paths.stub() + "/run");
    // Recorded before anything can fail, hang or kill the process, so those calls show up too.
    record_call(ctx.paths, argc, argv);
    // Called for its side effect: the clock starts with the first call, whatever that call is.
    home_epoch(ctx.paths);
    ctx.self_dir = self_dir();
    std::string error;
    if (load_scenario(ctx.paths.stub(), ctx.scenario, error) != 0) {
        record_syntax_error(ctx.paths, argc, argv, 1);
        return plain_error(error);
    }
    burn_call_cpu(ctx.scenario.call_cpu);

    // As on some VirtualBox 7.0 hosts: in the plain C locale nothing at all.
    std::string loc = messages_locale();
    // Leaves before the fault rules, so such a call is recorded but not counted against them.
    if (ctx.scenario.c_locale_empty && (loc == "C" || loc == "POSIX")) return 0;
    if (ctx.scenario.logname_warning && version_at_least(ctx.scenario, 7, 0, 16))
        printf(
            "WARNING: Environment variable LOGNAME or USER does not correspond to effective "
            "user id.\n");

    int i = 1;
    while (i < argc && (!strcmp(argv[i], "-q") || !strcmp(argv[i], "--nologo"))) ++i;
    if (i == argc) return usage();
    std::string sub = argv[i];
    ARGS rest(argv + i + 1, argv + argc);
    // One spelling for all three, so a single fault key "--version" covers them.
    if (sub == "--version" || sub == "-v" || sub == "-V") sub = "--version";
    // The comma drops usage()'s 2: help that was asked for succeeds, while a missing subcommand
    // fails.
    if (sub == "--help" || sub == "-h" || sub == "help") return usage(), 0;

    if (ctx.scenario.vboxdrv_missing) print_vboxdrv_warning();
    int rc = apply_faults(ctx, sub, rest);
    if (rc >= 0) return rc;
    // Answered after the faults but without lock or state, so it doesn't wait for another call.
    if (sub == "--version") return rest.empty() ? cmd_version(ctx) : unknown_option(rest[0]);

    // Taken only after apply_faults, so that a scripted hang doesn't hold up other calls on the
    // same home.
    FILE_LOCK lock(ctx.paths.lock());
    // Gives handlers access to unlock() and relock(). The pointer is to a local, valid until main
    // returns.
    ctx.lock = &lock;
    ctx.load();
    rc = dispatch(ctx, sub, rest);
    if (rc == 2 || call_was_refused()) record_syntax_error(ctx.paths, argc, argv, rc);
    return rc;
}
