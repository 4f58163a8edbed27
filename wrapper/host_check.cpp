// The host check; see host_check.h.
#include "wrapper/host_check.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "api/app_init_data.h"
#include "lib/error_codes.h"
#include "vm/command_runner.h"
#include "vm/host_probes.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"
#include "wrapper/startup_rules.h"

namespace {

// The detection functions log as a job would; here the findings say it, so
// their lines are dropped. Only the main thread writes to standard error;
// the check's own lines go to its output stream.
class QUIET_STDERR {
  public:
    // Redirects descriptor 2 itself, so that child processes inheriting it are silenced too. The
    // flush comes first, or text buffered earlier would end up in /dev/null.
    QUIET_STDERR() {
        fflush(stderr);
        saved = dup(2);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Without a saved copy nothing is redirected, since the destructor could not undo it.
        if (saved >= 0 && devnull >= 0) dup2(devnull, 2);
        if (devnull >= 0) close(devnull);
    }
    ~QUIET_STDERR() {
        // Flushed while descriptor 2 still leads to /dev/null; after the restore, buffered log
        // text would reach the terminal.
        fflush(stderr);
        if (saved < 0) return;
        dup2(saved, 2);
        close(saved);
    }

  private:
    int saved = -1;
};

// Where "VBoxManage" would be started from, "" when nowhere on the PATH.
std::string find_manager() {
    const std::string& program = vbm_program();
    // A name with a slash is already a path and is not searched for, the same rule execvp follows.
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? program : "";
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    // The "<=" lets an empty last entry be seen: for "/usr/bin:" start reaches 9, the size of the
    // text, and one more round runs. An unset PATH likewise gives a single empty entry.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // By the POSIX rule an empty PATH entry means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Text from VBoxManage on one short line: runs of white space as one blank.
std::string one_line(const std::string& text) {
    const size_t MAX = 100;
    std::string out;
    for (char c : text) {
        // isspace is undefined for negative values, which a plain char above 127 can have; hence
        // the cast.
        bool blank = isspace(static_cast<unsigned char>(c));
        // Drops leading blanks and all but the first of a run, so at most one trailing blank is
        // left for the pop_back below: " 7.0.8 \n" becomes "7.0.8".
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    // A longer text keeps its first 97 characters plus three dots, exactly 100 in all.
    return out.size() > MAX ? out.substr(0, MAX - 3) + "..." : out;
}

const char* const LEVELS[] = {"ok  ", "note", "FAIL"};

// Said when a VBoxManage call has not answered in this time: a person at the
// terminal must not be left with nothing while VirtualBox takes its time.
const std::chrono::milliseconds SLOW_CALL(1000);

// Prints line on out once the call it stands for has run SLOW_CALL, unless
// the call ended first.
class SLOW_CALL_NOTICE {
  public:
    SLOW_CALL_NOTICE(FILE* out, std::string line)
        : out_(out), line_(std::move(line)), thread_([this] { watch(); }) {}
    ~SLOW_CALL_NOTICE() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_.wait_for(lock, SLOW_CALL, [this] { return done_; })) return;
        fputs(line_.c_str(), out_);
        fflush(out_);
    }

    FILE* out_;
    std::string line_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

// The check's findings, each printed as soon as it is known, and what the
// VBoxManage calls under it did: which were slow, repeated or ended.
class HOST_CHECK {
  public:
    HOST_CHECK(FILE* out, double timeout) : out(out), timeout(timeout) {}

    void add(HOST_FINDING::LEVEL level, const std::string& text) {
        findings.push_back({level, text});
        if (!out) return;
        fprintf(out, "%s  %s\n", LEVELS[level], text.c_str());
        fflush(out);
    }

    // Runs one call of the detection functions, saying what it waits for.
    int run(const std::vector<std::string>& argv, std::string& output) {
        std::string shown = shown_command(argv);
        int& tries = calls[shown];
        if (++tries > 1 && out) {
            fprintf(out, "wait  %s failed; asking again (try %d), as a job would\n", shown.c_str(),
                    tries);
            fflush(out);
        }
        int rc;
        {
            SLOW_CALL_NOTICE notice(out, "wait  " + shown + ": no answer yet; waiting up to " +
                                             seconds_text(timeout) + " for it\n");
            rc = spawn_vbm_process(argv, output);
        }
        if (rc == ERR_TIMEOUT) timeouts++;
        return rc;
    }

    // "'VBoxManage list hostinfo' gave no answer within 60 s and was ended".
    std::string no_answer(const char* command) const {
        return std::string("'") + command + "' gave no answer within " + seconds_text(timeout) +
               " and was ended";
    }

    static std::string seconds_text(double seconds) {
        char buf[32];
        snprintf(buf, sizeof buf, "%g s", seconds);
        return buf;
    }

    FILE* out;
    double timeout;
    std::vector<HOST_FINDING> findings;
    int timeouts = 0;

  private:
    // The command as a person would type it: without the quiet switch.
    static std::string shown_command(const std::vector<std::string>& argv) {
        std::string line;
        for (const std::string& w : argv) {
            if (w == "-q") continue;
            line += (line.empty() ? "" : " ") + w;
        }
        return line;
    }

    std::map<std::string, int> calls;
};

// A hung VirtualBox service is what a slow answer most often means; the
// person is told what the wait was and what to try.
const char* const HUNG_ADVICE =
    "; VirtualBox's service may be hung, or the computer too busy. A job would wait for it up "
    "to half an hour, then be put off for a day. Close VirtualBox's windows (or log out and "
    "in) and check again";

// False when VirtualBox cannot be used at all, so its other questions are moot.
bool check_virtualbox(VIRTUAL_MACHINE& vm, HOST_CHECK& f) {
    std::string where = find_manager();
    if (where.empty()) {
        f.add(HOST_FINDING::FAIL,
              "VBoxManage: not found on the PATH; install VirtualBox, or put the directory that "
              "holds VBoxManage on the PATH the client runs with");
        return false;
    }
    f.add(HOST_FINDING::OK, "VBoxManage: " + where);
    int rc;
    {
        QUIET_STDERR quiet;
        rc = vm.initialize();
    }
    if (rc == ERR_TIMEOUT) {
        f.add(HOST_FINDING::FAIL,
              "VirtualBox version: " + f.no_answer("VBoxManage --version") + HUNG_ADVICE);
        return false;
    }
    if (rc != 0) {
        f.add(HOST_FINDING::FAIL,
              "VirtualBox version: 'VBoxManage --version' failed (code " + std::to_string(rc) +
                  "); a job would be put off for a day. Run 'VBoxManage --version' to see why");
        return false;
    }
    std::string version = one_line(vm.virtualbox_version);
    if (is_incompatible_vbox_version(vm.virtualbox_version)) {
        f.add(HOST_FINDING::FAIL,
              "VirtualBox " + version +
                  ": keldrun does not run jobs on this version; install a current VirtualBox");
        return false;
    }
    int major, minor, release;
    if (!parse_version_triple(vm.virtualbox_version, major, minor, release)) {
        // A job goes on here too; the host info below usually says why.
        f.add(HOST_FINDING::NOTE,
              "VirtualBox version: the answer holds no version number: '" + version + "'");
        return true;
    }
    f.add(HOST_FINDING::OK, "VirtualBox " + version + ": supported");
    return true;
}

void check_host_info(VIRTUAL_MACHINE& vm, HOST_CHECK& f) {
    std::string message;
    bool ready;
    int timeouts = f.timeouts;
    {
        QUIET_STDERR quiet;
        ready = vm.check_hypervisor_ready(message);
    }
    if (f.timeouts > timeouts) {
        f.add(HOST_FINDING::FAIL,
              "host info: " + f.no_answer("VBoxManage list hostinfo") + HUNG_ADVICE);
        // Its next question would only wait as long again.
        f.add(HOST_FINDING::NOTE, "remote desktop: not asked, as VirtualBox does not answer");
        return;
    }
    if (ready) {
        f.add(HOST_FINDING::OK, "host info: VirtualBox answers 'list hostinfo'");
    } else if (message == "Please update/recompile VirtualBox kernel drivers.") {
        f.add(HOST_FINDING::FAIL,
              "vboxdrv: the VirtualBox kernel module is not loaded; rebuild and load it "
              "('sudo /sbin/vboxconfig', or reinstall VirtualBox), then check again");
    } else {
        f.add(HOST_FINDING::FAIL,
              "host info: " + message +
                  " A job would be put off for a day. Run 'VBoxManage list hostinfo' to see why");
    }
    bool pack;
    timeouts = f.timeouts;
    {
        QUIET_STDERR quiet;
        pack = vm.has_remote_desktop_extpack();
    }
    if (f.timeouts > timeouts) {
        f.add(HOST_FINDING::NOTE, "remote desktop: " + f.no_answer("VBoxManage list extpacks") +
                                      "; jobs run, without remote desktop if it is missing");
    } else if (pack && vm.vbox_version_at_least(7, 2, 6)) {
        f.add(HOST_FINDING::OK, "remote desktop: available (built into this VirtualBox)");
    } else if (pack) {
        f.add(HOST_FINDING::OK, "remote desktop: available (extension pack installed)");
    } else {
        f.add(HOST_FINDING::NOTE,
              "remote desktop: not available (no extension pack); jobs run, without it. Install "
              "the Extension Pack of your VirtualBox version to have it");
    }
}

// From 6.1 VirtualBox has no mode without VT-x/AMD-V; a version that cannot
// be read counts as such.
std::string needs_it(const VIRTUAL_MACHINE& vm) {
    // The three numbers are not used afterwards; only whether parsing worked matters. 6.0.24 gets
    // the mild sentence, 6.1.0 and unreadable text the strict one.
    int major, minor, release;
    if (!parse_version_triple(vm.virtualbox_version, major, minor, release) ||
        vm.vbox_version_at_least(6, 1, 0))
        return "VirtualBox 6.1 and later cannot run any VM without VT-x or AMD-V";
    return "VirtualBox needs it";
}

void check_processor(const VIRTUAL_MACHINE& vm, HOST_CHECK& f) {
    std::string flag = cpu_virtualization_flag();
    if (flag == "vmx" || flag == "svm") {
        f.add(HOST_FINDING::OK, std::string("processor: ") +
                                    (flag == "vmx" ? "Intel VT-x" : "AMD-V") + " (" + flag + ")");
    } else if (flag == "?") {
        f.add(HOST_FINDING::NOTE, "processor: /proc/cpuinfo cannot be read; VT-x/AMD-V unknown");
    } else if (flag == "hypervisor") {
        f.add(HOST_FINDING::FAIL,
              "processor: no VT-x/AMD-V flag (vmx/svm) in /proc/cpuinfo, and this computer is "
              "itself a virtual machine; " +
                  needs_it(vm) + ". Turn on nested virtualisation for this machine on its host");
    } else {
        f.add(HOST_FINDING::FAIL,
              "processor: no VT-x/AMD-V flag (vmx/svm) in /proc/cpuinfo; " + needs_it(vm) +
                  ". Enable it in the BIOS/UEFI set-up (Intel calls it VT-x, AMD calls it AMD-V)");
    }
}

void check_kvm(HOST_CHECK& f) {
    std::string module = loaded_kvm_module();
    if (module.empty()) {
        f.add(HOST_FINDING::OK, "KVM: not loaded");
        return;
    }
    int major = 0, minor = 0;
    bool known = kernel_release(major, minor);
    bool holds_at_load =
        kvm_enables_virt_at_load() == 1 ||
        (kvm_enables_virt_at_load() == -1 && known && (major > 6 || (major == 6 && minor >= 12)));
    if (holds_at_load) {
        f.add(HOST_FINDING::FAIL,
              "KVM: " + module +
                  " is loaded and holds VT-x/AMD-V from load time, so VirtualBox cannot start a "
                  "VM; unload it ('sudo modprobe -r " +
                  module + "') or boot with kvm.enable_virt_at_load=0");
    } else {
        f.add(HOST_FINDING::NOTE,
              "KVM: " + module +
                  " is loaded; a KVM virtual machine running at the same time stops VirtualBox's");
    }
}

}  // namespace

std::vector<HOST_FINDING> check_host(FILE* out, double vbm_timeout) {
    HOST_CHECK f(out, vbm_timeout);
    // The trace files belong to a job's slot, not to wherever this is run;
    // and someone is waiting at the terminal, not a client for hours.
    set_vbm_trace_files(false);
    set_vbm_timeout(vbm_timeout);
    set_vbm_executor([&f](const std::vector<std::string>& argv, std::string& output) {
        return f.run(argv, output);
    });
    APP_INIT_DATA aid;
    VIRTUAL_MACHINE vm;
    vm.init_data = &aid;
    if (check_virtualbox(vm, f)) check_host_info(vm, f);
    set_vbm_executor(nullptr);
    check_processor(vm, f);
    check_kvm(f);
    return f.findings;
}

int run_host_check(FILE* out, double vbm_timeout) {
    int failures = 0;
    for (const HOST_FINDING& h : check_host(out, vbm_timeout)) {
        if (h.level == HOST_FINDING::FAIL) failures++;
    }
    if (failures) {
        fprintf(out, "A job cannot run on this computer (%d problem%s).\n", failures,
                failures == 1 ? "" : "s");
    } else {
        fprintf(out, "A job can run on this computer.\n");
    }
    fflush(out);
    return failures ? 1 : 0;
}
