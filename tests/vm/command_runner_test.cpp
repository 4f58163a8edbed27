// The VBoxManage runner: command words and text, result codes from printed
// text, retry rules and sleeps under the test clock, notes, trace files, and
// the real process start (argument vector, output capture, timeout).
#include "vm/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <locale.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "scripted_vbox.h"
#include "vm/vm_output_parsing.h"

namespace {

// A file that cannot be opened reads as "", so a trace or replay file that was not written shows
// up as a text mismatch.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drops the head of a fixture up to and including its first "----\n" (5 characters), so that words
// in the head cannot be taken for program output. A fixture without that mark is returned whole.
std::string fixture(const std::string& name) {
    std::string text = read_file(std::string(KELDRUN_FIXTURES_DIR "/vbox-outputs/") + name);
    size_t body = text.find("----\n");
    return body == std::string::npos ? text : text.substr(body + 5);
}

// What VBoxManage prints for an option its table does not have.
std::string vbox_refusal(const std::string& option) {
    // The text holds no "(0x" code and no RPC_S_SERVER_UNAVAILABLE, so only the exit status can
    // tell the runner that the command failed.
    return "Usage:\n\nVBoxManage storagectl <uuid|vmname> --name=name [--add=...]\n\n"
           "VBoxManage: error: Unknown option: " +
           option + "\n";
}

// The search moves on by one character after a match, so overlapping matches count too.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A value keeps two forms. In text() its quote, dollar, backtick and backslash each get a
// backslash, while words() holds it raw. Blanks inside a value do not split it: "2048 --nic1
// bridged" looks like three words in the text but reaches the program as one argument, so a value
// cannot smuggle in an option.
TEST(VbmCommand, ValuesStayOneWordAndTextKeepsThePiecesVerbatim) {
    VBM_COMMAND c;
    c.lit("storageattach \"").val("vm \"$x`\\").lit("\" ").lit("--setuuid \"\" ");
    c.lit("--memory ").val("2048 --nic1 bridged").lit(" ").lit("--register");
    EXPECT_EQ(c.text(),
              "storageattach \"vm \\\"\\$x\\`\\\\\" --setuuid \"\" --memory 2048 --nic1 bridged "
              "--register");
    // The escaped form has a backslash between x and the backtick, so finding the raw three
    // characters would mean that the escaping was skipped.
    EXPECT_EQ(c.text().find("$x`"), std::string::npos);
    EXPECT_EQ(c.words(),
              (std::vector<std::string>{"storageattach", "vm \"$x`\\", "--setuuid", "", "--memory",
                                        "2048 --nic1 bridged", "--register"}));
}

// Only a blank outside quotes ends a word. None stands between "kavro_" and the number, so both
// pieces become the single word kavro_3600.
TEST(VbmCommand, LiteralJoinedToValueFormsOneWord) {
    VBM_COMMAND c;
    c.lit("snapshot \"").val("vm").lit("\" take kavro_").val(3600);
    EXPECT_EQ(c.text(), "snapshot \"vm\" take kavro_3600");
    EXPECT_EQ(c.words(), (std::vector<std::string>{"snapshot", "vm", "take", "kavro_3600"}));
}

// Result codes are compared as signed ints: 0x80BB0007 is -2135228409, which is also how logs and
// traces print it.
struct CODE_CASE {
    const char* output;
    int expected;
};

// The first "(0x" code counts, in either letter case and even when its closing parenthesis is cut
// off. RPC_S_SERVER_UNAVAILABLE beats a code printed before it, and text with neither gives 0.
TEST(ParseComResult, CodesComeFromThePrintedText) {
    const CODE_CASE cases[] = {
        {"", 0},
        {"Oracle VM VirtualBox\n", 0},
        {"error: ... (0x80bb0007)\n", static_cast<int>(0x80BB0007u)},
        {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80BB0001), component Machine\n",
         static_cast<int>(0x80BB0001u)},
        {"first (0x80004005) then (0x80bb0007)", static_cast<int>(0x80004005u)},
        {"cut off (0x80070005", static_cast<int>(0x80070005u)},
        {"fine but RPC_S_SERVER_UNAVAILABLE\n", RPC_S_SERVER_UNAVAILABLE},
        {"(0x80bb0007) and RPC_S_SERVER_UNAVAILABLE", RPC_S_SERVER_UNAVAILABLE},
    };
    for (const CODE_CASE& c : cases) EXPECT_EQ(parse_com_result(c.output), c.expected) << c.output;
}

// A failed start prints the VM process's own exit status in the same "(0x"
// form before the result code (as 4.3 and later print it).
TEST(ParseComResult, TheDetailsLineCodeWinsOverEarlierParentheses) {
    std::string out = fixture("startvm-error-terminated-unexpectedly-4.3.txt");
    // Puts a code in front of the one on the details line; 11 is the length of "exit code 1". A
    // parser that simply took the first code would return 1 here.
    out.replace(out.find("exit code 1"), 11, "exit code 1 (0x1)");
    EXPECT_EQ(parse_com_result(out), static_cast<int>(0x80004005u));
    // a "Details: code" line without a code of its own leaves the first one
    EXPECT_EQ(parse_com_result("exit code 1 (0x1)\nDetails: code NS_ERROR_FAILURE\n(0x2)"), 1);
}

TEST(ParseComResult, RealLockedSessionOutputGivesTheLockCode) {
    std::string out = fixture("error-locked-modifyvm-5.0.12-windows.txt");
    // Checks the fixture first, so that a missing or changed one is not mistaken for a parser
    // failure.
    ASSERT_NE(out.find("0x80bb0007"), std::string::npos);
    EXPECT_EQ(parse_com_result(out), VBOX_E_INVALID_OBJECT_STATE);
}

// Runs the command runner against scripted replies and a test clock, so retries take no real time.
// The member order matters: the directory is entered first and left last, because traced calls
// write their files to the current directory, and the clock must outlive the scope that refers to
// it.
class RunnerTest : public ::testing::Test {
  protected:
    TEST_DIR dir{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope{clock};
    SCRIPTED_VBOX vbox;

    // Builds a new command per call because run_vbm_command changes the one it gets, putting the
    // program and -q in front. The title stays "modifymem" whatever args says, and the log checks
    // look for that word.
    int run(const char* args, std::string& output, bool report, bool retry_all, bool trace) {
        VBM_COMMAND c;
        c.lit(args);
        return run_vbm_command(c, output, "modifymem", VBM_CALL{report, retry_all, trace});
    }
};

TEST_F(RunnerTest, SuccessRunsOnceAndReturnsTheFullCommandLine) {
    vbox.on("modifyvm", "done\n");
    VBM_COMMAND c;
    c.lit("modifyvm \"").val("vm").lit("\" --memory 512 ");
    std::string out;
    EXPECT_EQ(run_vbm_command(c, out, "modifymem", VBM_CHECKED), 0);
    // The command is also an output: after the run its text is the full line as logged, trailing
    // blank included.
    EXPECT_EQ(c.text(), "VBoxManage -q modifyvm \"vm\" --memory 512 ");
    EXPECT_EQ(out, "done\n");
    EXPECT_EQ(vbox.calls.size(), 1u);
    EXPECT_EQ(clock.slept(), 0);
}

// A locked session is retried even without retry_all. The first run and five retries make six, and
// the pauses double: 1 + 2 + 4 + 8 + 16 = 31 seconds.
TEST_F(RunnerTest, PersistentSessionLockRunsSixTimesSleeping31SecondsNotedOnce) {
    vbox.on("modifyvm", "error: (0x80bb0007)\n");
    std::string out;
    testing::internal::CaptureStderr();
    int rc = run("modifyvm \"vm\" --memory 512 ", out, true, false, true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, VBOX_E_INVALID_OBJECT_STATE);
    EXPECT_EQ(vbox.calls.size(), 6u);
    EXPECT_DOUBLE_EQ(clock.slept(), 31);
    const std::string notes =
        "\nNotes:\n\nAnother VirtualBox management application has locked the session for\n"
        "this VM. KAVRO cannot properly monitor this VM\nand so this job will be aborted.\n\n";
    // Six runs printed the error, yet it appears once: each run replaces the output of the one
    // before, and the note is added only after the last.
    EXPECT_EQ(out, "error: (0x80bb0007)\n" + notes);
    EXPECT_EQ(count_of(log, "Another VirtualBox management"), 1);
    EXPECT_NE(log.find(" Error in modifymem for VM: -2135228409\nCommand:\nVBoxManage -q modifyvm "
                       "\"vm\" --memory 512 \nOutput:\nerror: (0x80bb0007)\n" +
                       notes + "\n"),
              std::string::npos)
        << log;
}

TEST_F(RunnerTest, ServiceUnreachableIsRetriedWithItsOwnNote) {
    // The head of what 7.2.20 prints.
    const std::string hostinfo =
        "Host Information:\n\nHost time: 2026-10-14T18:28:07.617000000Z\n"
        "Processor online count: 8\nProcessor count: 8\nProcessor online core count: 6\n"
        "Processor core count: 6\nProcessor supports HW virtualization: yes\n";
    // The list gives one reply per call: two failures, then success.
    vbox.on("list", std::vector<std::string>{"(0x80080005)", "(0x80080005)", hostinfo});
    std::string out;
    EXPECT_EQ(run("list hostinfo ", out, true, false, true), 0);
    EXPECT_EQ(vbox.calls.size(), 3u);
    EXPECT_DOUBLE_EQ(clock.slept(), 1 + 2);
    // Nothing of the two failed runs remains in the output, and no note is added once a retry
    // succeeds.
    EXPECT_EQ(out, hostinfo);
}

TEST_F(RunnerTest, ServiceUnreachableNoteOnFailure) {
    vbox.on("list", "(0x80080005)");
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("list hostinfo ", out, true, false, true), CO_E_SERVER_EXEC_FAILURE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "(0x80080005)\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may "
              "need to\nbe reinstalled.\n\n");
}

// Other codes are retried only on request, and then at a steady pace instead of a doubling one:
// six runs with five pauses of 1 second.
TEST_F(RunnerTest, OtherFailuresRetryOnlyWithRetryAllOneSecondApart) {
    struct CASE {
        bool retry_all;
        size_t runs;
        double slept;
    };
    for (CASE c : {CASE{false, 1, 0}, CASE{true, 6, 5}}) {
        // New replies and a new clock for each case, since call counts and slept time add up over
        // the life of these objects.
        SCRIPTED_VBOX fresh;
        TEST_CLOCK local;
        TEST_CLOCK_SCOPE s(local);
        fresh.on("showvminfo", "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)");
        std::string out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run("showvminfo \"x\" ", out, true, c.retry_all, true),
                  static_cast<int>(0x80BB0001u));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fresh.calls.size(), c.runs);
        EXPECT_DOUBLE_EQ(local.slept(), c.slept);
        // Notes belong to the session lock and the unreachable service; other codes leave the
        // output as printed.
        EXPECT_EQ(out.find("Notes:"), std::string::npos);
    }
}

// The script reports no failing exit status and the text has no "(0x" code, so the RPC word alone
// turns the result into a failure. Without retry_all it is run once.
TEST_F(RunnerTest, RpcUnavailableTurnsSuccessIntoFailure) {
    vbox.on("snapshot", "0%...RPC_S_SERVER_UNAVAILABLE\n");
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("snapshot \"vm\" restorecurrent ", out, true, false, true),
              RPC_S_SERVER_UNAVAILABLE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vbox.calls.size(), 1u);
}

// With report off the failure is still returned to the caller, but nothing goes to stderr.
TEST_F(RunnerTest, NoErrorLineWithoutReportFailure) {
    vbox.on("showvminfo", "(0x80bb0001)");
    std::string out;
    testing::internal::CaptureStderr();
    run("showvminfo \"x\" ", out, false, false, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// VBoxManage refuses a command line it cannot parse as a whole: exit status 2,
// usage text and an error line, no result code, nothing changed.
TEST_F(RunnerTest, RefusedCommandLineIsAFailureOfItsOwnRunOnceAndAlwaysLogged) {
    const std::string refused = vbox_refusal("--sataportcount");
    vbox.on("storagectl", refused);
    // Sets the exit status per command. The arguments seen here start with the command word,
    // without the program name or -q.
    vbox.on_call = [this](const std::vector<std::string>& args) {
        vbox.exec_result = args[0] == "storagectl" ? VBM_EXIT_SYNTAX : 0;
    };
    // Both rounds ask for retry_all, and the refused command still runs once. The refusal line is
    // logged in both; only the general error line depends on report.
    for (bool report : {true, false}) {
        // The two rounds share the fixture's recorder, so the calls of the first must not count in
        // the second.
        vbox.calls.clear();
        std::string out;
        testing::internal::CaptureStderr();
        int rc = run("storagectl \"vm\" --name \"Hard Disk Controller\" --sataportcount 1 ", out,
                     report, true, true);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, VBM_E_SYNTAX);
        EXPECT_EQ(vbox.calls.size(), 1u);  // retrying cannot help
        EXPECT_EQ(clock.slept(), 0);
        EXPECT_NE(log.find(" ERROR: VBoxManage refused the command line of modifymem (nothing was "
                           "changed):\nVBoxManage -q storagectl \"vm\" --name \"Hard Disk "
                           "Controller\" --sataportcount 1 \n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Error in modifymem") != std::string::npos, report) << log;
    }
    // The trace records the runner's own result, VBM_E_SYNTAX, and not the raw exit status 2.
    EXPECT_NE(read_file("vbox_trace.txt")
                  .find("Exit Code: " + std::to_string(VBM_E_SYNTAX) + "\nOutput:\n" + refused),
              std::string::npos);
}

// Exit status 2 means a refused command line only when the text names no code. With one, that code
// is returned and no refusal is logged.
TEST_F(RunnerTest, PrintedTextStillDecidesOutsideTheSyntaxStatus) {
    struct CASE {
        int exec_result;
        const char* output;
        int expected;
    };
    const CASE cases[] = {
        // exit 2 with a printed code: the code, as for any other failure
        {VBM_EXIT_SYNTAX, "VBoxManage: error: Details: code (0x80bb0001)\n",
         static_cast<int>(0x80BB0001u)},
        {VBM_EXIT_SYNTAX, "RPC_S_SERVER_UNAVAILABLE\n", RPC_S_SERVER_UNAVAILABLE},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.exec_result = c.exec_result;
        fresh.on("startvm", c.output);
        std::string out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run("startvm \"vm\" --type headless", out, false, false, false), c.expected)
            << c.output;
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    }
}

// Many handlers print their error and exit 1 without any code; a signal
// prints nothing. Either is a failure, unless the caller's text proves the
// outcome it asked for.
TEST_F(RunnerTest, NonZeroExitWithoutACodeFailsUnlessTheTextProvesTheOutcome) {
    // success_text is output that proves the wanted outcome despite a failing exit status; nullptr
    // means that no text can.
    struct CASE {
        int exec_result;
        const char* output;
        const char* success_text;
        int expected;
        size_t runs;  // with retry_all
    };
    // The order of precedence shows in pairs of cases. A printed code and a kill both beat
    // success_text; a plain exit 1 gives way to it and becomes 0. Exit 1 without a code is not
    // repeated even with retry_all, while a printed code or a kill is tried six times.
    const CASE cases[] = {
        // modifyvm of an option value the release refuses (VBoxManageModifyVM.cpp)
        {VBM_EXIT_FAILURE, "VBoxManage: error: Invalid --audio argument 'default'\n", nullptr,
         VBM_E_FAILED, 1},
        // createvm from 7.1 (VBoxManageMisc.cpp)
        {VBM_EXIT_FAILURE, "VBoxManage: error: Unknown or invalid guest OS type given.\n", nullptr,
         VBM_E_FAILED, 1},
        // controlvm on a VM that is not running (VBoxManageControlVM.cpp)
        {VBM_EXIT_FAILURE, "VBoxManage: error: Machine 'vm' is not currently running\n", nullptr,
         VBM_E_FAILED, 1},
        {VBM_EXIT_FAILURE, "VBoxManage: error: Machine 'vm' is not currently running\n",
         "is not currently running", 0, 1},
        // snapshot list without snapshots (VBoxManageSnapshot.cpp)
        {VBM_EXIT_FAILURE, "This machine does not have any snapshots\n", nullptr, VBM_E_FAILED, 1},
        {VBM_EXIT_FAILURE, "This machine does not have any snapshots\n",
         "does not have any snapshots", 0, 1},
        // the text proves nothing when a code was printed
        {VBM_EXIT_FAILURE,
         "This machine does not have any snapshots\nDetails: code VBOX_E_OBJECT_NOT_FOUND "
         "(0x80bb0001)\n",
         "does not have any snapshots", static_cast<int>(0x80BB0001u), 6},
        // killed: nothing printed, and another run may succeed
        {VBM_KILLED, "", nullptr, VBM_E_KILLED, 6},
        {VBM_KILLED, "This machine does not have any snapshots\n", "does not have any snapshots",
         VBM_E_KILLED, 6},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        // The cases with six runs pause between them, and this clock takes those pauses.
        TEST_CLOCK local;
        TEST_CLOCK_SCOPE s(local);
        fresh.exec_result = c.exec_result;
        fresh.on("snapshot", c.output);
        VBM_COMMAND cmd;
        cmd.lit("snapshot \"vm\" list ");
        std::string out;
        testing::internal::CaptureStderr();
        int rc = run_vbm_command(cmd, out, "enumerate snapshot(s)",
                                 vbm_call_proved_by(VBM_CHECKED, c.success_text));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.expected) << c.output;
        EXPECT_EQ(fresh.calls.size(), c.runs) << c.output;
        // a failure is logged with what VBoxManage printed
        bool logged =
            log.find("Error in enumerate snapshot(s) for VM: " + std::to_string(c.expected) +
                     "\nCommand:\n") != std::string::npos &&
            log.find(std::string("Output:\n") + c.output) != std::string::npos;
        // A result of 0 won through success_text must leave no error line, though the process
        // itself exited with 1.
        EXPECT_EQ(logged, c.expected != 0) << log;
    }
}

// The untraced call comes first: it must create neither file, and its command must not turn up in
// the replay file later. The replay file holds bare command lines, the trace also the process id,
// result and output.
TEST_F(RunnerTest, TraceAndReplayFilesAppendOnlyWhenTracing) {
    vbox.on("showvminfo", "VMState=\"running\"\n");
    std::string out;
    run("showvminfo \"vm\" --machinereadable ", out, false, false, false);
    struct stat st;
    EXPECT_NE(stat("vbox_trace.txt", &st), 0);
    EXPECT_NE(stat("vbox_replay.txt", &st), 0);

    vbox.on("list", "(0x80bb0001)");
    run("list hostinfo ", out, false, false, true);
    run("showvminfo \"vm\" --machinereadable ", out, false, false, true);
    EXPECT_EQ(read_file("vbox_replay.txt"),
              "VBoxManage -q list hostinfo \n"
              "VBoxManage -q showvminfo \"vm\" --machinereadable \n");
    std::string trace = read_file("vbox_trace.txt");
    EXPECT_NE(trace.find(" (" + std::to_string(getpid()) +
                         "):\nCommand: VBoxManage -q list hostinfo \nExit Code: "
                         "-2135228415\nOutput:\n(0x80bb0001)\n"),
              std::string::npos)
        << trace;
    // An entry ends with an empty line: the output's own line break is followed by one more.
    EXPECT_NE(trace.find("\nCommand: VBoxManage -q showvminfo \"vm\" --machinereadable \nExit "
                         "Code: 0\nOutput:\nVMState=\"running\"\n\n"),
              std::string::npos);
}

// The real process start, against small scripts standing in for VBoxManage.
class SpawnTest : public ::testing::Test {
  protected:
    // Declared before the saved settings and so destroyed last, after the destructor body has put
    // the old program and timeout back.
    TEST_DIR dir{TEST_DIR::ENTER};
    std::string saved_program = vbm_program();
    double saved_timeout = vbm_timeout();

    // Calling this again overwrites the same program. The unnamed stream is flushed and closed at
    // the end of its statement, so the script is complete before it is made executable and
    // started.
    void script(const std::string& body) {
        std::string path = dir.path + "/fake-vboxmanage";
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0700);
        set_vbm_program(path);
    }
    // Program and timeout are global to the process; left alone, later tests would start a script
    // from a removed directory.
    ~SpawnTest() override {
        set_vbm_program(saved_program);
        set_vbm_timeout(saved_timeout);
    }
};

// The script prints each argument in brackets, so an empty one shows as [] and a split one as two
// lines. The code printed on stderr decides the result although the script exits with 0.
TEST_F(SpawnTest, ArgumentsArriveUnchangedWithErrorsJoinedInTheChosenLocale) {
    script(
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
        "echo \"LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\"\necho 'to stderr (0x80bb0001)' >&2\n"
        "exit 0\n");
    // A foreign locale in the test's own environment shows that the child gets vbm_locale()
    // instead and no LANGUAGE: the script prints "unset" only when that variable is absent, not
    // when it is empty.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    VBM_COMMAND c;
    c.lit("modifyvm \"").val("a \"b\" $HOME `id` \\n").lit("\" --description \"\" ");
    std::string out;
    testing::internal::CaptureStderr();
    int rc = run_vbm_command(c, out, "x", VBM_UNTRACED);
    testing::internal::GetCapturedStderr();
    unsetenv("LC_ALL");
    unsetenv("LANGUAGE");
    EXPECT_EQ(rc, static_cast<int>(0x80BB0001u));
    EXPECT_EQ(out, "[-q]\n[modifyvm]\n[a \"b\" $HOME `id` \\n]\n[--description]\n[]\nLC_ALL=" +
                       vbm_locale() + " LANGUAGE=unset\nto stderr (0x80bb0001)\n");
}

// An untranslated UTF-8 locale where the host has one: some VirtualBox 7.0
// hosts print nothing at all in the plain C locale.
TEST(VbmLocale, FirstAvailableUtf8LocaleElseC) {
    const std::vector<std::string> order = {"C.UTF-8", "C.utf8", "en_US.UTF-8"};
    struct CASE {
        std::vector<std::string> host;
        const char* chosen;
    };
    // The order of preference decides, not the order on the host. Names must match exactly, so
    // C.utf8 and C.UTF-8 are different entries. A host with only de_DE.UTF-8 gets C, because a
    // translated locale is not in the list.
    const CASE cases[] = {
        {{"C", "POSIX", "C.utf8", "en_US.UTF-8"}, "C.utf8"},
        {{"C.UTF-8", "C.utf8"}, "C.UTF-8"},
        {{"en_US.UTF-8", "de_DE.UTF-8"}, "en_US.UTF-8"},
        {{"C", "POSIX", "de_DE.UTF-8"}, "C"},
    };
    for (const CASE& c : cases) {
        auto has = [&](const std::string& name) {
            return std::find(c.host.begin(), c.host.end(), name) != c.host.end();
        };
        EXPECT_EQ(pick_vbm_locale(order, has), c.chosen);
    }
    const std::string& real = vbm_locale();
    EXPECT_TRUE(real == "C" || std::find(order.begin(), order.end(), real) != order.end()) << real;
    // Equal addresses show that repeated calls return the same object, so the reference stays
    // valid.
    EXPECT_EQ(&vbm_locale(), &real);  // decided once
    if (real != "C") {
        // Loading the chosen locale proves that the host really has it.
        locale_t l = newlocale(LC_ALL_MASK, real.c_str(), static_cast<locale_t>(0));
        EXPECT_NE(l, static_cast<locale_t>(0));
        if (l) freelocale(l);
    }
}

// The same rules as with scripted replies, now from real exit statuses: 2 without a code is a
// refusal, 1 or 3 a plain failure, a signal a kill. A printed code wins over both 2 and 0.
TEST_F(SpawnTest, ExitStatusWithoutAPrintedCodeDecidesTheFailure) {
    struct CASE {
        const char* body;
        int expected;
    };
    const CASE cases[] = {
        {"echo 'VBoxManage: error: Unknown option: --sataportcount' >&2\nexit 2\n", VBM_E_SYNTAX},
        {"echo 'Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)' >&2\nexit 2\n",
         static_cast<int>(0x80BB0001u)},
        {"echo 'Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)' >&2\nexit 0\n",
         static_cast<int>(0x80BB0001u)},
        {"echo 'VBoxManage: error: Machine is not currently running' >&2\nexit 1\n", VBM_E_FAILED},
        {"echo 'all fine'\nexit 3\n", VBM_E_FAILED},
        {"echo 'half'\nkill -KILL $$\n", VBM_E_KILLED},
        {"echo 'VM \"x\" has been successfully started.'\nexit 0\n", 0},
    };
    for (const CASE& c : cases) {
        script(c.body);
        VBM_COMMAND cmd;
        cmd.lit("startvm \"x\"");
        std::string out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_vbm_command(cmd, out, "x", VBM_UNTRACED), c.expected) << c.body;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SpawnTest, OutputIsCapturedWhenTheWrapperRunsWithoutStandardOutput) {
    script("echo out\necho err >&2\n");
    // Closing the standard descriptors must not hit the test program itself, so it is done in a
    // child.
    pid_t child = fork();
    if (child == 0) {
        // New descriptors take the lowest free numbers. Code that moves the pipe's end to 1 and 2
        // and then closes the original would close the very descriptor it needs.
        close(1);
        close(2);  // the pipe now gets descriptors 1 and 2
        VBM_COMMAND c;
        c.lit("--version ");
        std::string out;
        run_vbm_command(c, out, "x", VBM_UNTRACED);
        // The child has no stderr left to report on, so its exit status carries the verdict. _exit
        // keeps it from flushing buffers copied from the parent.
        _exit(out == "out\nerr\n" ? 0 : 1);
    }
    // -1 does not count as a normal exit, so a failed fork or wait fails the test too.
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A program that cannot be started has its own result, distinct from one that ran and exited with
// a failure.
TEST_F(SpawnTest, MissingProgramIsFopenFailure) {
    set_vbm_program(dir.path + "/no-such-program");
    VBM_COMMAND c;
    c.lit("--version ");
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_vbm_command(c, out, "version check", VBM_UNTRACED), ERR_FOPEN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vbm_popen popen failed! errno = "),
              std::string::npos);
}

// One hung call costs one bound: the retry rules never run it again, or a
// quit or abort would wait six bounds for the main thread.
TEST_F(SpawnTest, HungCommandIsKilledAtTheTimeoutBoundAndNotRunAgain) {
    // Each start adds a line to runs.txt, which counts the runs. With exec the sleep takes the
    // shell's place, so the kill reaches the sleeping process itself.
    script("echo run >> runs.txt\necho started\nexec sleep 30\n");
    set_vbm_timeout(0.3);
    for (bool retry_all : {false, true}) {
        // The script appends, so the file of the previous round has to go first.
        unlink("runs.txt");
        VBM_COMMAND c;
        c.lit("startvm \"x\"");
        std::string out;
        double t0 = monotonic_seconds();
        EXPECT_EQ(run_vbm_command(c, out, "start VM", VBM_CALL{false, retry_all, false}),
                  ERR_TIMEOUT);
        // The limit lies well between the bound of 0.3 s and the 30 s sleep. Six bounds would take
        // only about 1.8 s and pass too, so it is runs.txt that catches a retry.
        EXPECT_LT(monotonic_seconds() - t0, 10);
        // What was printed before the kill is kept.
        EXPECT_EQ(out, "started\n");
        EXPECT_EQ(read_file("runs.txt"), "run\n") << "retry_all " << retry_all;
    }
}

TEST_F(SpawnTest, ProcessLeftHoldingThePipeDoesNotBlockTheRun) {
    // The background sleep inherits the pipe's writing end, so end of file would come only after
    // 30 s. The run has to end when the started process exits; the script prints the sleeper's
    // process id for the cleanup.
    script("sleep 30 &\necho \"left $!\"\n");
    VBM_COMMAND c;
    c.lit("startvm \"x\"");
    std::string out;
    double t0 = monotonic_seconds();
    EXPECT_EQ(run_vbm_command(c, out, "start VM", VBM_UNTRACED), 0);
    EXPECT_LT(monotonic_seconds() - t0, 10);
    // Skips the 5 characters of "left ".
    int left = atoi(out.c_str() + 5);
    // Stops before the kill unless a real process id was read: kill with 0 would signal the test's
    // whole process group.
    ASSERT_GT(left, 0) << out;
    kill(left, SIGKILL);
}

}  // namespace
