// VirtualBox's logs: slot copies kept identical by appending, the 8 KB tail,
// missing logs, the failure dump and the five word tests.
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "vm_fixture.h"

namespace {

using Logs = VmTest;

std::string numbered_lines(int count, const char* word) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "00:00:" + std::to_string(10 + i % 50) + ".000000 " + word + " line " +
                std::to_string(i) + "\n";
    }
    return text;
}

TEST_F(Logs, TailOfA20000ByteLogStartsAfterTheFirstLineFeedOfItsLast8192Bytes) {
    std::string text;
    while (text.size() < 20000) text += "00:00:01.123456 Some VirtualBox log line text here\n";
    text.resize(20000);
    write_vm_log(text);
    std::string tail;
    ASSERT_EQ(vm.read_vm_log(tail, true), 0);
    std::string last = text.substr(20000 - 8192);
    EXPECT_EQ(tail, last.substr(last.find('\n') + 1));
    EXPECT_EQ(read_text_file("VBox.log"), text);  // the slot copy is whole
}

TEST_F(Logs, ShortLogIsTakenWholeFirstLineIncluded) {
    std::string text = numbered_lines(60, "short");
    ASSERT_LT(text.size(), 8000u);
    write_vm_log(text);
    std::string tail;
    ASSERT_EQ(vm.read_vm_log(tail, true), 0);
    EXPECT_EQ(tail, text);
}

TEST_F(Logs, MissingLogLeavesTheStringAlone) {
    std::string text = "before";
    EXPECT_EQ(vm.read_vm_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(vm.read_trace_log(text, false), ERR_NOT_FOUND);
    vm.virtualbox_home_directory = slot() + "/no-home";
    EXPECT_EQ(vm.read_service_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(text, "before");
}

TEST_F(Logs, SlotCopyFollowsAppendsShrinkingAndReplacement) {
    const std::string source = vm.vm_base_name + "/Logs/VBox.log";
    std::string got;
    write_vm_log(numbered_lines(300, "first"));
    ASSERT_EQ(vm.read_vm_log(got, false), 0);
    EXPECT_EQ(read_text_file("VBox.log"), read_text_file(source));

    std::ofstream(source, std::ios::app) << numbered_lines(5, "appended");
    ASSERT_EQ(vm.read_vm_log(got, false), 0);
    EXPECT_EQ(read_text_file("VBox.log"), read_text_file(source));
    EXPECT_EQ(got, read_text_file(source));

    // VirtualBox starts a new log on the next start: a new, shorter file.
    ASSERT_EQ(rename(source.c_str(), (source + ".1").c_str()), 0);
    write_text_file(source, "00:00:00.1 fresh log\n");
    ASSERT_EQ(vm.read_vm_log(got, true), 0);
    EXPECT_EQ(got, "00:00:00.1 fresh log\n");
    EXPECT_EQ(read_text_file("VBox.log"), "00:00:00.1 fresh log\n");

    // Rewritten in place with the same length but other bytes.
    write_text_file(source, "00:00:00.1 other log\n");
    ASSERT_EQ(vm.read_vm_log(got, true), 0);
    EXPECT_EQ(read_text_file("VBox.log"), "00:00:00.1 other log\n");

    // Someone changed the slot copy: it is made identical again.
    write_text_file("VBox.log", "tampered");
    ASSERT_EQ(vm.read_vm_log(got, false), 0);
    EXPECT_EQ(read_text_file("VBox.log"), "00:00:00.1 other log\n");
}

TEST_F(Logs, ServiceLogIsCopiedAndTraceLogReadInPlace) {
    vm.virtualbox_home_directory = slot() + "/vbox-home";
    mkdir(vm.virtualbox_home_directory.c_str(), 0755);
    write_text_file(vm.virtualbox_home_directory + "/VBoxSVC.log",
                    vbox_fixture("vboxsvc-log-header-5.0.26-windows.txt"));
    write_text_file("vbox_trace.txt", "2024-01-01 00:00:00 (1):\nCommand: VBoxManage -q x\n");
    std::string service, trace;
    ASSERT_EQ(vm.read_service_log(service, true), 0);
    ASSERT_EQ(vm.read_trace_log(trace, true), 0);
    EXPECT_EQ(service, vbox_fixture("vboxsvc-log-header-5.0.26-windows.txt"));
    EXPECT_EQ(read_text_file("VBoxSVC.log"), service);
    EXPECT_EQ(trace, "2024-01-01 00:00:00 (1):\nCommand: VBoxManage -q x\n");
}

TEST_F(Logs, DumpPrintsTheThreeTailsInOrder) {
    vm.virtualbox_home_directory = slot() + "/vbox-home";
    mkdir(vm.virtualbox_home_directory.c_str(), 0755);
    write_text_file(vm.virtualbox_home_directory + "/VBoxSVC.log", "svc text\n");
    write_vm_log("vm text\n");
    write_text_file("vbox_trace.txt", "trace text\n");
    capture();
    vm.print_hypervisor_logs(true);
    EXPECT_EQ(captured(),
              "\n    Hypervisor System Log:\n\nsvc text\n\n    VM Execution Log:\n\nvm text\n\n"
              "    VM Trace Log:\n\ntrace text\n");
}

// The job's end removes the VM, its own log with it, before the dump: the
// slot copy of the last poll stands in for it, and a log that never existed
// is named rather than left blank.
TEST_F(Logs, DumpAfterTheVmIsRemovedShowsItsLogFromTheSlotCopy) {
    vm.virtualbox_home_directory = slot() + "/no-home";
    write_vm_log("vm text\n");
    std::string polled;
    ASSERT_EQ(vm.read_vm_log(polled, true), 0);
    const std::string logs = vm.vm_base_name + "/Logs";
    ASSERT_EQ(unlink((logs + "/VBox.log").c_str()), 0);
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    write_text_file("vbox_trace.txt", "trace text\n");
    capture();
    vm.print_hypervisor_logs(true);
    EXPECT_EQ(captured(),
              "\n    Hypervisor System Log:\n\n(VBoxSVC.log not found)\n\n    VM Execution "
              "Log:\n\nvm text\n\n    VM Trace Log:\n\ntrace text\n");
}

TEST_F(Logs, DumpWithoutErrorLogsShowsOnlyTheExitCode) {
    capture();
    vm.print_hypervisor_logs(false);
    EXPECT_EQ(captured(), "");

    pid_t child = fork();
    if (child == 0) _exit(2);
    vm.vm_pid = child;
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // exited, not yet reaped
    capture();
    vm.print_hypervisor_logs(false);
    EXPECT_EQ(captured(), "\n    VM Exit Code: 512 (0x200)\n\n");
}

TEST_F(Logs, WordTestsEachFindOnlyTheirWords) {
    struct CASE {
        const char* word;
        bool disabled, not_supported, in_use, host_memory, guest_memory;
    };
    const CASE cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", true, false, false, false, false},
        {"VERR_SVM_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_VMXON_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_VMX_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_LOCKING_FAILED", true, false, false, false, false},
        {"VERR_VMX_MSR_VMX_ENABLE_FAILED", true, false, false, false, false},
        {"VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED", true, false, false, false, false},
        {"VERR_SVM_HOST_SVME_NOT_ENABLED", false, false, true, false, false},
        {"VERR_VMX_NO_VMX", false, true, false, false, false},
        {"VERR_SVM_NO_SVM", false, true, false, false, false},
        {"VERR_VMX_IN_VMX_ROOT_MODE", false, false, true, false, false},
        {"VERR_SVM_IN_USE", false, false, true, false, false},
        {"VERR_EM_NO_MEMORY", false, false, false, true, false},
        {"VERR_NO_MEMORY", false, false, false, true, false},
        {"EXIT_OUT_OF_MEMORY", false, false, false, false, true},
        {"VINF_SUCCESS", false, false, false, false, false},
    };
    for (const CASE& c : cases) {
        vm.vm_log = std::string("00:00:01.000 VMSetError: ... rc=") + c.word + "\n";
        EXPECT_EQ(vm.log_shows_vm_extensions_disabled(), c.disabled) << c.word;
        EXPECT_EQ(vm.log_shows_vm_extensions_not_supported(), c.not_supported) << c.word;
        EXPECT_EQ(vm.log_shows_vm_extensions_in_use(), c.in_use) << c.word;
        EXPECT_EQ(vm.log_shows_host_out_of_memory(), c.host_memory) << c.word;
        EXPECT_EQ(vm.log_shows_guest_out_of_memory(), c.guest_memory) << c.word;
    }
}

// VirtualBox's failure words count where VirtualBox wrote them, not in the
// text the guest chose; the guest's own out-of-memory word counts there.
TEST_F(Logs, GuestTextDoesNotSpeakForVirtualBox) {
    struct CASE {
        const char* line;
        bool host_memory, in_use, guest_memory;
    };
    const CASE cases[] = {
        {"00:00:05.1 VMMDev: Guest Log: VERR_NO_MEMORY", false, false, false},
        {"00:00:05.1 VMMDev: Guest Log: rc=VERR_SVM_IN_USE", false, false, false},
        {"00:00:05.1 VMMDev: Guest Additions information report: Version 7.2.4 r1 "
         "'VERR_EM_NO_MEMORY'",
         false, false, false},
        {"00:00:05.1 fallback virtual nameserver: 1VMMDev: Guest Log: VERR_NO_MEMORY", false, false,
         false},
        {"00:00:05.1 PGM: VERR_NO_MEMORY VMMDev: Guest Log: hello", true, false, false},
        {"00:00:05.1 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", false, false, true},
    };
    for (const CASE& c : cases) {
        vm.vm_log = std::string("00:00:01.000 Log opened\n") + c.line + "\n";
        EXPECT_EQ(vm.log_shows_host_out_of_memory(), c.host_memory) << c.line;
        EXPECT_EQ(vm.log_shows_vm_extensions_in_use(), c.in_use) << c.line;
        EXPECT_EQ(vm.log_shows_guest_out_of_memory(), c.guest_memory) << c.line;
    }
}

// The names current VirtualBox (7.1, 7.2) reports, line by line as its
// sources give them.
TEST_F(Logs, CurrentErrorNamesAreClassifiedLineByLine) {
    std::string text = vbox_fixture("SOURCEFORMAT-hwvirt-error-names-7.2.txt");
    enum { NONE, DISABLED, IN_USE } block = NONE;
    int disabled_lines = 0, in_use_lines = 0;
    size_t begin = 0, end;
    while ((end = text.find('\n', begin)) != std::string::npos) {
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.rfind("# VT-x disabled", 0) == 0) block = DISABLED;
        if (line.rfind("# no longer defined", 0) == 0) block = NONE;
        if (line.rfind("# new in 7.2.x", 0) == 0 || line.rfind("# Linux 6.12+", 0) == 0)
            block = IN_USE;
        if (line.empty() || line[0] == '#' || block == NONE) continue;
        vm.vm_log = "00:00:02.123456 " + line + "\n";
        EXPECT_EQ(vm.log_shows_vm_extensions_disabled(), block == DISABLED) << line;
        EXPECT_EQ(vm.log_shows_vm_extensions_in_use(), block == IN_USE) << line;
        EXPECT_FALSE(vm.log_shows_vm_extensions_not_supported()) << line;
        (block == DISABLED ? disabled_lines : in_use_lines)++;
    }
    EXPECT_EQ(disabled_lines, 5);
    EXPECT_EQ(in_use_lines, 2);
}

TEST_F(Logs, RealPowerUpFailureLogShowsMissingExtensions) {
    write_vm_log(vbox_fixture("vboxlog-powerup-failed-vmx-no-vmx-6.1.10_Ubuntu.txt"));
    ASSERT_EQ(vm.read_vm_log(vm.vm_log, true), 0);
    EXPECT_TRUE(vm.log_shows_vm_extensions_not_supported());
    EXPECT_FALSE(vm.log_shows_vm_extensions_in_use());
}

}  // namespace
