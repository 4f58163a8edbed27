// The quick start end to end: the demo command runs a whole job on the
// stand-ins and reports it, and keldrun answers --help and --version.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/e2e_slot.h"

namespace {

// A fresh directory for one test, removed afterwards.
class TEMP_ROOT {
  public:
    std::string path;
    // An empty TMPDIR counts as unset, so the directory then goes under /tmp. mkdtemp writes the
    // chosen name over the six X's in path itself, which is why it is given the string's own
    // buffer. The constructor has no way to fail a test, so it aborts when no directory can be
    // made.
    TEMP_ROOT() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-demo-test-XXXXXX";
        if (!mkdtemp(&path[0])) abort();
    }
    ~TEMP_ROOT() {
        // The single quotes keep a path with spaces one word for the shell. A removal that fails
        // leaves the directory behind without failing the test.
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) return;
    }
};

// Runs argv in dir with stdout and stderr into out_file (not a terminal);
// returns its exit status, -1 when it outlived timeout seconds.
int run_to_file(const std::vector<std::string>& args, const std::string& dir,
                const std::string& out_file, double timeout) {
    CHILD_PROGRAM p{args, dir, {{"TMPDIR", dir}}, out_file, ""};
    return E2E_SLOT::wait_for(start_child(p), timeout);
}

// Builds the command line of a demo that uses the binaries already built. The caller's options
// come last because they may hold a "--", after which everything belongs to keldrun: with {"--",
// "--trickle", "7"} placed first, "--timeout 120" would be handed to keldrun too.
std::vector<std::string> demo_command(const std::vector<std::string>& more) {
    // The client's own timeout bounds a run that hangs: the script waits for it.
    std::vector<std::string> args = {"/bin/bash",
                                     KELDRUN_SOURCE_DIR "/scripts/demo",
                                     "--no-build",
                                     "--build-dir",
                                     KELDRUN_BINARY_DIR,
                                     "--timeout",
                                     "120"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The one directory the demo made under root.
std::string demo_dir(const std::string& root) {
    // The pattern stands outside the quotes so that the shell expands it. With no match ls
    // complains on the discarded stderr and prints nothing, so the result is "", which callers use
    // as "no demo directory was made".
    std::string cmd = "ls -d '" + root + "'/keldrun-demo.* 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[4096];
        // Reads just the first line; a second match would be ignored.
        if (fgets(line, sizeof line, p)) out = line;
        pclose(p);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Where each of the texts first appears in out (npos when missing).
std::vector<size_t> positions(const std::string& out, const std::vector<std::string>& texts) {
    // Each search starts at the beginning of out, so the result says nothing about order by
    // itself. Callers check each position against npos and then compare neighbours.
    std::vector<size_t> at;
    for (const std::string& t : texts) at.push_back(out.find(t));
    return at;
}

// A small well-formedness check: one root, every element closed in order,
// only the five predefined entities. Returns "" or what is wrong.
std::string svg_problem(const std::string& svg) {
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    if (svg.rfind("<?xml", 0) != 0) return "no XML declaration";
    if (svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos) {
        return "no svg root in the SVG namespace";
    }
    // The names of the elements still open, innermost last; a closing tag has to match the last
    // one.
    std::vector<std::string> open;
    // Starts behind the XML declaration, which would otherwise be read as an element that is never
    // closed.
    for (size_t at = svg.find("?>") + 2; at < svg.size(); at++) {
        // Only text between tags gets here, because at jumps over each whole tag below.
        if (svg[at] == '&') {
            static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
            bool known = false;
            // compare clamps the length at the end of the string, so an entity cut off there
            // simply doesn't match.
            for (const char* e : entities) known = known || svg.compare(at, strlen(e), e) == 0;
            if (!known) return "a bare & at " + std::to_string(at);
        }
        if (svg[at] != '<') continue;
        size_t end = svg.find('>', at);
        if (end == std::string::npos) return "a tag that never ends";
        std::string tag = svg.substr(at + 1, end - at - 1);
        // Leaves at on the '>', and the loop's own increment then steps past it.
        at = end;
        // A self-closing element such as <line x1="3"/> opens and closes at once, so it is not put
        // on the stack.
        if (tag.back() == '/') continue;
        // Without attributes find_first_of gives npos and substr keeps the whole tag. For "g
        // class=..." the name is "g", for a closing tag "/g".
        std::string name = tag.substr(0, tag.find_first_of(" \n"));
        if (name[0] != '/') {
            if (open.empty() && name != "svg") return "content outside the root: " + name;
            open.push_back(name);
        } else if (open.empty() || open.back() != name.substr(1)) {
            // With "text" open innermost, a "</g>" gives "</g> closes text".
            return "</" + name.substr(1) + "> closes " + (open.empty() ? "nothing" : open.back());
        } else {
            open.pop_back();
            // An empty stack here means the root was just closed, so another '<' further on is
            // refused.
            if (open.empty() && svg.find('<', at) != std::string::npos) return "text after </svg>";
        }
    }
    return open.empty() ? "" : "<" + open.back() + "> is never closed";
}

// The "x,y" pairs of the polyline of the given class.
std::vector<std::pair<double, double>> polyline_points(const std::string& svg,
                                                       const std::string& cls) {
    std::vector<std::pair<double, double>> out;
    // The class has to be the element's first attribute. The closing quote in the search text
    // keeps "cpu" from matching a longer class name that begins the same way.
    size_t at = svg.find("<polyline class=\"" + cls + "\"");
    if (at == std::string::npos) return out;
    // 8 is the length of points=" so at lands on the first coordinate; the list ends at the next
    // quote.
    at = svg.find("points=\"", at) + 8;
    std::istringstream in(svg.substr(at, svg.find('"', at) - at));
    // The stream splits the list at white space. atof stops at the comma, and the second call
    // starts just behind it: "12.5,40" becomes (12.5, 40).
    for (std::string pair; in >> pair;) {
        out.emplace_back(atof(pair.c_str()), atof(pair.c_str() + pair.find(',') + 1));
    }
    return out;
}

// Looks at the command line rather than at whether the pid exists, since the number may since
// belong to another process. For a process that is gone the file can't be read, read_path gives
// "", and the answer is false.
bool vm_process_alive(int pid) {
    std::string cmdline = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find("kavro-vbox-vm") != std::string::npos;
}

TEST(Demo, RunsAWholeJobShowingEachEventAndLeavesNothingRunning) {
    TEMP_ROOT root;
    std::string out_file = root.path + "/demo-output.txt";
    // The 150 s here exceed the 120 s demo_command gives the client, so a hanging run is ended by
    // the client first and its output says so.
    ASSERT_EQ(run_to_file(demo_command({}), root.path, out_file, 150), 0)
        << E2E_SLOT::read_path(out_file);
    std::string out = E2E_SLOT::read_path(out_file);

    // The events in the order a job lives them.
    const std::vector<std::string> events = {"] VM created: kavro_",
                                             "] VM started, PID ",
                                             "] client asks: suspend",
                                             "] VM suspended",
                                             "] client asks: resume",
                                             "] VM resumed",
                                             "] snapshot taken",
                                             "] VM powered off",
                                             "] VM removed from VirtualBox",
                                             "] finished with exit status 0",
                                             "keldrun: exit status 0 - the job finished"};
    std::vector<size_t> at = positions(out, events);
    for (size_t i = 0; i < events.size(); i++) {
        // A missing text has to stop the test here: npos is the largest size_t, so the comparison
        // below would take it for a text that came late enough. at[1] is also used further down to
        // read the PID.
        ASSERT_NE(at[i], std::string::npos) << "missing \"" << events[i] << "\" in\n" << out;
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << events[i] << " came too early in\n" << out;
        }
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << "a progress line reached a non-terminal";
    // \033 is the escape character that starts terminal control sequences such as colours; none
    // belong in a file.
    EXPECT_EQ(out.find('\033'), std::string::npos);

    std::string dir = demo_dir(root.path);
    ASSERT_FALSE(dir.empty()) << out;
    std::string slot = dir + "/slot";
    EXPECT_NE(out.find("the log: " + slot + "/stderr.txt"), std::string::npos) << out;
    // The four spaces before the name and the one after it match an entry of the file list, not
    // the log's path printed elsewhere, where a slash precedes the name.
    for (const char* file : {"kavro_finish_called", "vbox_checkpoint.txt", "stderr.txt"}) {
        EXPECT_NE(out.find(std::string("    ") + file + " "), std::string::npos)
            << file << " not listed in\n"
            << out;
    }
    EXPECT_EQ(E2E_SLOT::read_path(slot + "/output"), "Work Unit completed!\n");
    EXPECT_NE(out.find("trickle-up message handed to the client: status_report <progress>half "
                       "way</progress>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("keldrun: exit status 0 - the job finished: its duration was reached"),
              std::string::npos)
        << out;

    // The picture: a valid SVG, one point per status report the client took,
    // both requests and the snapshots marked.
    EXPECT_NE(out.find("the timeline: " + dir + "/timeline.svg\n"), std::string::npos) << out;
    std::string svg = E2E_SLOT::read_path(dir + "/timeline.svg");
    EXPECT_EQ(svg_problem(svg), "") << svg;
    // Counts the app_status messages in the client's transcript that hold both a time and a
    // fraction. The chart is checked against this number, so it may neither drop nor invent a
    // point.
    int reports = static_cast<int>(
        status_reports(E2E_SLOT::read_path(slot + "/client_transcript.jsonl")).size());
    // Keeps the comparisons below from passing on a run that reported next to nothing.
    EXPECT_GT(reports, 30);
    for (const char* cls : {"cpu", "fraction"}) {
        auto points = polyline_points(svg, cls);
        EXPECT_EQ(static_cast<int>(points.size()), reports) << cls;
        // Starts at 1 because each point is compared with the one before; two reports at the same
        // time are allowed.
        for (size_t i = 1; i < points.size(); i++) {
            EXPECT_GE(points[i].first, points[i - 1].first) << cls << ": time went back";
        }
    }
    auto fraction = polyline_points(svg, "fraction");
    // front() and back() may not be called on an empty vector.
    ASSERT_FALSE(fraction.empty());
    // Fraction done climbs to the top of the chart by the job's end.
    EXPECT_GT(fraction.front().second, fraction.back().second);
    // The two requests are the suspend and the resume seen in the events above.
    EXPECT_EQ(E2E_SLOT::count(svg, "class=\"request\""), 2) << svg;
    EXPECT_GE(E2E_SLOT::count(svg, "class=\"snapshot\""), 2) << svg;
    EXPECT_NE(svg.find("<title>paused from "), std::string::npos);

    // Nothing of the run is left: no VM process, no segment, no registry.
    int vm_pid = atoi(out.c_str() + at[1] + strlen("] VM started, PID "));
    // atoi gives 0 when no digits follow the text, and with pid 0 the check below would pass
    // without having looked at any process.
    ASSERT_GT(vm_pid, 0);
    EXPECT_FALSE(vm_process_alive(vm_pid));
    std::string init = E2E_SLOT::read_path(slot + "/init_data.xml");
    size_t key_at = init.find("<shm_key>");
    ASSERT_NE(key_at, std::string::npos) << init;
    key_t key = static_cast<key_t>(atol(init.c_str() + key_at + strlen("<shm_key>")));
    // With size 0 and no IPC_CREAT shmget merely looks the key up. ENOENT then means that no
    // segment has this key, while a segment that exists but may not be opened would give another
    // error.
    EXPECT_EQ(shmget(key, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT) << "the client's segment is still there";
    struct stat st;
    EXPECT_NE(stat((dir + "/vbox-home").c_str(), &st), 0) << "the stand-in's registry was kept";
}

TEST(Demo, RunsTheUsersJobAndScenarioAndEndsWithKeldrunsStatus) {
    TEMP_ROOT root;
    std::string job = root.path + "/my_job.xml";
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n"
                          "<memory_size_mb>256</memory_size_mb>\n<job_duration>60</job_duration>\n"
                          "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
                          "</vbox_job>\n";
    std::string scenario = root.path + "/my_scenario";
    std::ofstream(scenario) << "# the guest gives up after 3 s\nguest runtime 3\n";
    std::string input = root.path + "/input.dat";
    std::ofstream(input) << "the job's input\n";
    std::string out_file = root.path + "/demo-output.txt";

    // "--scenario=FILE" is "--scenario FILE", as keldrun takes its own options.
    int status =
        run_to_file(demo_command({"--job", job, "--scenario=" + scenario, "--file", input}),
                    root.path, out_file, 90);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 194) << out;
    // In the order it happened: the VM stops, keldrun cleans it away, then
    // says why the job ends.
    std::vector<size_t> at =
        positions(out, {"] VM stopped by itself (poweroff)", "] VM removed from VirtualBox",
                        "] keldrun: VM Premature Shutdown Detected."});
    for (size_t i = 0; i < at.size(); i++) {
        ASSERT_NE(at[i], std::string::npos) << out;
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << out;
        }
    }
    EXPECT_NE(out.find("keldrun: exit status 194 - the VM stopped before the job was done (VM "
                       "Premature Shutdown Detected.)"),
              std::string::npos)
        << out;
    std::string dir = demo_dir(root.path);
    EXPECT_EQ(E2E_SLOT::read_path(dir + "/slot/shared/input.dat"), "the job's input\n");
    // The picture marks the failure and the status, and no crash: the guest
    // powered off by itself.
    std::string svg = E2E_SLOT::read_path(dir + "/timeline.svg");
    EXPECT_NE(svg.find("<title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(" VM Premature Shutdown Detected.</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">exit status 194</text>"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("class=\"crash\""), std::string::npos) << svg;
}

// Every argument is checked before anything is built or made: each mistake
// is named, the demo ends with 2, and neither a build directory nor a
// demo's directory exists afterwards.
TEST(Demo, RefusesABadArgumentBeforeMakingAnything) {
    TEMP_ROOT root;
    std::string bad_scenario = root.path + "/bad_scenario";
    std::ofstream(bad_scenario) << "guest runtime 5\nguest cpuu 0.5\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool needs_build;  // the scenario is tried on the built stand-in
    };
    const Case cases[] = {
        {{"--at", "10:suspnd"},
         "scripts/demo: --at 10:suspnd: the client knows no word 'suspnd'",
         false},
        {{"--at", "x:suspend"},
         "scripts/demo: --at x:suspend: 'x' is not a number of seconds",
         false},
        {{"--at", "10"}, "scripts/demo: --at 10: not SECONDS:WORD", false},
        {{"--timeout", "abc"},
         "scripts/demo: --timeout abc: not a number of seconds above 0",
         false},
        {{"--job=" + root.path + "/missing.xml"},
         "scripts/demo: --job " + root.path + "/missing.xml: no such file",
         false},
        {{"--file", root.path + "/input.dat"},
         "scripts/demo: --file " + root.path + "/input.dat: no such file",
         false},
        {{"--field", "ncpus"}, "scripts/demo: --field ncpus: not NAME=VALUE", false},
        {{"--jobs", "many"}, "scripts/demo: --jobs many: not a number of jobs above 0", false},
        {{"--plain=yes"}, "scripts/demo: --plain takes no value", false},
        {{"--scenario", bad_scenario},
         "scripts/demo: --scenario " + bad_scenario +
             ": the VirtualBox stand-in refuses it: scenario line 2 not understood: guest cpuu "
             "0.5\n",
         true},
    };
    for (const Case& c : cases) {
        TEMP_ROOT cwd;
        std::string build = cwd.path + "/build";
        std::vector<std::string> args = {"/bin/bash", KELDRUN_SOURCE_DIR "/scripts/demo"};
        if (c.needs_build) {
            args.insert(args.end(), {"--no-build", "--build-dir", KELDRUN_BINARY_DIR});
        } else {
            args.insert(args.end(), {"--build-dir", build});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out_file = root.path + "/out.txt";
        int status = run_to_file(args, cwd.path, out_file, 30);
        std::string out = E2E_SLOT::read_path(out_file);
        EXPECT_EQ(status, 2) << c.args[0] << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args[0] << "\n" << out;
        EXPECT_EQ(out.find("Could not detect VM Hypervisor"), std::string::npos) << out;
        struct stat st;
        EXPECT_NE(stat(build.c_str(), &st), 0) << c.args[0] << ": a build was started";
        EXPECT_EQ(demo_dir(cwd.path), "") << c.args[0] << ": a demo directory was made";
    }
}

// How a job ended, named in the summary rather than the status's general
// meaning.
TEST(Demo, SummaryNamesTheReasonForTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* job;  // vbox_job.xml, or nullptr for the demo's own
        int status;
        const char* summary;
    };
    // An exit status keeps the low eight bits of a number, so error -112 shows up as 256 - 112 =
    // 144.
    const Case cases[] = {
        {"abort",
         {"--at", "3:abort"},
         nullptr,
         194,
         "keldrun: exit status 194 - the client aborted the job\n"},
        {"a cut job file",
         {},
         "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>2",
         144,
         "keldrun: error -112 (exit status 144) - vbox_job.xml is no job description keldrun can "
         "read (can't parse job file: -112); keldrun --check-job lists its problems\n"},
    };
    for (const Case& c : cases) {
        TEMP_ROOT root;
        // A copy, because the case is const and the job file's path is known only once its
        // directory exists.
        std::vector<std::string> args = c.args;
        if (c.job) {
            std::string job = root.path + "/job.xml";
            std::ofstream(job) << c.job;
            args.insert(args.end(), {"--job", job});
        }
        std::string out_file = root.path + "/demo-output.txt";
        int status = run_to_file(demo_command(args), root.path, out_file, 90);
        std::string out = E2E_SLOT::read_path(out_file);
        EXPECT_EQ(status, c.status) << c.name << "\n" << out;
        // The expected text ends with a newline, so the summary line may not go on after the
        // reason.
        EXPECT_NE(out.find(c.summary), std::string::npos) << c.name << "\n" << out;
    }
}

// --keldrun runs the given file as the job's application (a project's
// release file, say); a missing or non-executable one is refused before
// anything runs.
TEST(Demo, RunsTheGivenKeldrunFileAndRefusesOneItCannotRun) {
    TEMP_ROOT root;
    std::string app = root.path + "/keldrun_9.9_test";
    // Stands in for keldrun: it records its arguments in its working directory, the slot, and ends
    // with a status that is easy to recognise.
    std::ofstream(app) << "#!/bin/sh\necho \"$@\" >ran_with\nexit 3\n";
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
    std::string out_file = root.path + "/out.txt";
    int status = run_to_file(demo_command({"--keldrun", app, "--", "--trickle", "7"}), root.path,
                             out_file, 60);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("keldrun: exit status 3"), std::string::npos) << out;
    // echo joins the arguments with spaces and ends the line. Comparing the whole file shows that
    // exactly the words after "--" arrived and nothing was added.
    EXPECT_EQ(E2E_SLOT::read_path(demo_dir(root.path) + "/slot/ran_with"), "--trickle 7\n");

    // A file made by ofstream has no execute permission, so this one exists but can't be run.
    std::string plain = root.path + "/not_executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    struct Case {
        std::string file, message;
    };
    const Case refused[] = {
        {root.path + "/missing", "scripts/demo: no such file: " + root.path + "/missing"},
        {plain, "scripts/demo: " + plain + " is not executable (chmod +x it)"},
    };
    for (const Case& c : refused) {
        // A second root is needed because the run above left its demo directory in the first one,
        // where demo_dir would find it.
        TEMP_ROOT other;
        status = run_to_file(demo_command({"--keldrun", c.file}), other.path, out_file, 30);
        out = E2E_SLOT::read_path(out_file);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(demo_dir(other.path), "") << "a demo directory was made";
    }
}

// A job the client quit is asked to be run again: its VM stays registered
// with its snapshot, and --resume runs the same slot from that checkpoint.
TEST(Demo, ResumeRunsTheSlotAgainFromItsCheckpoint) {
    TEMP_ROOT root;
    // Snapshots from about 19 s of job time on; the quit comes after one.
    std::string job = root.path + "/job.xml";
    // The duration of 30 s leaves the job unfinished when the client quits at 23, so there is
    // something left to resume.
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n"
                          "<memory_size_mb>256</memory_size_mb>\n<job_duration>30</job_duration>\n"
                          "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
                          "</vbox_job>\n";
    std::string out_file = root.path + "/first.txt";
    std::vector<std::string> first = {"--job", job, "--at", "23:quit", "--", "--nthreads", "1"};
    // The demo ends with 0 although the job isn't done, so the output has to show that it is to be
    // run again.
    ASSERT_EQ(run_to_file(demo_command(first), root.path, out_file, 90), 0)
        << E2E_SLOT::read_path(out_file);
    std::string out = E2E_SLOT::read_path(out_file);
    std::string dir = demo_dir(root.path);
    ASSERT_FALSE(dir.empty()) << out;
    EXPECT_NE(out.find("keldrun asked the client to run the job again"), std::string::npos) << out;
    EXPECT_NE(out.find("continue it with: scripts/demo --resume " + dir), std::string::npos) << out;
    std::string checkpoint = E2E_SLOT::read_path(dir + "/slot/vbox_checkpoint.txt");
    double saved = atof(checkpoint.c_str());
    // A missing checkpoint file would read as 0. More than 15 shows that a snapshot was saved well
    // into the job, and the resumed run can start from there.
    ASSERT_GT(saved, 15) << checkpoint;

    std::string again_file = root.path + "/again.txt";
    // Neither --job nor any keldrun argument is given again; both have to come from what the first
    // run left in dir.
    int status = run_to_file(demo_command({"--resume", dir, "--at", "1:network_available"}),
                             root.path, again_file, 90);
    std::string again = E2E_SLOT::read_path(again_file);
    EXPECT_EQ(status, 0) << again;
    std::vector<size_t> at = positions(
        again, {"] snapshot restored", "] VM started, PID ", "] finished with exit status 0"});
    for (size_t i = 0; i < at.size(); i++) {
        ASSERT_NE(at[i], std::string::npos) << again;
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << again;
        }
    }
    // Only this run's events: the first run's are in its own output.
    EXPECT_EQ(again.find("VM created"), std::string::npos) << again;
    EXPECT_EQ(again.find("client asks: quit"), std::string::npos) << again;
    // The rerun's keldrun arguments are the first run's.
    EXPECT_NE(again.find("  keldrun --nthreads 1\n"), std::string::npos) << again;
    // read_path also gives "" for a missing file, so the stat below is needed to show that the
    // file exists and is empty.
    EXPECT_TRUE(E2E_SLOT::read_path(dir + "/slot/kavro_finish_called").empty());
    struct stat st;
    EXPECT_EQ(stat((dir + "/slot/kavro_finish_called").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/vbox-home").c_str(), &st), 0) << "a finished job's registry was kept";
}

// A build that fails shows its own last lines, where the compiler's (here
// cmake's) message is, instead of a bare "building ...".
TEST(Demo, AFailedBuildShowsTheBuildsMessage) {
    TEMP_ROOT root;
    std::string build = root.path + "/build";
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    // A cache cmake refuses makes the build step fail at once.
    std::ofstream(build + "/CMakeCache.txt")
        << "CMAKE_HOME_DIRECTORY:INTERNAL=" << root.path << "/nowhere\n";
    std::string out_file = root.path + "/out.txt";
    // Doesn't go through demo_command, whose --no-build would skip the very step under test.
    int status = run_to_file(
        {"/bin/bash", KELDRUN_SOURCE_DIR "/scripts/demo", "--build-dir", build, "--jobs", "1"},
        root.path, out_file, 60);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("scripts/demo: the build failed; the end of its output (" + build +
                       "/demo-build.log):"),
              std::string::npos)
        << out;
    std::string log = E2E_SLOT::read_path(build + "/demo-build.log");
    // An empty last line would be found in any output, so the check below would prove nothing.
    ASSERT_FALSE(log.empty());
    // Searching from size - 2 skips the newline that ends the log: for "a\nbc\n" rfind finds index
    // 1 and the result is "bc\n". If the log is a single line, rfind gives npos, adding 1 wraps to
    // 0, and the whole log is taken.
    std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(out.find(last_line), std::string::npos) << out;
    EXPECT_EQ(out.find("drop --no-build"), std::string::npos) << out;
}

// The display alone, fed by a stand-in command that writes a log line in two
// pieces, a NOTE explanation without prefix, and a rescheduling summary.
TEST(DemoDisplay, WaitsForWholeLogLinesAndReportsARescheduledJob) {
    TEMP_ROOT root;
    std::string slot = root.path + "/slot", home = root.path + "/home";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // The sleep leaves the started line cut off in the middle of the PID for a second, so the
    // display gets to see the half line. The summary written last carries the delay and the reason
    // in temporary_exit.
    const char* script =
        "log=\"$1/stderr.txt\"\n"
        "printf '2026-12-22 01:45:50 (7): Create VM. (kavro_x, slot#0) \\n' >>\"$log\"\n"
        "printf '2026-12-22 01:45:51 (7): Successfully started VM. (PID = ' >>\"$log\"\n"
        "sleep 1\n"
        "printf \"'42')\\n\" >>\"$log\"\n"
        "printf '2026-12-22 01:45:52 (7): Guest Log: BIOS: Booting\\n' >>\"$log\"\n"
        "printf '2026-12-22 01:45:53 (7): \\n   NOTE: VM session lock error encountered.\\n' "
        ">>\"$log\"\n"
        "printf '{\"ran\":true,\"exit_status\":0,\"signal\":0,\"timed_out\":false,"
        "\"interrupted\":false,\"finish_called\":false,\"temporary_exit\":[\"86400\","
        "\"VM environment needed to be cleaned up.\"]}' >\"$1/client_summary.json\"\n";
    std::string out_file = root.path + "/out.txt";
    // Of the words after the script, "sh" becomes $0 and the slot $1, which is where the script
    // writes its log.
    int status = run_to_file({KELDRUN_BINARY_DIR "/tools/demo/keldrun-demo", "--slot", slot,
                              "--vbox-home", home, "--", "/bin/sh", "-c", script, "sh", slot},
                             root.path, out_file, 30);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("] VM created: kavro_x\n"), std::string::npos) << out;
    // One event in all: the half line must not be reported early and then again once it is
    // complete.
    EXPECT_EQ(E2E_SLOT::count(out, "VM started"), 1) << out;
    EXPECT_NE(out.find("] VM started, PID 42\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Booting"), std::string::npos) << "a routine line became an event";
    EXPECT_NE(out.find("] keldrun: NOTE: VM session lock error encountered.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("keldrun: exit status 0 - keldrun asked the client to run the job again "
                       "in 86400 s: VM environment needed to be cleaned up."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    stderr.txt "), std::string::npos) << out;
}

TEST(KeldrunInfo, HelpAndVersionAnswerWithoutStartingAJob) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // texts the output must hold
        bool exact;                         // the output is expected[0] and nothing else
    };
    const Case cases[] = {
        {{"--help"},
         {"Usage: keldrun", "--trickle SECONDS", "--nthreads COUNT", "--vmimage INDEX",
          "--register_only", "Exit status:"},
         false},
        {{"--version"}, {"keldrun 7.5.26092\n"}, true},
        {{"-h"}, {"Usage: keldrun", "--check-job [FILE]", "--check-host"}, false},
        {{"-V"}, {"keldrun 7.5.26092\n"}, true},
        // Found among other options, but not where it is an option's value.
        {{"--nthreads", "2", "--version"}, {"keldrun 7.5.26092\n"}, true},
    };
    for (const Case& c : cases) {
        TEMP_ROOT root;
        // keldrun runs in a directory of its own, so that the output file in root doesn't show up
        // in the listing below.
        std::string cwd = root.path + "/cwd";
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        std::string out_file = root.path + "/out.txt";
        std::vector<std::string> args = {KELDRUN_BINARY_DIR "/keldrun"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run_to_file(args, cwd, out_file, 30), 0) << c.args[0];
        std::string out = E2E_SLOT::read_path(out_file);
        // For these the whole output is compared, so an extra line fails the test even though the
        // search below would still find the text.
        if (c.exact) {
            EXPECT_EQ(out, c.expected[0]);
        }
        for (const std::string& e : c.expected) {
            EXPECT_NE(out.find(e), std::string::npos) << e << " missing from\n" << out;
        }
        // No log, lock file or request file: nothing of a job was started.
        std::string listing;
        // -A lists hidden files too but leaves out . and .., so an empty directory prints nothing.
        std::string cmd = "ls -A '" + cwd + "'";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, p)) listing += line;
            pclose(p);
        }
        EXPECT_EQ(listing, "") << c.args.back();
    }
}

}  // namespace
