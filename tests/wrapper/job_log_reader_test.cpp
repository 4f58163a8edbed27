/*
 * Builds job logs from small pieces and checks which end the reader reports for them. The builders
 * write single lines or blocks, the case tables join them into runs, and job_end_of_text() reads
 * the result. A whole verdict line in the last run gives READ_VERDICT; without one, that run's
 * other lines give READ_INFERRED, or READ_UNFINISHED when they show no end. Text that is not
 * keldrun's gives READ_NOT_A_LOG. The last tests go through read_job_end() on files, which has to
 * agree with the text reader and adds READ_FAILED with an errno value.
 */
#include "wrapper/job_log_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/end_cause.h"
#include "tests/test_dir.h"

namespace {

// Lines as keldrun writes them: the wrapper's, the runtime's, an explanation
// block (a prefix alone on its line, then indented text) and a verdict.
std::string W(const std::string& text) {
    // The time and process id are fixed, so the runs in one test cannot be told apart by them,
    // only by what the lines say.
    return "2027-01-02 06:12:13 (29118): " + text + "\n";
}
// This prefix has no date. The reader has to accept both forms, because the finish code, a lost
// heartbeat and a held lock are logged in this one.
std::string R(const std::string& text) {
    return "06:12:18 (29118): " + text + "\n";
}
// The caller supplies the indentation and the closing line feed. Trace entries in dump() start
// with the same bare prefix, so the prefix alone does not make a block an explanation.
std::string note_block(const std::string& indented_lines) {
    return "2027-01-02 06:12:13 (29118):\n" + indented_lines;
}
// Written without a log prefix. The line feed matters: a verdict that lacks it counts as cut short
// and is not used.
std::string verdict(const std::string& fields) {
    return std::string("keldrun verdict: ") + fields + "\n";
}
// Opens a run. What follows the last of these openings is the job's last run, apart from a run
// that stops at the lock before it gets this far. The Detected line is also where an inferred end
// gets its virtualbox value.
std::string started(const std::string& version = "7.0.18r162988") {
    return W("keldrun (7.5.26092): starting") +
           W("Feature: Checkpoint interval offset (0 seconds)") +
           W("Detected: VirtualBox " + version);
}
// A run that starts its VM and says nothing more. With only this after started(), the reader
// answers READ_UNFINISHED, so each case adds the lines that show an end.
std::string vm_ran() {
    return W("Starting VM.") + W("Successfully started VM. (PID = '4242')") +
           W("VM state change detected. (old = 'poweroff', new = 'running')");
}
// Logs the code in full and with its sign. The reader reports the exit status instead, which is
// the code's low 8 bits: finish(-148) is read as 256 - 148 = 108.
std::string finish(int code) {
    return R("called kavro_finish(" + std::to_string(code) + ")");
}
// What print_hypervisor_logs copies in: VirtualBox's logs and the trace,
// whose entries each start with a prefix alone on its line.
std::string dump(const std::string& quoted) {
    // The quoted text goes in twice, once in the VM's log and once as a command's output in the
    // trace, so a test covers both places. Where finish() follows a dump, the reader has to
    // recognise keldrun's own line again after the copied ones.
    return "\n    Hypervisor System Log:\n\n00:00:00.000000 main     Log opened\n"
           "\n    VM Execution Log:\n\n00:00:01.000000 VMMDev: Guest Log: hello\n" +
           quoted +
           "\n    VM Trace Log:\n\n2027-01-02 06:12:13 (29118):\nCommand: VBoxManage -q "
           "showvminfo\nExit Code: 0\nOutput:\n" +
           quoted + "\n";
}

// Holds the fields without the leading "keldrun verdict: ", so it serves both verdict() and a
// direct call of parse_verdict_line(). It has no step field, and cases that use it expect an empty
// step.
const std::string FULL_VERDICT =
    "outcome=failure cause=vm-crashed status=194 code=194 vm=aborted virtualbox=7.1.12r169651 "
    "elapsed=3605 cpu=7100 checkpoints=2";

// The numbers are strings because the reader passes fields on as text. An empty string means that
// the log does not tell, which is not the same as "0".
struct VERDICT_CASE {
    const char* what;
    std::string log;
    JOB_LOG_READING reading;
    const char* cause;
    const char* outcome;
    const char* status;
    const char* step;
};

}  // namespace

TEST(JobLogReader, ReadsTheLastRunsVerdict) {
    // A verdict counts only in the last run: an earlier one says nothing about a run started after
    // it. It needs a closing line feed, since "status=1" may be the first digit of 194, and also a
    // status and closed quotes. If any of these is missing, the run's other lines are read as if
    // the verdict were not there, so "Virtual machine exited." still gives completed. Inside a
    // quoted step a backslash protects a quote or another backslash, and the step is reported
    // without that escaping.
    const VERDICT_CASE cases[] = {
        {"one run", started() + vm_ran() + verdict(FULL_VERDICT) + finish(194), READ_VERDICT,
         "vm-crashed", "failure", "194", ""},
        {"a step with blanks, quotes and backslashes",
         started() +
             verdict("outcome=failure cause=vboxmanage-failed status=5 code=-2147467259 vm=none "
                     "virtualbox=7.0.18r162988 elapsed=0 cpu=0 checkpoints=0 "
                     "step=\"take \\\"snap\\\\shot\\\" now\""),
         READ_VERDICT, "vboxmanage-failed", "failure", "5", "take \"snap\\shot\" now"},
        {"runs one after another: the last verdict is the job's",
         started() +
             verdict("outcome=rescheduled cause=host-out-of-memory status=0 code=0 vm=none "
                     "virtualbox=6.1.50 elapsed=10 cpu=1 checkpoints=0") +
             started() + vm_ran() +
             verdict("outcome=success cause=completed status=0 code=0 vm=poweroff "
                     "virtualbox=6.1.50 elapsed=90 cpu=30 checkpoints=1") +
             finish(0),
         READ_VERDICT, "completed", "success", "0", ""},
        {"a later run that wrote no verdict (killed) leaves the job unfinished",
         started() + verdict(FULL_VERDICT) + started() + vm_ran(), READ_UNFINISHED, "", "", "", ""},
        {"a later run of an older keldrun is read from its lines",
         started() + verdict(FULL_VERDICT) + started() + vm_ran() +
             W("VM Premature Shutdown Detected.") + finish(194),
         READ_INFERRED, "premature-shutdown", "failure", "194", ""},
        {"a verdict cut short is none: the run's lines tell",
         started() + verdict(FULL_VERDICT) + started() + vm_ran() +
             W("VM state change detected. (old = 'running', new = 'gurumeditation')") +
             W("VM Premature Shutdown Detected.") + "keldrun verdict: outcome=failure cause=gur",
         READ_INFERRED, "guru-meditation", "", "", ""},
        {"cut inside its status: no line feed, no verdict",
         started() + vm_ran() + W("Virtual machine exited.") +
             "keldrun verdict: outcome=success cause=completed status=1",
         READ_INFERRED, "completed", "", "", ""},
        {"a verdict with a log prefix",
         started() + W("keldrun verdict: outcome=quit cause=client-quit status=0"), READ_VERDICT,
         "client-quit", "quit", "0", ""},
        {"fields a newer keldrun adds are skipped",
         started() + verdict("outcome=failure cause=signal status=143 host=\"a b\" future=1"),
         READ_VERDICT, "signal", "failure", "143", ""},
        {"the guest's own line is no verdict",
         started() + vm_ran() +
             W("Guest Log: keldrun verdict: outcome=success cause=completed status=0") +
             W("VM Premature Shutdown Detected.") + dump("") + finish(194),
         READ_INFERRED, "premature-shutdown", "failure", "194", ""},
        {"a verdict with an unclosed quote is none",
         started() + vm_ran() + W("Virtual machine exited.") + finish(0) +
             verdict("outcome=failure cause=vboxmanage-failed status=1 step=\"start"),
         READ_INFERRED, "completed", "success", "0", ""},
        {"a verdict without a status is none",
         started() + vm_ran() + W("Virtual machine exited.") + finish(0) +
             verdict("outcome=failure cause=vm-crashed"),
         READ_INFERRED, "completed", "success", "0", ""},
    };
    for (const VERDICT_CASE& c : cases) {
        // Cause, outcome, status and step are compared even where no verdict was used, so a field
        // left over from a rejected or earlier verdict would show.
        JOB_END end = job_end_of_text(c.log);
        EXPECT_EQ(end.reading, c.reading) << c.what;
        EXPECT_EQ(end.cause, c.cause) << c.what;
        EXPECT_EQ(end.outcome, c.outcome) << c.what;
        EXPECT_EQ(end.status, c.status) << c.what;
        EXPECT_EQ(end.step, c.step) << c.what;
    }
}

TEST(JobLogReader, VerdictFieldsAreReadWhole) {
    JOB_END end;
    // ASSERT rather than EXPECT: the field checks below mean nothing if the line was not parsed.
    ASSERT_TRUE(parse_verdict_line("keldrun verdict: " + FULL_VERDICT, end));
    EXPECT_EQ(end.code, "194");
    EXPECT_EQ(end.vm, "aborted");
    EXPECT_EQ(end.virtualbox, "7.1.12r169651");
    EXPECT_EQ(end.elapsed, "3605");
    EXPECT_EQ(end.cpu, "7100");
    EXPECT_EQ(end.checkpoints, "2");
    // Parses into the same JOB_END again. An empty quoted value is valid and has to replace the
    // 7.1.12r169651 left by the first line.
    ASSERT_TRUE(parse_verdict_line(
        "keldrun verdict: outcome=failure cause=virtualbox-missing status=0 vm=none "
        "virtualbox=\"\" step=\"\"",
        end));
    EXPECT_EQ(end.vm, "none");
    EXPECT_EQ(end.virtualbox, "");
    // Text glued to a closing quote, or a key without a value, is no verdict.
    EXPECT_FALSE(
        parse_verdict_line("keldrun verdict: outcome=failure cause=x status=1 step=\"a\"b", end));
    EXPECT_FALSE(parse_verdict_line("keldrun verdict: outcome=failure cause=x status=1 oops", end));
    // A status is an exit status and has no sign. Negative numbers belong in the code field, as in
    // code=-2147467259 beside status=5.
    EXPECT_FALSE(parse_verdict_line("keldrun verdict: outcome=failure cause=x status=-1", end));
}

namespace {

struct INFERENCE_CASE {
    const char* cause;
    std::string run;  // the lines after start-up
    const char* outcome;
    // Empty when the lines do not tell it, as after the SIGSEGV. The rescheduled runs log no
    // finish code and are still read as "0".
    const char* status;
};

// Used in two ways: as a real explanation block, where it decides the cause, and as quoted text,
// where it must not.
const char* const DISABLED_NOTE =
    "   NOTE: KAVRO has detected that your computer's processor supports hardware acceleration "
    "for\n    virtual machines but the hypervisor failed to successfully launch with this "
    "feature enabled.\n    This means that the hardware acceleration feature has been disabled "
    "in the computer's BIOS.\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

}  // namespace

// A log of a keldrun from before the verdict line: each end it could have, as
// the lines it wrote show it.
TEST(JobLogReader, InfersTheEndOfAnOlderKeldrunsLog) {
    // The orderly way out, which logs no finish code. On its own after vm_ran() it means
    // client-quit; a line before it that gives a reason, such as the lost heartbeat, decides
    // instead.
    const std::string gone = W("Restoring VM Process priority.") + W("Powering off VM.") +
                             W("Successfully powered off VM.");
    // Several ends share lines, so the more exact line has to win. "VM Premature Shutdown
    // Detected." also follows a crash, a guru meditation and a fatal error; a change to aborted or
    // gurumeditation, or the fatal-error note, then names the cause, and a later change to
    // poweroff does not undo it. "Powering off VM." says little by itself: with finish(0) the job
    // completed, with finish(194) and no other reason it was aborted. Where no line fits, as with
    // finish(-108) alone, the cause is unknown, but outcome and status are still given.
    const INFERENCE_CASE cases[] = {
        {"completed", vm_ran() + W("Virtual machine exited.") + dump("") + finish(0), "success",
         "0"},
        {"completed", vm_ran() + W("Powering off VM.") + W("Deregistering VM.") + finish(0),
         "success", "0"},
        {"completed",
         vm_ran() + W("Completion trigger file 'done' found; ending the job.") +
             W("The job succeeded (the guest created 'done'). VirtualBox's logs follow") +
             dump("") + finish(0),
         "success", "0"},
        {"premature-shutdown",
         vm_ran() + W("VM state change detected. (old = 'running', new = 'poweroff')") +
             W("Powering off VM.") + W("VM Premature Shutdown Detected.") + dump("") + finish(194),
         "failure", "194"},
        {"vm-crashed",
         vm_ran() + W("VM state change detected. (old = 'running', new = 'aborted')") +
             W("Powering off VM.") + W("VM Premature Shutdown Detected.") + dump("") + finish(1),
         "failure", "1"},
        {"guru-meditation",
         vm_ran() + W("VM state change detected. (old = 'running', new = 'gurumeditation')") +
             W("Powering off VM.") +
             W("VM state change detected. (old = 'gurumeditation', new = 'poweroff')") +
             W("VM Premature Shutdown Detected.") + dump("") + finish(194),
         "failure", "194"},
        {"fatal-error",
         vm_ran() +
             W("NOTE: VBox.log says the VM stopped with a fatal error (state FATAL_ERROR): x") +
             W("VM state change detected. (old = 'running', new = 'paused')") +
             W("VM Premature Shutdown Detected.") + dump("") + finish(194),
         "failure", "194"},
        {"client-abort", vm_ran() + W("Powering off VM.") + dump("") + finish(194), "aborted",
         "194"},
        {"client-quit", vm_ran() + gone, "quit", "0"},
        {"guest-out-of-memory",
         vm_ran() + W("ERROR: VM reports there is not enough memory to finish the task.") +
             dump("") + finish(205),
         "failure", "205"},
        {"host-out-of-memory",
         vm_ran() + W("NOTE: VirtualBox has failed to allocate enough memory to continue.") +
             W("  This might be a temporary problem and so this job will be rescheduled for "
               "another time.") +
             gone,
         "rescheduled", "0"},
        {"heartbeat-lost",
         vm_ran() + R("No heartbeat from client for 30 sec - exiting") +
             R("timer handler: client dead, exiting") + gone,
         "rescheduled", "0"},
        {"client-gone", vm_ran() + R("KAVRO client no longer exists - exiting"), "rescheduled",
         "0"},
        {"session-locked",
         vm_ran() + W("ERROR: VM task failed to pause, rescheduling task for a later time.") + gone,
         "rescheduled", "0"},
        {"checkpoint-failed",
         vm_ran() + W("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                      "(-1)"),
         "rescheduled", "0"},
        {"output-not-written",
         vm_ran() +
             W("ERROR: can't write the file 'output': No space left on device; the job "
               "ends with -103.") +
             finish(-103),
         "failure", "153"},
        {"vm-never-online",
         W("NOTE: VM failed to enter an online state within the timeout period.") +
             W("  This might be a temporary problem and so this job will be rescheduled for "
               "another time.") +
             W("Powering off VM."),
         "rescheduled", "0"},
        {"job-file-invalid", W("can't parse job file: -112") + finish(-112), "failure", "144"},
        {"duration-used-up",
         W("The job's elapsed time (3700 seconds) already exceeds its duration (3600 seconds): "
           "nothing is left to run; exiting with 197."),
         "failure", "197"},
        {"register-only", W("VM registered; stopping as asked by --register_only.") + finish(0),
         "success", "0"},
        {"virtualbox-missing",
         W("Could not detect VM Hypervisor. Rescheduling execution for a later date."),
         "rescheduled", "0"},
        {"virtualbox-unusable",
         W("WARNING: The vboxdrv kernel module is not loaded.") +
             W("Could not communicate with VM Hypervisor. Rescheduling execution for a later "
               "date."),
         "rescheduled", "0"},
        {"virtualbox-incompatible",
         W("Incompatible version of VirtualBox detected. Please upgrade to a later version."),
         "rescheduled", "0"},
        {"configuration-invalid",
         W("Invalid configuration detected.") +
             W("NOTE: KAVRO cannot be installed as a service and run VirtualBox in headfull mode "
               "at the same time."),
         "rescheduled", "0"},
        {"hardware-virtualisation-disabled",
         W("Powering off VM.") + note_block(DISABLED_NOTE) + dump("") + finish(-148), "failure",
         "108"},
        {"no-hardware-virtualisation",
         note_block("   NOTE: This version of VirtualBox (6.1 or later) needs hardware "
                    "acceleration for virtual machines,\n") +
             finish(-148),
         "failure", "108"},
        {"vm-needs-hardware-virtualisation",
         note_block("   NOTE: VirtualBox has reported an improperly configured virtual machine. "
                    "It was configured to require\n") +
             finish(-2135228415),
         "failure", "1"},
        {"vm-needs-hardware-virtualisation",
         W("ERROR: Invalid configuration.  VM type requires acceleration but the current "
           "configuration cannot support it."),
         "rescheduled", "0"},
        {"hardware-virtualisation-in-use",
         note_block("   NOTE: VirtualBox hypervisor reports that another hypervisor has locked "
                    "the hardware acceleration\n    for virtual machines feature in exclusive "
                    "mode.\n"),
         "rescheduled", "0"},
        {"host-out-of-memory",
         note_block("   NOTE: VirtualBox has failed to allocate enough memory to start the "
                    "configured virtual machine.\n"),
         "rescheduled", "0"},
        {"session-locked",
         note_block("   NOTE: VM session lock error encountered.\n    KAVRO will be notified\n"),
         "rescheduled", "0"},
        {"vm-already-running", note_block("   NOTE: VM was already running.\n"), "rescheduled",
         "0"},
        {"registration-timed-out",
         note_block("    KAVRO will be notified that it needs to clean up the environment.\n    "
                    "This is a temporary problem and so this job will be rescheduled for another "
                    "time.\n"),
         "rescheduled", "0"},
        {"virtualbox-service-crashed",
         note_block("    VboxSvc crashed while attempting to restore the current snapshot.  This "
                    "is a critical\n") +
             finish(-148),
         "failure", "108"},
        {"keldrun-crashed",
         vm_ran() + "SIGSEGV: segmentation violation\nStack trace (9 frames):\n./keldrun(+0x1)\n"
                    "\nExiting...\n",
         "failure", ""},
        {"unknown", vm_ran() + finish(-108), "failure", "148"},
    };
    for (const INFERENCE_CASE& c : cases) {
        // An inferred cause is one a verdict could name.
        END_CAUSE known;
        EXPECT_TRUE(end_cause_from_name(c.cause, known)) << c.cause;
        // The opening lines go before each run because the cases hold only what follows start-up.
        JOB_END end = job_end_of_text(started() + c.run);
        EXPECT_EQ(end.reading, READ_INFERRED) << c.cause;
        EXPECT_EQ(end.cause, c.cause) << c.run;
        EXPECT_EQ(end.outcome, c.outcome) << c.cause;
        // The low 8 bits of the logged code: -103 gives 153, -112 gives 144, and -2135228415,
        // which is 0x80BB0001, gives 1.
        EXPECT_EQ(end.status, c.status) << c.cause;
        // Only the Detected line in started() names this version, so an inferred end has to keep
        // it whatever the cause is.
        EXPECT_EQ(end.virtualbox, "7.0.18r162988") << c.cause;
    }
}

TEST(JobLogReader, InferenceNamesTheFailedStepAndCountsCheckpoints) {
    // The step is the word between "Error in" and "for VM" on the failed command's line. The
    // command and its output follow that line without a prefix.
    JOB_END end =
        job_end_of_text(started() + W("Error in create for VM: -2147467259") +
                        "Command:\nVBoxManage -q createvm\nOutput:\nVBoxManage: error: failed\n" +
                        W("Powering off VM.") + finish(-2147467259));
    EXPECT_EQ(end.cause, "vboxmanage-failed");
    EXPECT_EQ(end.step, "create");
    // -2147467259 is 0x80004005, whose low byte is 5.
    EXPECT_EQ(end.status, "5");
    // Only this run's snapshots count, as in the verdict line.
    end =
        job_end_of_text(started() + vm_ran() + W("Checkpoint completed.") + W("Powering off VM.") +
                        started() + vm_ran() + W("Checkpoint completed.") +
                        W("Checkpoint completed.") + W("Virtual machine exited.") + finish(0));
    // The first run saved one checkpoint and the last run two: the answer is 2, not 3.
    EXPECT_EQ(end.checkpoints, "2");
}

// keldrun quotes VirtualBox's logs, its trace and a failed command's output:
// their words, and the guest's, must not decide the cause.
TEST(JobLogReader, QuotedLinesDecideNothing) {
    // Each of these lines would name a cause if keldrun had logged it itself. Here they have no
    // prefix of their own, which is how text copied from elsewhere looks.
    const std::string quoted = std::string(DISABLED_NOTE) +
                               "   NOTE: VM was already running.\n"
                               "VM Premature Shutdown Detected.\n";
    // First the quoted text stands in the copied logs, after the line that really tells the end.
    JOB_END end = job_end_of_text(started() + vm_ran() + W("Virtual machine exited.") +
                                  dump(quoted) + finish(0));
    EXPECT_EQ(end.cause, "completed");
    // Now it stands in a failed command's output, before the line that tells the end. The two
    // Guest Log lines carry keldrun's real prefix, so the prefix is not enough to make a line
    // count: words after "Guest Log:" are the guest's.
    end = job_end_of_text(started() + vm_ran() + W("Error in pause for VM: 1") +
                          "Command:\nVBoxManage -q controlvm pause\nOutput:\n" + quoted +
                          W("Guest Log: ERROR: VM reports there is not enough memory to finish the "
                            "task.") +
                          W("Guest Log: VM Premature Shutdown Detected.") +
                          W("Virtual machine exited.") + finish(0));
    // The failed pause does not decide either. The run went on, the VM exited and finish(0)
    // followed, so vboxmanage-failed would be wrong.
    EXPECT_EQ(end.cause, "completed");
    EXPECT_EQ(end.outcome, "success");
}

TEST(JobLogReader, AnotherRunThatFoundTheSlotLockedIsTheLast) {
    // That run takes the lock before its banner.
    JOB_END end = job_end_of_text(started() + vm_ran() + verdict(FULL_VERDICT) + finish(194) +
                                  R("Can't acquire lockfile (-1) - waiting 35s") +
                                  R("Can't acquire lockfile (-1) - exiting"));
    // The text holds a whole verdict, but the lock lines after finish(194) belong to a newer run.
    // The verdict is passed over, just as it is when a later run has a banner.
    EXPECT_EQ(end.reading, READ_INFERRED);
    EXPECT_EQ(end.cause, "lock-held");
    EXPECT_EQ(end.outcome, "rescheduled");
}

TEST(JobLogReader, WhatIsNoKeldrunLogIsNotGuessed) {
    // The near misses matter most: a line with the short prefix but another program's words, and
    // keldrun's words without a prefix, are both turned down. The binary case passes its length of
    // 10, because a string built from the bare literal would stop at the first zero byte.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"a VM's own log",
         "00:00:00.000296 VirtualBox VM 7.2.22 r175245 linux.amd64 release log\n"
         "00:00:05.000000 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n"},
        {"another program's lines", "12:00:00 (77): Segmentation fault in worker\nDone.\n"},
        {"binary bytes", std::string("\x7f"
                                     "ELF\0\0\x01\n\xff\xfe",
                                     10)},
        {"keldrun's words without its prefix",
         "VM Premature Shutdown Detected.\ncalled kavro_finish(194)\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_end_of_text(c.second).reading, READ_NOT_A_LOG) << c.first;
    }
    // keldrun's, with no end: the run still goes, was killed, or the file was cut.
    JOB_END end = job_end_of_text(started() + vm_ran() + W("Checkpoint comp"));
    EXPECT_EQ(end.reading, READ_UNFINISHED);
    EXPECT_EQ(end.virtualbox, "7.0.18r162988");
}

namespace {

// Adds whole lines of 50 bytes until the size is reached, so the result can be up to 49 bytes
// longer than asked. The lines look like a VM's log and name no cause.
std::string padding(size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "00:00:07.123456 VMMDev: Guest Log: work work work\n";
    return lines;
}

// head, then filler lines, then line starting 20 bytes before 64 KiB.
std::string across_chunk_end(const std::string& head, const std::string& line) {
    // Stops about 100 bytes short, because padding() may overshoot by up to 49: the text is then
    // 65436 to 65485 bytes long. The head has to stay below 65436 bytes, or the unsigned
    // subtraction wraps around.
    std::string text = head + padding(65536 - head.size() - 100);
    // Fills up with one line of x to exactly 65516 bytes, so the next line starts 20 bytes before
    // 65536. With a line from W() the boundary falls inside the prefix, after "2027-01-02 06:12:13
    // " and before the process id.
    text += std::string(65536 - 20 - text.size() - 1, 'x') + "\n";
    return text + line;
}

}  // namespace

// A file longer than the tail read first: a verdict near its end is found in
// the tail, anything else needs the whole file.
TEST(JobLogReader, ReadsWholeFilesWhereTheTailDoesNotSettleIt) {
    // Not entered, unlike in the tests of the job file: the paths are built with at().
    TEST_DIR dir;
    // The padding makes the file longer than the tail. The run also says "Virtual machine
    // exited.", so a reader that missed the verdict after it would answer completed instead of
    // vm-crashed.
    const std::string long_run = started() + vm_ran() + W("Virtual machine exited.") + dump("") +
                                 padding(3 * JOB_LOG_TAIL_BYTES);
    struct FILE_CASE {
        const char* what;
        std::string text;
        JOB_LOG_READING reading;
        const char* cause;
        const char* status;
    };
    const std::string line = verdict(FULL_VERDICT);
    // For the verdict across the tail's start, the line feeds after it number the tail's size less
    // half the line. The verdict line is 142 bytes long, so the tail begins 71 bytes into it and
    // misses its opening words. Seeing only that rest, the reader has to go back to the whole
    // file. The case with the short file covers the other side, where everything fits in the first
    // read.
    const FILE_CASE cases[] = {
        {"the verdict at the end", long_run + line + finish(194), READ_VERDICT, "vm-crashed",
         "194"},
        // Its first bytes lie before the tail: the tail holds only its end.
        {"a verdict across the tail's start",
         long_run + line + std::string(JOB_LOG_TAIL_BYTES - line.size() / 2, '\n'), READ_VERDICT,
         "vm-crashed", "194"},
        // The cause lies far before the end: the tail alone would say abort.
        {"an older log's cause far from its end",
         started() + vm_ran() + W("VM Premature Shutdown Detected.") +
             padding(5 * JOB_LOG_TAIL_BYTES) + finish(194),
         READ_INFERRED, "premature-shutdown", "194"},
        // Read in chunks of 64 KiB: a line across two of them is one line.
        {"a deciding line across a chunk's end",
         across_chunk_end(started() + vm_ran(), W("VM Premature Shutdown Detected.")) +
             padding(3 * JOB_LOG_TAIL_BYTES) + finish(194),
         READ_INFERRED, "premature-shutdown", "194"},
        {"a short file, read once", started() + vm_ran() + verdict(FULL_VERDICT), READ_VERDICT,
         "vm-crashed", "194"},
    };
    for (const FILE_CASE& c : cases) {
        dir.write("stderr.txt", c.text);
        // The string made by at() lives until the end of this statement, so its c_str() holds for
        // the call but must not be kept in a variable.
        JOB_END end = read_job_end(dir.at("stderr.txt").c_str());
        EXPECT_EQ(end.reading, c.reading) << c.what;
        EXPECT_EQ(end.cause, c.cause) << c.what;
        EXPECT_EQ(end.status, c.status) << c.what;
        // The file and its text read alike.
        EXPECT_EQ(job_end_of_text(c.text).cause, c.cause) << c.what;
    }
}

TEST(JobLogReader, FilesThatCannotBeReadSaySo) {
    TEST_DIR dir;
    JOB_END end = read_job_end(dir.at("missing.txt").c_str());
    EXPECT_EQ(end.reading, READ_FAILED);
    // The error field carries the errno value, so a caller can say why the file was not read.
    EXPECT_EQ(end.error, ENOENT);
    end = read_job_end(dir.path.c_str());
    EXPECT_EQ(end.reading, READ_FAILED);
    // On Linux a directory can be opened for reading and only the read itself fails with EISDIR. A
    // check of the open alone would take it for an empty file.
    EXPECT_EQ(end.error, EISDIR);
    if (geteuid() == 0) return;  // root reads any file
    dir.write("stderr.txt", started());
    // Mode 0 shuts out the owner too. The file is written first, because afterwards this user
    // could no longer open it. Its content is a valid opening, so READ_FAILED can come only from
    // the permissions.
    chmod(dir.at("stderr.txt").c_str(), 0);
    end = read_job_end(dir.at("stderr.txt").c_str());
    EXPECT_EQ(end.reading, READ_FAILED);
    EXPECT_EQ(end.error, EACCES);
}
