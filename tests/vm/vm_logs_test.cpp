// VirtualBox's logs: slot copies kept identical by appending, the 8 KB tail,
// missing logs, the failure dump and the five word tests on a real log.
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
    // A line is 51 bytes, so the loop stops at 20043 and this cut leaves 8 bytes of the 393rd
    // line. The log therefore ends in the middle of a line, as one still being written may.
    text.resize(20000);
    write_vm_log(text);
    std::string tail;
    ASSERT_EQ(vm.read_vm_log(tail, true), 0);
    // The last 8192 bytes begin at offset 11808, which is 27 bytes into a line. Dropping the
    // remaining 24 bytes of that line moves the start to 11832, so the expected tail is 8168 bytes
    // long.
    std::string last = text.substr(20000 - 8192);
    EXPECT_EQ(tail, last.substr(last.find('\n') + 1));
    EXPECT_EQ(read_text_file("VBox.log"), text);  // the slot copy is whole
}

TEST_F(Logs, ShortLogIsTakenWholeFirstLineIncluded) {
    // Sixty of these lines make 1790 bytes. The tail is asked for, yet nothing may be cut from the
    // front, because the read already begins at the start of the file and its first line is whole.
    std::string text = numbered_lines(60, "short");
    ASSERT_LT(text.size(), 8000u);
    write_vm_log(text);
    std::string tail;
    ASSERT_EQ(vm.read_vm_log(tail, true), 0);
    EXPECT_EQ(tail, text);
}

TEST_F(Logs, MissingLogLeavesTheStringAlone) {
    // One string goes through all three readers, so a reader that cleared it before finding its
    // file missing would be caught by the last check.
    std::string text = "before";
    EXPECT_EQ(vm.read_vm_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(vm.read_trace_log(text, false), ERR_NOT_FOUND);
    // The service log is looked up in this directory, which does not exist, so the result does not
    // depend on a VirtualBox installed on the host.
    vm.virtualbox_home_directory = slot() + "/no-home";
    EXPECT_EQ(vm.read_service_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(text, "before");
}

TEST_F(Logs, SlotCopyFollowsAppendsShrinkingAndReplacement) {
    const std::string source = vm.vm_base_name + "/Logs/VBox.log";
    std::string got;
    // These 300 lines come to 9190 bytes, more than the 8192 of a tail. The later comparison of
    // the returned text with the source thus also proves that passing false gives the whole log.
    write_vm_log(numbered_lines(300, "first"));
    ASSERT_EQ(vm.read_vm_log(got, false), 0);
    EXPECT_EQ(read_text_file("VBox.log"), read_text_file(source));

    // Opening in append mode leaves the earlier bytes as they were, so this is the case where the
    // slot copy only lacks the new end. The source grows by 160 bytes to 9350.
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
    // Both texts are 21 bytes long, so comparing sizes alone would leave the old bytes in the slot
    // copy.
    ASSERT_EQ(vm.read_vm_log(got, true), 0);
    EXPECT_EQ(read_text_file("VBox.log"), "00:00:00.1 other log\n");

    // Someone changed the slot copy: it is made identical again.
    write_text_file("VBox.log", "tampered");
    // The source has not changed since the last read, so the difference can only be noticed by
    // looking at the copy itself.
    ASSERT_EQ(vm.read_vm_log(got, false), 0);
    EXPECT_EQ(read_text_file("VBox.log"), "00:00:00.1 other log\n");
}

TEST_F(Logs, ServiceLogIsCopiedAndTraceLogReadInPlace) {
    // The home directory is placed inside the slot, so the test reads its own service log and not
    // one belonging to the host.
    vm.virtualbox_home_directory = slot() + "/vbox-home";
    mkdir(vm.virtualbox_home_directory.c_str(), 0755);
    write_text_file(vm.virtualbox_home_directory + "/VBoxSVC.log",
                    vbox_fixture("vboxsvc-log-header-5.0.26-windows.txt"));
    // The trace log is written straight into the slot under a relative name. It has no source
    // elsewhere, unlike the service log, which must turn up in the slot as a copy after the read.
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
    // Capturing starts after the files are set up, so the comparison covers the dump's own output,
    // including its blank lines and the indentation of the headings.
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
    // This read is what leaves VBox.log in the slot directory. Without it the removal below would
    // take the only copy of the text.
    ASSERT_EQ(vm.read_vm_log(polled, true), 0);
    const std::string logs = vm.vm_base_name + "/Logs";
    ASSERT_EQ(unlink((logs + "/VBox.log").c_str()), 0);
    // rmdir succeeds only on an empty directory, so this also confirms that reading the log left
    // nothing else beside the source.
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    write_text_file("vbox_trace.txt", "trace text\n");
    capture();
    vm.print_hypervisor_logs(true);
    EXPECT_EQ(captured(),
              "\n    Hypervisor System Log:\n\n(VBoxSVC.log not found)\n\n    VM Execution "
              "Log:\n\nvm text\n\n    VM Trace Log:\n\ntrace text\n");
}

TEST_F(Logs, DumpWithoutErrorLogsShowsOnlyTheExitCode) {
    // No process has been given to vm_pid at this point, so there is no exit code to report and
    // the dump must stay silent.
    capture();
    vm.print_hypervisor_logs(false);
    EXPECT_EQ(captured(), "");

    pid_t child = fork();
    // _exit ends the child at once, without running the exit handlers or flushing the output
    // buffers it inherited from the test process.
    if (child == 0) _exit(2);
    vm.vm_pid = child;
    siginfo_t info;
    // Waiting here makes sure the child has ended before the dump asks for its status. WNOWAIT
    // leaves that status uncollected; a plain wait would use it up and the dump could no longer
    // obtain it.
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // exited, not yet reaped
    capture();
    vm.print_hypervisor_logs(false);
    // The number is the raw wait status, which holds the exit code in its second byte: 2 times 256
    // is 512, or 0x200.
    EXPECT_EQ(captured(), "\n    VM Exit Code: 512 (0x200)\n\n");
}

TEST_F(Logs, RealPowerUpFailureLogShowsMissingExtensions) {
    vm.watcher.vm_started(vm.vm_base_name + "/Logs/VBox.log");
    write_vm_log(vbox_fixture("vboxlog-powerup-failed-vmx-no-vmx-6.1.10_Ubuntu.txt"));
    vm.read_new_log_lines();
    EXPECT_TRUE(vm.log_shows_vm_extensions_not_supported());
    EXPECT_FALSE(vm.log_shows_vm_extensions_in_use());
}

// The words the decisions look for count however much follows them: a VM
// that failed for want of memory and then wrote its statistics, or a guru
// meditation's dump, far beyond the 8 KB tail the dump shows.
TEST_F(Logs, WordsFarBeforeTheEndStillCount) {
    vm.watcher.vm_started(vm.vm_base_name + "/Logs/VBox.log");
    write_vm_log("00:00:01.000000 PGMR3PhysAllocateHandyPages: VERR_NO_MEMORY\n" +
                 numbered_lines(1000, "Statistics:"));
    vm.read_new_log_lines();
    std::string tail;
    ASSERT_EQ(vm.read_vm_log(tail, true), 0);
    ASSERT_EQ(tail.find("VERR_NO_MEMORY"), std::string::npos) << "the fixture is too short";
    EXPECT_TRUE(vm.log_shows_host_out_of_memory());
}

}  // namespace
