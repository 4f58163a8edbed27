// The guest side of the stand-in VM process: CPU burning (in this process and
// its burner children), the floppy mailbox, and the scripted writes into the
// shared folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "util.h"
#include "vm_process.h"

namespace vboxstub {

// Floppy image layout: two 14335-byte regions, then their two control bytes.
static const off_t kRegion = 14335;
static const off_t kHostToGuestFlag = 28670;
static const off_t kGuestToHostFlag = 28671;

double current_duty(const VM_PROCESS& vm) {
    const std::string& s = vm.state;
    bool burning = s == "running" || s == "livesnapshotting" || s == "deletingsnapshotlive" ||
                   s == "starting" || s == "restoring" || s == "stopping";
    return burning ? vm.sc.guest_cpu * vm.cap / 100.0 : 0.0;
}

static void spin_until(double until) {
    volatile unsigned long sink = 0;
    while (mono_seconds() < until)
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
}

// The EMTs burn the guest's share between them; the main thread waits out
// the tick.
void burn_tick(VM_PROCESS& vm, double tick) {
    double begin = mono_seconds();
    double duty = current_duty(vm);
    if (vm.burn) vm.burn->duty_permille.store(static_cast<int>(duty * 1000));
    if (vm.emts > 0) {
        vm.emt_duty_permille.store(static_cast<int>(duty * 1000 / vm.emts));
    } else {
        spin_until(begin + duty * tick);
    }
    sleep_for(begin + tick - mono_seconds());
}

static void burner_main(BURN_SHARED* shared, pid_t parent) {
    const double tick = 0.1;
    while (!shared->quit.load() && getppid() == parent) {
        double begin = mono_seconds();
        spin_until(begin + shared->duty_permille.load() / 1000.0 * tick);
        sleep_for(begin + tick - mono_seconds());
    }
    _exit(0);
}

void start_burners(VM_PROCESS& vm) {
    if (vm.sc.guest_children <= 0) return;
    void* mem = mmap(nullptr, sizeof(BURN_SHARED), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    vm.burn = new (mem) BURN_SHARED();
    vm.burn->duty_permille.store(0);
    vm.burn->quit.store(0);
    pid_t self = getpid();
    for (int i = 0; i < vm.sc.guest_children; ++i) {
        pid_t pid = fork();
        if (pid == 0) burner_main(vm.burn, self);
        if (pid > 0) vm.children.push_back(pid);
    }
}

void stop_burners(VM_PROCESS& vm) {
    if (vm.burn) vm.burn->quit.store(1);
    for (pid_t pid : vm.children) kill(pid, SIGTERM);
    for (pid_t pid : vm.children) waitpid(pid, nullptr, 0);
    vm.children.clear();
}

static void answer_floppy(VM_PROCESS& vm, int fd) {
    std::string reply = vm.sc.floppy_reply.substr(0, static_cast<size_t>(kRegion - 1));
    std::string region(static_cast<size_t>(kRegion), '\0');
    region.replace(0, reply.size(), reply);
    unsigned char one = 1;
    if (pwrite(fd, region.data(), region.size(), kRegion) == kRegion)
        (void)!pwrite(fd, &one, 1, kGuestToHostFlag);
    vm.floppy_answered = true;
}

// The guest reads the host's region once its control byte is raised, keeps
// the text and lowers the byte, as the job's floppy reader does.
void check_floppy(VM_PROCESS& vm) {
    if (vm.floppy_path.empty()) return;
    int fd = open(vm.floppy_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char flag = 0;
    if (pread(fd, &flag, 1, kHostToGuestFlag) == 1 && flag == 1) {
        std::string region(static_cast<size_t>(kRegion), '\0');
        ssize_t n = pread(fd, &region[0], region.size(), 0);
        if (n > 0) {
            std::string text =
                region.substr(0, std::min(region.find('\0'), static_cast<size_t>(n)));
            write_file_atomic(vm.run_dir + "/floppy.txt", text);
            unsigned char zero = 0;
            (void)!pwrite(fd, &zero, 1, kHostToGuestFlag);
            vm.guest_log("floppyio: read " + std::to_string(text.size()) + " bytes");
            if (!vm.sc.floppy_reply.empty() && !vm.floppy_answered) answer_floppy(vm, fd);
        }
    }
    close(fd);
}

// Guest files stay inside the shared folder, as they do for a real guest.
static std::string shared_file(const VM_PROCESS& vm, const std::string& name) {
    if (vm.shared_path.empty() || name.empty() || name[0] == '/') return "";
    for (const std::string& part : split(name, '/'))
        if (part == "..") return "";
    return vm.shared_path + "/" + name;
}

static void guest_file_event(VM_PROCESS& vm, const GUEST_EVENT& e) {
    std::string path = shared_file(vm, e.arg);
    if (path.empty()) {
        vm.guest_log("cannot write '" + e.arg + "': no shared folder");
        return;
    }
    make_dirs(dir_name(path));
    int rc = e.action == "create" ? write_file_atomic(path, e.text + "\n")
                                  : append_file(path, e.text + "\n");
    vm.guest_log(e.action + " " + e.arg + (rc == 0 ? "" : " failed"));
}

// VM.cpp's state line comes first, then the console's, then the dump. The
// console names the state "GuruMeditation" (Global.cpp stringifyMachineState
// of MachineState_Stuck, every release).
static void guru_meditation(VM_PROCESS& vm) {
    vm.vmm("GURU_MEDITATION");
    vm.set_state("gurumeditation", "GuruMeditation");
    write_guru_dump(vm);
}

static void crash_aborted(VM_PROCESS& vm) {
    // A crashed VM process says nothing more: VirtualBox finds it gone.
    stop_burners(vm);
    _exit(1);
}

// VirtualBox 7 ends such a VM in "aborted-saved": aborted, saved state kept.
// Older releases have no such state and call it "aborted".
static void crash_aborted_saved(VM_PROCESS& vm) {
    if (!version_at_least(vm.sc, 7, 0, 0)) crash_aborted(vm);
    stop_burners(vm);
    vm.state = "aborted-saved";
    vm.publish(true);
    _exit(1);
}

void run_guest_events(VM_PROCESS& vm) {
    while (vm.next_event < vm.sc.events.size() && vm.sc.events[vm.next_event].at <= vm.guest_time) {
        const GUEST_EVENT& e = vm.sc.events[vm.next_event++];
        if (e.action == "write" || e.action == "create")
            guest_file_event(vm, e);
        else if (e.action == "log")
            vm.log(e.text);
        else if (e.action == "guestlog")
            vm.guest_log(e.text);
        else if (e.action == "guestlog-repeat")
            for (long i = 1; i <= static_cast<long>(e.seconds); ++i)
                vm.guest_log(e.text + " " + std::to_string(i));
        else if (e.action == "crash" && e.arg == "gurumeditation")
            return guru_meditation(vm);
        else if (e.action == "crash" && e.arg == "fatal-error")
            // FATAL_ERROR is reached only through a fatal runtime error; these
            // are VM.cpp's own id and text for one without them.
            return raise_fatal_runtime_error(vm, "SetRuntimeError", "No message!");
        else if (e.action == "runtime-error" && e.fatal)
            return raise_fatal_runtime_error(vm, e.arg, e.text);
        else if (e.action == "runtime-error")
            start_condition(vm, e.arg, e.seconds);
        else if (e.action == "crash" && e.arg == "aborted-saved")
            crash_aborted_saved(vm);
        else if (e.action == "crash")
            crash_aborted(vm);
        else if (e.action == "poweroff")
            vm.shutdown_at = vm.elapsed();
    }
}

void write_progress(VM_PROCESS& vm) {
    if (vm.sc.progress_file.empty() || vm.guest_time < vm.next_progress) return;
    vm.next_progress = vm.guest_time + vm.sc.progress_interval;
    double fraction = vm.sc.guest_runtime > 0 ? vm.guest_time / vm.sc.guest_runtime : 0;
    if (fraction > 1) fraction = 1;
    std::string path = shared_file(vm, vm.sc.progress_file);
    char buf[32];
    snprintf(buf, sizeof buf, "%.6f\n", fraction);
    if (!path.empty()) append_file(path, buf);
}

}  // namespace vboxstub
