// keldrun end to end: the verdict line each way a job ends writes, read back
// from the slot's stderr.txt and held against what the client saw.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "tests/e2e/e2e_slot.h"

namespace {

// An array and not a pointer, so that sizeof gives its length at compile time: 18 with the closing
// null, 17 without. The trailing space is part of the prefix, so parsing starts right at the first
// key.
const char VERDICT[] = "keldrun verdict: ";

// The fields of a verdict line, with quoted values unquoted.
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> out;
    // The caller must pass a line that begins with VERDICT, as the prefix is skipped by length and
    // not compared. A line no longer than the prefix gives an empty map.
    size_t at = sizeof VERDICT - 1;
    while (at < line.size()) {
        size_t eq = line.find('=', at);
        // Whatever follows the last key=value pair without a "=" of its own is dropped.
        if (eq == std::string::npos) break;
        std::string key = line.substr(at, eq - at), value;
        at = eq + 1;
        if (at < line.size() && line[at] == '"') {
            // A backslash makes the next character literal, so a\"b inside quotes reads as a"b and
            // does not end the value. Without a closing quote the value runs to the end of the
            // line.
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) ++at;
                value += line[at];
            }
            // Steps over the closing quote. After an unclosed value this leaves at one past
            // line.size(), which is why the tests that follow compare with < and not with !=.
            ++at;
        } else {
            size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            value = line.substr(at, end - at);
            at = end;
        }
        // A key that comes twice keeps its last value.
        out[key] = value;
        // The separating space must go, or it would become the first character of the next key.
        if (at < line.size() && line[at] == ' ') ++at;
    }
    return out;
}

// The lines of the log, and the index of the last verdict line (-1: none).
struct LOG_LINES {
    std::vector<std::string> lines;
    int verdict = -1;
    // Counted apart from the index, so that callers can insist on exactly one verdict and not just
    // on the last.
    int verdicts = 0;
};

LOG_LINES lines_of(const std::string& log) {
    LOG_LINES l;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // With position 0, rfind matches only at the start of the line; the same words further
        // along a line do not count as a verdict.
        if (line.rfind(VERDICT, 0) == 0) {
            // Taken before the push_back below, so the size is the index this line is about to
            // get.
            l.verdict = static_cast<int>(l.lines.size());
            l.verdicts++;
        }
        l.lines.push_back(line);
    }
    return l;
}

// Reads the first exit status in the client's summary. The 14 is the length of "exit_status": with
// its two quotes and the colon; atoi then stops at the first character that is no digit, so
// "exit_status":108} gives 108. A summary without the field gives -1.
int exit_status_in(const std::string& summary) {
    size_t at = summary.find("\"exit_status\":");
    return at == std::string::npos ? -1 : atoi(summary.c_str() + at + 14);
}

// The tables below fill this by position, so the order of the fields matters. Exactly one of job
// and job_file is expected: job_file is read only when job is null.
struct END_CASE {
    const char* name;
    const char* scenario;
    const char* job;         // the settings inside <vbox_job>; null: the file below
    const char* job_file;    // a whole vbox_job.xml, when job is null
    const char* checkpoint;  // vbox_checkpoint.txt, or null
    std::vector<std::string> client;
    // Expected fields; a field not named is not checked.
    std::map<std::string, std::string> expect;
    bool no_step = true;  // the line must have no step= field, unless named above
};

// Runs one case; returns what went wrong, empty when nothing did.
std::string run_end_case(const END_CASE& c) {
    E2E_SLOT e;
    e.set_scenario(c.scenario);
    // Tests for null, not for empty: a case with "" still gets the basic job, with no settings
    // added.
    if (c.job) {
        e.job(basic_job(c.job));
    } else {
        e.write("vbox_job.xml", c.job_file);
    }
    // Has to be in the slot before the client starts, as it plays the progress of an earlier run:
    // "3700.0 100.0 0 0" makes the job begin with 3700 s elapsed and 100 s of CPU time.
    if (c.checkpoint) e.write("vbox_checkpoint.txt", c.checkpoint);
    std::vector<std::string> args = {"--field", "result_name=abc"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    int rc = e.run(args, {}, 90);
    std::string log = e.log();
    // Problems are collected as text, because this runs on a thread of its own; run_end_cases
    // turns the text into a test failure after joining. A wrong exit code does not stop the checks
    // below.
    std::ostringstream err;
    if (rc != 0) err << "client ended with " << rc << "; ";
    LOG_LINES l = lines_of(log);
    // Returning here also protects the indexing below, as l.verdict is -1 when there is no verdict
    // line.
    if (l.verdicts != 1) {
        err << l.verdicts << " verdict lines\n" << log;
        return err.str();
    }
    // Nothing of keldrun's own may follow the verdict.
    for (size_t i = l.verdict + 1; i < l.lines.size(); i++) {
        err << "a line after the verdict: " << l.lines[i] << "\n";
    }
    std::map<std::string, std::string> f = fields_of(l.lines[l.verdict]);
    for (const auto& kv : c.expect) {
        // operator[] yields an empty string for a field the line lacks, so a missing field is
        // reported like a wrong one.
        if (f[kv.first] != kv.second) {
            err << kv.first << "=" << f[kv.first] << ", expected " << kv.second << "\n";
        }
    }
    // Uses count, as operator[] would insert the key and make it look present. The loop above can
    // have inserted "step" only when the case expects it, and then this check is skipped.
    if (c.no_step && c.expect.count("step") == 0 && f.count("step")) {
        err << "unexpected step=" << f["step"] << "\n";
    }
    // The line states the status the client really saw.
    int seen = exit_status_in(e.summary());
    // Checked for each case, also for one that names no status, such as the broken job file.
    if (f["status"] != std::to_string(seen)) {
        err << "status=" << f["status"] << " but the client saw " << seen << "\n";
    }
    // These must be whole numbers in every verdict: an absent field fails as empty, and 3700.0
    // would fail for its point.
    for (const char* key : {"elapsed", "cpu", "checkpoints", "code"}) {
        const std::string& v = f[key];
        if (v.empty() || v.find_first_not_of("-0123456789") != std::string::npos) {
            err << key << " is not a number: '" << v << "'\n";
        }
    }
    // Adds the verdict line and the log only when something went wrong, since an empty result
    // means the case passed.
    if (!err.str().empty()) err << l.lines[l.verdict] << "\n" << log;
    return err.str();
}

// The cases run side by side: each has a slot and a VirtualBox home of its own.
void run_end_cases(const std::vector<END_CASE>& cases) {
    std::vector<std::future<std::string>> runs;
    for (const END_CASE& c : cases) {
        // The async policy is needed: the default one may put a case off until get(), and the
        // cases would then run one after another. Capturing c by reference is sound because it
        // refers to an element of the caller's vector, and each future is finished before this
        // function returns.
        runs.push_back(std::async(std::launch::async, [&c] { return run_end_case(c); }));
    }
    for (size_t i = 0; i < cases.size(); i++) {
        std::string problem = runs[i].get();
        // EXPECT and not ASSERT, so one failing case does not hide the results of those after it.
        EXPECT_EQ(problem, "") << cases[i].name;
    }
}

// The release expected when a scenario has no "version" line; a case that sets one names its own
// string.
const char VBOX[] = "7.2.22r175245";

// Several of these ends share status 194, so the cause and the VM state are what tell them apart:
// a crash leaves "aborted", a guru meditation "gurumeditation", a fatal error "paused". Where the
// guest reports its failure, the number that starts the file's text becomes the status, as 7 in "7
// input corrupt"; the file the scenario writes must bear the name set in guest_failure_file.
TEST(Verdict, EveryEndOfARunningJobNamesItsCause) {
    run_end_cases({
        {"guest powers off, no duration",
         "guest runtime 2\n",
         "",
         nullptr,
         nullptr,
         {},
         {{"outcome", "success"},
          {"cause", "completed"},
          {"status", "0"},
          {"code", "0"},
          {"vm", "poweroff"},
          {"virtualbox", VBOX},
          {"checkpoints", "0"}}},
        {"guest powers off before its duration",
         "guest runtime 2\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "premature-shutdown"},
          {"status", "194"},
          {"vm", "poweroff"}}},
        {"VM process dies",
         "at 2 crash aborted\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"}, {"cause", "vm-crashed"}, {"status", "194"}, {"vm", "aborted"}}},
        {"guru meditation",
         "at 2 crash gurumeditation\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "guru-meditation"},
          {"status", "194"},
          {"vm", "gurumeditation"}}},
        {"fatal error",
         "at 2 crash fatal-error\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"}, {"cause", "fatal-error"}, {"status", "194"}, {"vm", "paused"}}},
        {"duration reached",
         "",
         "<job_duration>3</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "success"}, {"cause", "completed"}, {"status", "0"}, {"vm", "running"}}},
        {"guest reports its failure and powers off",
         "at 1 create failed 7 input corrupt\nat 2 poweroff\n",
         "<enable_shared_directory/><guest_failure_file>failed</guest_failure_file>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "guest-reported-failure"},
          {"status", "7"},
          {"code", "7"},
          {"vm", "poweroff"}}},
        {"guest reports its failure and runs on",
         "at 1 write failed 9 gave up\n",
         "<job_duration>60</job_duration><enable_shared_directory/>"
         "<guest_failure_file>failed</guest_failure_file>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "guest-reported-failure"},
          {"status", "9"},
          {"vm", "running"}}},
        {"client aborts",
         "",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {"--at", "4:abort"},
         {{"outcome", "aborted"},
          {"cause", "client-abort"},
          {"status", "194"},
          {"code", "194"},
          {"vm", "running"}}},
        {"client quits",
         "",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {"--at", "4:quit"},
         {{"outcome", "quit"},
          {"cause", "client-quit"},
          {"status", "0"},
          {"code", "0"},
          {"vm", "running"}}},
    });
}

// For a failure, code holds the full number and status its low byte, which is all a process can
// end with: -163 gives 256 - 163 = 93, and 0x80004005, as a signed int -2147467259, gives 5. A
// rescheduled job ends with status 0 whatever its code, as the locked session shows. The casts to
// int turn the hexadecimal codes into the signed decimal text the line carries.
TEST(Verdict, EveryRefusalAtStartNamesItsCause) {
    run_end_cases({
        // 6.1 and later have no mode without VT-x/AMD-V: -148, low byte 108.
        {"no VT-x/AMD-V",
         "startvm-error VERR_SVM_NO_SVM\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "no-hardware-virtualisation"},
          {"status", "108"},
          {"code", "-148"}}},
        {"VT-x off in the BIOS",
         "version 6.0.24r139119\nstartvm-error VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
         "<job_duration>60</job_duration>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "hardware-virtualisation-disabled"},
          {"virtualbox", "6.0.24r139119"},
          {"status", "108"}}},
        {"job file broken",
         "",
         nullptr,
         "<vbox_job>\n<job_duration>60</job_duration>\n<memory_size_mb>2",
         nullptr,
         {},
         {{"outcome", "failure"}, {"cause", "job-file-invalid"}, {"vm", "none"}}},
        {"input missing",
         "",
         "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "input-missing"},
          {"status", "93"},
          {"code", "-163"},
          {"vm", "none"}}},
        {"duration used up before the start",
         "",
         "<job_duration>60</job_duration>",
         nullptr,
         "3700.0 100.0 0 0\n",
         {},
         {{"outcome", "failure"},
          {"cause", "duration-used-up"},
          {"status", "197"},
          {"elapsed", "3700"},
          {"cpu", "100"},
          {"vm", "none"}}},
        {"VirtualBox not ready",
         "hostinfo empty\n",
         "",
         nullptr,
         nullptr,
         {},
         {{"outcome", "rescheduled"},
          {"cause", "virtualbox-unusable"},
          {"status", "0"},
          {"step", "host info"}}},
        {"VirtualBox too old",
         "version 4.3.0r93012\n",
         "",
         nullptr,
         nullptr,
         {},
         {{"outcome", "rescheduled"},
          {"cause", "virtualbox-incompatible"},
          {"virtualbox", "4.3.0r93012"}}},
        {"session locked at the start",
         "fail startvm 0x80BB0007\n",
         "",
         nullptr,
         nullptr,
         {},
         {{"outcome", "rescheduled"},
          {"cause", "session-locked"},
          {"status", "0"},
          {"code", std::to_string(static_cast<int>(0x80BB0007u))},
          {"step", "start VM"}}},
        {"any other VBoxManage failure",
         "fail createvm 0x80004005\n",
         "",
         nullptr,
         nullptr,
         {},
         {{"outcome", "failure"},
          {"cause", "vboxmanage-failed"},
          {"status", "5"},
          {"code", std::to_string(static_cast<int>(0x80004005u))},
          {"step", "create"}}},
    });
}

// No VBoxManage anywhere on the PATH: the harness's own start puts the
// stand-in first, so this one runs the client with a PATH of its own.
TEST(Verdict, VirtualBoxThatIsNotInstalled) {
    E2E_SLOT e;
    e.job(basic_job(""));
    const char* client = KELDRUN_BINARY_DIR "/standins/client/kavro-client";
    const char* keldrun = KELDRUN_BINARY_DIR "/keldrun";
    CHILD_PROGRAM p{
        {client, "--slot", e.slot, "--timeout", "60", "--field", "result_name=abc", "--", keldrun},
        e.slot,
        {{"PATH", "/usr/bin:/bin"}, {"VBOX_USER_HOME", e.home}},
        "",
        ""};
    // The wait is longer than the client's own --timeout of 60, so the client can give up first
    // and end by itself.
    ASSERT_EQ(E2E_SLOT::wait_for(start_child(p), 90), 0);
    LOG_LINES l = lines_of(e.log());
    // Must stop the test on failure, since l.verdict may be -1 and is used as an index next.
    ASSERT_EQ(l.verdicts, 1) << e.log();
    std::map<std::string, std::string> f = fields_of(l.lines[l.verdict]);
    EXPECT_EQ(f["outcome"], "rescheduled") << l.lines[l.verdict];
    EXPECT_EQ(f["cause"], "virtualbox-missing") << e.log();
    // The word "none" is written out in the line; a field left out would read as empty and fail.
    EXPECT_EQ(f["virtualbox"], "none");
    EXPECT_EQ(f["vm"], "none");
    // This value holds a space, so it arrives whole only when the line quotes it; unquoted,
    // fields_of would cut it to "version".
    EXPECT_EQ(f["step"], "version check");
}

}  // namespace
