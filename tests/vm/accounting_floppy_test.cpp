// The VIRTUAL_MACHINE operations over the process table and the floppy
// channel: CPU time of a real process tree that burns CPU, the never-lower
// rule, and the floppy hand-off to a guest-side channel on the same image.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "floppyio/floppy_io.h"
#include "lib/process_table.h"
#include "vm_fixture.h"

namespace {

double own_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns seconds of CPU, reports through the pipe, then waits to be killed.
[[noreturn]] void burn_then_wait(double seconds, int report_fd) {
    volatile unsigned long spin = 0;
    while (own_cpu_seconds() < seconds) ++spin;
    char done = 'x';
    if (write(report_fd, &done, 1) != 1) _exit(1);
    for (;;) pause();
}

struct PROCESS_TREE {
    pid_t vm = 0;
    pid_t unrelated = 0;
};

// A "VM process" that burns 0.2 s and has two children burning 0.3 s each,
// plus an unrelated process burning 0.5 s. Returns once all four are done.
PROCESS_TREE start_burning_tree() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    PROCESS_TREE t;
    t.vm = fork();
    if (t.vm == 0) {
        for (int i = 0; i < 2; ++i) {
            if (fork() == 0) burn_then_wait(0.3, fds[1]);
        }
        burn_then_wait(0.2, fds[1]);
    }
    t.unrelated = fork();
    if (t.unrelated == 0) burn_then_wait(0.5, fds[1]);
    close(fds[1]);
    char c;
    for (int i = 0; i < 4; ++i) {
        if (read(fds[0], &c, 1) != 1) break;
    }
    close(fds[0]);
    return t;
}

void kill_tree(const PROCESS_TREE& t) {
    std::vector<int> descendants;
    list_descendants(t.vm, descendants);
    for (int pid : descendants) kill(pid, SIGKILL);
    kill(t.vm, SIGKILL);
    kill(t.unrelated, SIGKILL);
    waitpid(t.vm, nullptr, 0);
    waitpid(t.unrelated, nullptr, 0);
}

TEST(VmCpuTime, SumsTheVmProcessTreeOnlyAndNeverDecreases) {
    VIRTUAL_MACHINE vm;
    EXPECT_EQ(vm.measure_vm_cpu_time(), 0);  // no process id yet
    PROCESS_TREE tree = start_burning_tree();
    ASSERT_GT(tree.vm, 0);
    vm.vm_pid = tree.vm;
    double t = vm.measure_vm_cpu_time();
    // 0.8 s burnt in the tree; ticks of 1/100 s round each process down.
    EXPECT_GE(t, 0.75);
    EXPECT_LT(t, 1.25);  // the unrelated 0.5 s is not in it
    EXPECT_EQ(vm.current_cpu_time, t);
    kill_tree(tree);
    EXPECT_EQ(vm.measure_vm_cpu_time(), t);  // the tree is gone: keep the highest seen
}

class FloppyOperations : public VmTest {};

TEST_F(FloppyOperations, NothingHappensWithoutFloppyOrChannel) {
    EXPECT_EQ(vm.write_floppy("text"), 1);
    std::string text = "kept";
    EXPECT_EQ(vm.read_floppy(text), 1);
    vm.settings.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy("text"), 1);
    EXPECT_EQ(vm.read_floppy(text), 1);
    EXPECT_EQ(text, "kept");
    vm.settings.enable_floppyio = false;
    vm.floppy.reset(new FloppyIO("vm_floppy.img", 0));
    EXPECT_EQ(vm.write_floppy("text"), 1);
    vm.floppy.reset();
    EXPECT_EQ(read_text_file("vm_floppy.img"), std::string(28672, '\0'));
}

TEST_F(FloppyOperations, HostAndGuestTalkThroughTheImage) {
    vm.settings.enable_floppyio = true;
    vm.floppy.reset(new FloppyIO("vm_floppy.img", 0));
    ASSERT_TRUE(vm.floppy->ready());
    EXPECT_EQ(vm.write_floppy("KAVRO_USERNAME=volunteer\n"), 0);
    FloppyIO guest("vm_floppy.img", F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ(guest.receive(), "KAVRO_USERNAME=volunteer\n");
    ASSERT_EQ(guest.send("progress=0.5"), 12);
    std::string text;
    EXPECT_EQ(vm.read_floppy(text), 0);
    EXPECT_EQ(text, "progress=0.5");
}

TEST_F(FloppyOperations, FailedSendIsIgnored) {
    vm.settings.enable_floppyio = true;
    vm.floppy.reset(new FloppyIO("missing-dir/vm_floppy.img", 0));
    ASSERT_FALSE(vm.floppy->ready());
    EXPECT_EQ(vm.write_floppy("text"), 0);
    EXPECT_EQ(vm.floppy->error_code, -4);
}

}  // namespace
