// What one VM process's VBox.log has said, line by line: the failure words
// and whose they are, the process id, and the guest's lines for the echo.
#include "vm/vm_log_facts.h"

#include "vm_fixture.h"

namespace {

// Each line of text, as the follower hands them over.
void feed(VM_LOG_FACTS& f, const std::string& text) {
    // Splits at line feeds and hands over each piece without its line feed. A last piece with no
    // line feed goes over too: "a\nb" gives "a" from 0 to 1, then, with nothing found from 2 on,
    // "b" up to the end of the text.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        f.note_line(text.substr(begin, end - begin));
        // Steps over the line feed. After a text that ends in one, begin equals the size and the
        // loop stops, so no empty line is added at the end; an empty line in the middle is still
        // handed over as "".
        begin = end + 1;
    }
}

TEST(LogFacts, WordTestsEachFindOnlyTheirWords) {
    // One failure word and the answer expected from each of the five tests. Listing the false
    // answers as well is what catches a word that sets a second flag.
    struct CASE {
        const char* word;
        bool disabled, not_supported, in_use, host_memory, guest_memory;
    };
    // The wording alone does not decide the class: VERR_SVM_HOST_SVME_NOT_ENABLED counts as in
    // use, not as disabled. VERR_NO_MEMORY and EXIT_OUT_OF_MEMORY must land on different sides,
    // host and guest, and VINF_SUCCESS is the control row that must set nothing.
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
        {"VERR_NO_LOW_MEMORY", false, false, false, true, false},
        {"EXIT_OUT_OF_MEMORY", false, false, false, false, true},
        {"VINF_SUCCESS", false, false, false, false, false},
    };
    for (const CASE& c : cases) {
        // A new object for each row, so that a flag set by one word cannot answer for the next.
        VM_LOG_FACTS f;
        feed(f, std::string("00:00:01.000 VMSetError: ... rc=") + c.word + "\n");
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_DISABLED), c.disabled) << c.word;
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_NOT_SUPPORTED), c.not_supported) << c.word;
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_IN_USE), c.in_use) << c.word;
        EXPECT_EQ(f.shows(LOG_HOST_OUT_OF_MEMORY), c.host_memory) << c.word;
        EXPECT_EQ(f.shows(LOG_GUEST_OUT_OF_MEMORY), c.guest_memory) << c.word;
    }
}

// VirtualBox's failure words count where VirtualBox wrote them, not in the
// text the guest chose; the guest's own out-of-memory word counts there.
TEST(LogFacts, GuestTextDoesNotSpeakForVirtualBox) {
    struct CASE {
        const char* line;
        bool host_memory, in_use, guest_memory;
    };
    // What decides is where the word stands relative to the guest marker. In the PGM row
    // VERR_NO_MEMORY comes before "VMMDev: Guest Log:", so VirtualBox wrote it and it counts. In
    // the nameserver row the marker is glued to a preceding "1" and must still be recognised, or
    // the guest's word would pass for VirtualBox's.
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
        VM_LOG_FACTS f;
        // An ordinary line goes first, so the line under test is not the first one the object
        // sees.
        feed(f, std::string("00:00:01.000 Log opened\n") + c.line + "\n");
        EXPECT_EQ(f.shows(LOG_HOST_OUT_OF_MEMORY), c.host_memory) << c.line;
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_IN_USE), c.in_use) << c.line;
        EXPECT_EQ(f.shows(LOG_GUEST_OUT_OF_MEMORY), c.guest_memory) << c.line;
    }
}

// The names current VirtualBox (7.1, 7.2) reports, line by line as its
// sources give them.
TEST(LogFacts, CurrentErrorNamesAreClassifiedLineByLine) {
    std::string text = vbox_fixture("SOURCEFORMAT-hwvirt-error-names-7.2.txt");
    // Which answer the names being read should give. It starts at NONE, so names before the first
    // known heading are passed over.
    enum { NONE, DISABLED, IN_USE } block = NONE;
    int disabled_lines = 0, in_use_lines = 0;
    size_t begin = 0, end;
    // Takes lines that end in a line feed; text after the last line feed is not examined.
    while ((end = text.find('\n', begin)) != std::string::npos) {
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // rfind with position 0 can match at the start of the line and nowhere else, so this is a
        // prefix test. A heading changes the block for the lines below it and is then skipped
        // itself, because it starts with '#'.
        if (line.rfind("# VT-x disabled", 0) == 0) block = DISABLED;
        if (line.rfind("# no longer defined", 0) == 0) block = NONE;
        if (line.rfind("# new in 7.2.x", 0) == 0 || line.rfind("# Linux 6.12+", 0) == 0)
            block = IN_USE;
        if (line.empty() || line[0] == '#' || block == NONE) continue;
        VM_LOG_FACTS f;
        // The fixture lines carry no time, so one is put in front to give them the shape of a log
        // line.
        feed(f, "00:00:02.123456 " + line + "\n");
        // Together with the next check this makes the two classes exclude each other: a name in
        // the DISABLED block must show disabled and must not show in use, and the other way round.
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_DISABLED), block == DISABLED) << line;
        EXPECT_EQ(f.shows(LOG_VM_EXTENSIONS_IN_USE), block == IN_USE) << line;
        EXPECT_FALSE(f.shows(LOG_VM_EXTENSIONS_NOT_SUPPORTED)) << line;
        (block == DISABLED ? disabled_lines : in_use_lines)++;
    }
    // Guards the loop itself. If the headings in the fixture were reworded, block would stay NONE,
    // no name would be checked and the test would pass without having tested anything.
    EXPECT_EQ(disabled_lines, 5);
    EXPECT_EQ(in_use_lines, 2);
}

// The process id is VirtualBox's, the first one named; a guest that prints
// another gets nowhere.
TEST(LogFacts, ProcessIdIsVirtualBoxsFirst) {
    struct CASE {
        const char* log;
        int pid;
    };
    // 0 means no id is known. An id of 0 in the log is not accepted either, so in the third row
    // the search goes on and takes 77; in the first row 4242 stays although the guest names 1
    // later.
    const CASE cases[] = {
        {"00:00:00.1 Process ID: 4242\n00:00:09.0 VMMDev: Guest Log: Process ID: 1\n", 4242},
        {"00:00:09.0 VMMDev: Guest Log: Process ID: 1\n", 0},
        {"00:00:00.1 Process ID: 0\n00:00:00.2 Process ID: 77\n", 77},
        {"00:00:00.1 Log opened\n", 0},
    };
    for (const CASE& c : cases) {
        VM_LOG_FACTS f;
        feed(f, c.log);
        EXPECT_EQ(f.vm_pid(), c.pid) << c.log;
    }
}

// Every guest line is echoed once, from its marker; a real BIOS log gives
// its lines in order.
TEST(LogFacts, GuestLinesAreTakenOnceEach) {
    VM_LOG_FACTS f;
    feed(f, vbox_fixture("vboxlog-start-guestlog-bios-5.2.22-linux.txt"));
    // Starts at a value the call should not give, so the check for 0 below proves that
    // take_guest_lines wrote it.
    long dropped = -1;
    std::vector<std::string> lines = f.take_guest_lines(dropped);
    // Stops the test here if there are too few lines, because the checks below index into the
    // vector.
    ASSERT_GE(lines.size(), 3u);
    // The time and "VMMDev: " in front of the marker are gone; the text begins at "Guest Log:".
    EXPECT_EQ(lines[0], "Guest Log: BIOS: VirtualBox 5.2.22");
    EXPECT_EQ(lines[1], "Guest Log: CPUID EDX: 0x078bf3ff");
    EXPECT_EQ(dropped, 0);
    // Taking the lines also removes them, so a second call with nothing fed in between has nothing
    // to give.
    EXPECT_TRUE(f.take_guest_lines(dropped).empty());
    // Lines with equal or earlier stamps are the guest's too: each is new once.
    feed(f, "00:00:05.000100 VMMDev: Guest Log: one\n00:00:05.000100 VMMDev: Guest Log: same\n");
    EXPECT_EQ(f.take_guest_lines(dropped),
              (std::vector<std::string>{"Guest Log: one", "Guest Log: same"}));
}

// A guest writing faster than keldrun echoes is cut short and counted.
TEST(LogFacts, GuestLinesBeyondTheBoundAreCounted) {
    VM_LOG_FACTS f;
    std::string line = "00:00:05.1 VMMDev: Guest Log: " + std::string(1000, 'x');
    // The bound counts text from the marker on, not the time and "VMMDev: " before it: 1,011 of
    // the line's 1,030 bytes. The division rounds down, so after fit lines less than one more
    // line's room is left.
    size_t fit = VM_LOG_FACTS::MAX_PENDING_GUEST_TEXT / (line.size() - line.find("Guest Log:"));
    // Ten lines more than fit. They must be refused one by one and show up as the count of 10,
    // while the lines already held stay.
    for (size_t i = 0; i < fit + 10; ++i) f.note_line(line);
    long dropped = 0;
    EXPECT_EQ(f.take_guest_lines(dropped).size(), fit);
    EXPECT_EQ(dropped, 10);
}

std::string raised(const char* id, const char* flags) {
    return std::string("00:01:00.1 VM: Raising runtime error '") + id + "' (fFlags=" + flags +
           ")\n";
}
std::string console(const char* fatal, const char* id, const char* message) {
    return std::string("00:01:00.3 Console: VM runtime error: fatal=") + fatal + ", errorID=" + id +
           " message=\"" + message + "\"\n";
}
// The helpers use fixed times, so a log that suspends twice repeats the same stamps. What the
// cases test is the order in which the lines are joined, not their times.
std::string vmm(const char* from, const char* to) {
    return std::string("00:01:00.2 Changing the VM state from '") + from + "' to '" + to + "'\n";
}
const std::string SUSPENDED = vmm("RUNNING", "SUSPENDING") + vmm("SUSPENDING", "SUSPENDED");
const std::string RESUMED = vmm("SUSPENDED", "RESUMING") + vmm("RESUMING", "RUNNING");

// Which runtime errors paused the VM: only VirtualBox's, only those whose
// next state line is the suspension, and only until the VM runs again.
TEST(LogFacts, RuntimeErrorsThatSuspendTheVm) {
    const char* full = "Host system reported disk full. VM execution is suspended.";
    // held is the state at the end of the log, while suspensions is a running count that a resume
    // does not take back: "cleared by a resume" expects held false, the id still there and a count
    // of 1.
    struct CASE {
        const char* what;
        std::string log;
        bool held;
        const char* id;
        const char* message;
        bool fatal;
        long suspensions;
    };
    // The line that follows the error decides. In the recurring case each raise is followed
    // directly by SUSPENDING, which gives 2. In the "DrvVD" and "BrokenSharedFolder" cases
    // Console's line comes between, so the later suspension is not put down to the error and the
    // count stays 0. A fatal error goes to FATAL_ERROR instead and holds nothing.
    const CASE cases[] = {
        {"disk full",
         raised("DrvVD_DISKFULL", "0x6") + SUSPENDED + console("false", "DrvVD_DISKFULL", full),
         true, "DrvVD_DISKFULL", full, false, 1},
        {"memory low, before Console's line", raised("HostMemoryLow", "0x2") + SUSPENDED, true,
         "HostMemoryLow", "", false, 1},
        {"recurring after a resume",
         raised("DevATA_DISKFULL", "0x6") + SUSPENDED + RESUMED + raised("DevATA_DISKFULL", "0x6") +
             SUSPENDED,
         true, "DevATA_DISKFULL", "", false, 2},
        {"cleared by a resume", raised("DrvVD_DISKFULL", "0x6") + SUSPENDED + RESUMED, false,
         "DrvVD_DISKFULL", "", false, 1},
        {"a warning that suspends nothing, then keldrun's pause",
         raised("DrvVD", "0") + console("false", "DrvVD", "slow") + SUSPENDED, false, "DrvVD",
         "slow", false, 0},
        {"Console's line before any state line: no suspension",
         raised("BrokenSharedFolder", "0x4") + console("false", "BrokenSharedFolder", "Broken") +
             SUSPENDED,
         false, "BrokenSharedFolder", "Broken", false, 0},
        {"fatal",
         raised("SetRuntimeError", "0x1") + vmm("RUNNING", "FATAL_ERROR") +
             console("true", "SetRuntimeError", "No message!"),
         false, "SetRuntimeError", "No message!", true, 0},
        {"the guest's words",
         "00:01:00.0 VMMDev: Guest Log: VM: Raising runtime error 'DrvVD_DISKFULL' (fFlags=0x6)\n" +
             SUSPENDED,
         false, "", "", false, 0},
    };
    for (const CASE& c : cases) {
        VM_LOG_FACTS f;
        feed(f, c.log);
        EXPECT_EQ(f.held_by_runtime_error(), c.held) << c.what;
        EXPECT_EQ(f.runtime_error().id, c.id) << c.what;
        EXPECT_EQ(f.runtime_error().message, c.message) << c.what;
        EXPECT_EQ(f.runtime_error().fatal, c.fatal) << c.what;
        EXPECT_EQ(f.runtime_suspensions(), c.suspensions) << c.what;
    }
}

}  // namespace
