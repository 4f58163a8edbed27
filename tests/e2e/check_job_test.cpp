// "keldrun --check-job" end to end: the real binary against a table of job
// descriptions, each case's whole output, its exit status, and a directory
// left exactly as it was. Also the same findings as WARNING lines of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/e2e/e2e_slot.h"

namespace {

// A fresh directory holding the given files (name -> text; a name may hold
// one directory level), inside a private one that also takes keldrun's
// output, so that tests running at once never share a file.
class CHECK_DIR {
  public:
    // keldrun runs in path, and its captured output goes into root, one level up. That keeps the
    // capture files out of listing(), which walks path alone.
    std::string root, path;
    explicit CHECK_DIR(const std::map<std::string, std::string>& files) {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so both cases fall back to /tmp. mkdtemp overwrites the
        // six X characters in place, which is why root is a writable string that holds the
        // finished name afterwards.
        root = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-check-XXXXXX";
        if (!mkdtemp(&root[0])) abort();
        path = root + "/dir";
        if (mkdir(path.c_str(), 0755) != 0) abort();
        for (const auto& f : files) {
            // Only the part before the first slash is created, so "project/input.dat" works while
            // a name with two levels would find no directory to be written into.
            size_t slash = f.first.find('/');
            // The result of mkdir is not looked at because a second file in the same directory,
            // such as project/vm_image.vdi after project/vbox_job.xml, finds it already there.
            if (slash != std::string::npos)
                mkdir((path + "/" + f.first.substr(0, slash)).c_str(), 0755);
            // Writing the std::string puts out its full length, so the NUL byte of one case
            // reaches the file along with the text after it. The temporary stream closes at the
            // end of the statement, so the file is complete before keldrun can be started.
            std::ofstream(path + "/" + f.first, std::ios::binary) << f.second;
        }
    }
    ~CHECK_DIR() {
        std::string cmd = "rm -rf '" + root + "'";
        // A failed removal is passed over: the destructor ends the same way on either branch and
        // never fails a test.
        if (system(cmd.c_str()) != 0) return;
    }
    // Gives the sorted names of everything below path, so comparing two listings shows files that
    // were added, removed or renamed. Sizes, times and contents are not part of it.
    std::string listing() const {
        std::string out;
        // find reports entries in directory order, which is not fixed; sort makes two listings of
        // the same tree compare equal.
        std::string cmd = "cd '" + path + "' && find . | sort";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, p)) out += line;
            pclose(p);
        }
        return out;
    }
};

// Runs keldrun with args in dir; its standard output and error apart.
int run_keldrun(const std::vector<std::string>& args, const std::string& dir, std::string& out,
                std::string& err) {
    // The capture files lie beside dir, not in it, so a listing taken while they exist would still
    // not show them. For a CHECK_DIR the parent is its private root.
    std::string out_file = dir + "/../check-out.txt";
    std::string err_file = dir + "/../check-err.txt";
    // The braces fill the program's argument list with the binary alone, then its working
    // directory and the two capture files. The caller's arguments are appended below, so they
    // follow the binary's path in argv.
    CHILD_PROGRAM p{{KELDRUN_BINARY_DIR "/keldrun"}, dir, {}, out_file, err_file};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    // The wait has to come before the files are read, since their contents are complete only when
    // the child has ended. The 30 bounds that wait, so a check that hangs cannot hold up the test
    // for good.
    int status = E2E_SLOT::wait_for(start_child(p), 30);
    out = E2E_SLOT::read_path(out_file);
    err = E2E_SLOT::read_path(err_file);
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    return status;
}

const char* const MISSPELLED =
    "<?xml version=\"1.0\"?>\n"
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size>2048</memory_size>\n"
    "  <job_duraton>3600</job_duraton>\n"
    "  <enable_shared_directory>true</enable_shared_directory>\n"
    "</vbox_job>\n";

// One row of the table: the files to lay out, the arguments to add, and what keldrun must then
// answer. The strings are compared exactly, so a change to the wording of a finding has to be made
// here too.
struct CheckCase {
    const char* name;
    std::map<std::string, std::string> files;  // in a fresh directory
    // When this names no file, the check takes vbox_job.xml in the current directory, as the rows
    // with an empty list or with options alone show.
    std::vector<std::string> args;             // after --check-job
    // 0 when nothing was found, 1 when there are findings, 2 when the file itself cannot be read.
    int status;
    const char* output;  // all of standard output
};

// Findings come in the order of their lines, and those that belong to no line, such as a missing
// disk image, come after them. The closing count covers findings only: the line saying that a run
// stops with -112 is not counted, so a file cut inside a value prints that line and still ends
// with "1 problem". The 144 in it is -112 as an eight-bit exit status, 256 - 112.
TEST(CheckJob, ReportsEachProblemWithItsLine) {
    // The expected findings depend on whether a file of the image's name is there, not on its
    // content, so the rows share this short text.
    const std::string disk = "stand-in disk";
    // The row with the NUL byte passes an explicit length because a string built from the bare
    // literal would end at the NUL. The count must follow any edit of the text: 38 bytes for the
    // first two lines, 1 for the NUL, 36 for the memory element, 1 for its newline and 12 for the
    // closing tag with its newline make 88. Rows whose reading stops early expect no finding about
    // a missing <memory_size_mb>, even where the file gives none.
    const CheckCase cases[] = {
        {"clean, in the reader's lax forms, named by path",
         {{"project/vbox_job.xml",
           "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<vbox_job>\n"
           "<os_name>Linux26</os_name>\n<memory_size_mb> 2048 </memory_size_mb>\n"
           "<enable_network />\n<pf_guest_port>0x50</pf_guest_port>\n"
           "<enable_shared_directory>1</enable_shared_directory>\n"
           "<copy_to_shared>input.dat</copy_to_shared>\n"
           "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n"},
          {"project/vm_image.vdi", disk},
          {"project/input.dat", "data"}},
         {"project/vbox_job.xml"},
         0,
         "project/vbox_job.xml: no problems found\n"},
        {"misspelled elements and a word for a flag",
         {{"vbox_job.xml", MISSPELLED}, {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:4: unknown element <memory_size>; did you mean <memory_size_mb>?\n"
         "vbox_job.xml:5: unknown element <job_duraton>; did you mean <job_duration>?\n"
         "vbox_job.xml:6: <enable_shared_directory> takes 1 or 0 (or <enable_shared_directory/> "
         "for 1), not 'true'; a run ignores it\n"
         "vbox_job.xml: no <memory_size_mb>: the VM's memory size is left empty\n"
         "vbox_job.xml: 4 problems\n"},
        {"a misspelled end tag, a word for a number, a name given twice",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<job_duration>60</job_duraton>\n"
           "<minimum_checkpoint_interval>ten</minimum_checkpoint_interval>\n"
           "<os_name>Linux26_64</os_name>\n</vbox_job>\n"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:4: </job_duraton> does not close <job_duration> (line 4)\n"
         "vbox_job.xml:5: <minimum_checkpoint_interval> takes a number of seconds, not 'ten'; a "
         "run ignores it\n"
         "vbox_job.xml:6: <os_name> again (first on line 2); the last one counts\n"
         "vbox_job.xml: 3 problems\n"},
        // A run reads what came before the cut, then stops with -112.
        {"cut off inside a value",
         {{"vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>20"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:3: <memory_size_mb> is never closed: the file ends first\n"
         "vbox_job.xml: a run stops at this file with error -112 (exit status 144)\n"
         "vbox_job.xml: 1 problem\n"},
        {"cut off inside a tag",
         {{"vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n\n<memory_si"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:4: the tag '<memory_si' never ends: the file ends first\n"
         "vbox_job.xml:4: the file ends before </vbox_job>\n"
         "vbox_job.xml: a run stops at this file with error -112 (exit status 144)\n"
         "vbox_job.xml: 2 problems\n"},
        {"a NUL byte, where the reader's input ends",
         {{"vbox_job.xml", std::string("<vbox_job>\n<os_name>Linux26</os_name>\n\0<memory_size_mb>"
                                       "256</memory_size_mb>\n</vbox_job>\n",
                                       88)},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:3: a NUL byte: a run reads no further\n"
         "vbox_job.xml:3: the file ends before </vbox_job>\n"
         "vbox_job.xml: a run stops at this file with error -112 (exit status 144)\n"
         "vbox_job.xml: 2 problems\n"},
        {"the wrong root element",
         {{"vbox_job.xml", "<!-- job -->\n<job>\n</job>\n"}, {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:2: the file must begin with <vbox_job>, not <job>\n"
         "vbox_job.xml: a run stops at this file with error -112 (exit status 144)\n"
         "vbox_job.xml: 1 problem\n"},
        {"values a run would pass on to VirtualBox, or never use",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>2GB</memory_size_mb>\n"
           "<job_duration>-5</job_duration>\n<pf_guest_port>70000</pf_guest_port>\n"
           "<pf_host_port>8080</pf_host_port>\n"
           "<fraction_done_filename>shared/progress</fraction_done_filename>\n</vbox_job>\n"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:3: <memory_size_mb> '2GB' is not a whole number of megabytes above 0, "
         "which the VM's memory setting needs\n"
         "vbox_job.xml:4: <job_duration> -5 is below 0: a run ignores it\n"
         "vbox_job.xml:5: <pf_guest_port> 70000 is not a TCP port (1 to 65535; 0 for none): a "
         "run ignores it\n"
         "vbox_job.xml:6: <pf_host_port> has no effect: a run takes the host port from its "
         "checkpoint, or picks a free one\n"
         "vbox_job.xml: 4 problems\n"},
        {"a progress file beside a duration; a forwarded port without a network; no numbers",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<job_duration>60</job_duration>\n<pf_guest_port>80</pf_guest_port>\n"
           "<fraction_done_filename>shared/progress</fraction_done_filename>\n"
           "<minimum_checkpoint_interval>inf</minimum_checkpoint_interval>\n"
           "<job_duration>nan</job_duration>\n</vbox_job>\n"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "vbox_job.xml:5: <pf_guest_port> has no effect without <enable_network/>: a run "
         "forwards no port\n"
         "vbox_job.xml:6: <fraction_done_filename> has no effect while <job_duration> is set: "
         "the fraction done is then the elapsed share of the duration\n"
         "vbox_job.xml:7: <minimum_checkpoint_interval> takes a number of seconds, not 'inf'; a "
         "run ignores it\n"
         "vbox_job.xml:8: <job_duration> again (first on line 4); the last one counts\n"
         "vbox_job.xml:8: <job_duration> takes a number of seconds, not 'nan'; a run ignores "
         "it\n"
         "vbox_job.xml: 5 problems\n"},
        {"files the job names, and names a run refuses",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
           "<copy_to_shared>../secret</copy_to_shared>\n"
           "<trickle_trigger_file>a/b</trickle_trigger_file>\n</vbox_job>\n"}},
         {},
         1,
         "vbox_job.xml:5: <copy_to_shared> 'input.dat' is not in the slot directory: a run "
         "cannot copy it\n"
         "vbox_job.xml:6: <copy_to_shared> '../secret' is refused: a run takes only a plain file "
         "name (no '/', not '..')\n"
         "vbox_job.xml:7: <trickle_trigger_file> 'a/b' is refused: a run takes only a plain file "
         "name (no '/', not '..')\n"
         "vbox_job.xml: the disk image vm_image.vdi is not in the slot directory (--disk-image "
         "FILE names it; --no-disk-image leaves it unchecked)\n"
         "vbox_job.xml: 4 problems\n"},
        // A project's job file checked where its image is not.
        {"the disk image named by path, or left unchecked",
         {{"jobs/vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n"
           "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n"},
          {"images/big.vdi", disk}},
         {"jobs/vbox_job.xml", "--disk-image", "images/big.vdi"},
         0,
         "jobs/vbox_job.xml: no problems found\n"},
        {"a disk image path that is not there",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n"
           "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n"},
          {"vm_image.vdi", disk}},
         {"--disk-image", "images/big.vdi"},
         1,
         "vbox_job.xml: the disk image images/big.vdi does not exist\n"
         "vbox_job.xml: 1 problem\n"},
        {"no disk image, and none looked for",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n"
           "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n"}},
         {"--no-disk-image"},
         0,
         "vbox_job.xml: no problems found\n"},
        {"shared-directory settings without the shared directory; a numbered image",
         {{"vbox_job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n"},
          {"vm_image_2.vdi", disk}},
         {"--vmimage", "2"},
         1,
         "vbox_job.xml:4: <completion_trigger_file> has no effect without "
         "<enable_shared_directory/>: the guest has no shared directory\n"
         "vbox_job.xml: 1 problem\n"},
        // A link file is followed as a run follows it; the findings name the
        // file whose lines they count.
        {"a link file to the project's job description",
         {{"vbox_job.xml", "<soft_link>project/job.xml</soft_link>\n"},
          {"project/job.xml",
           "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_sze_mb>256</memory_sze_mb>\n"
           "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n"},
          {"vm_image.vdi", disk}},
         {},
         1,
         "project/job.xml:3: unknown element <memory_sze_mb>; did you mean <memory_size_mb>?\n"
         "project/job.xml: 1 problem\n"},
        {"no file",
         {},
         {"missing.xml"},
         2,
         "missing.xml: can't read it: No such file or directory\n"},
    };
    for (const CheckCase& c : cases) {
        // Each row gets its own directory, removed at the end of the iteration, so no file of one
        // row can satisfy or spoil the next.
        CHECK_DIR dir(c.files);
        // Taken after the files are laid out and before keldrun starts, so that a difference later
        // can come only from the check.
        std::string before = dir.listing();
        std::vector<std::string> args = {"--check-job"};
        // The row's arguments follow --check-job directly, so a leading file name becomes that
        // option's file, while a leading option such as --no-disk-image leaves the default file in
        // force.
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        // This call also fills out and err for the expectations below, so it has to stay first.
        // The message is put together after the call, which is why it can show out.
        EXPECT_EQ(run_keldrun(args, dir.path, out, err), c.status) << c.name << "\n" << out;
        // The whole output is compared, so an extra finding, a lost one or a changed order fails
        // as surely as a wrong word.
        EXPECT_EQ(out, c.output) << c.name;
        // Even the unreadable file, with status 2, is reported on standard output; standard error
        // stays empty in each row.
        EXPECT_EQ(err, "") << c.name;
        EXPECT_EQ(dir.listing(), before) << c.name << ": the check wrote into its directory";
    }
}

// What VirtualBox refuses as a run makes the VM, and durations no job
// reaches: the check names each, and the same job run on the stand-ins
// stops where the check says (a run of "" is not made: a snapshot never
// taken shows in no few seconds of a run).
TEST(CheckJob, FindsWhatARunStopsAt) {
    struct Case {
        const char* name;
        const char* settings;              // beside os_name
        std::vector<std::string> options;  // for the check and the run alike
        // Begins with the colon that follows the file name and ends with its newline, so it can be
        // joined to a prefix as it is. A null pointer means that the check must find nothing.
        const char* finding;               // the check's whole line, after "vbox_job.xml"
        const char* run_log;               // in the run's log; "" makes no run
        // Looked at only when run_log is not empty; the rows that make no run leave it 0.
        int run_status;
    };
    // The limits are tried from both sides: 3 MB is refused while 4 and 2097152 pass, and 64 CPUs
    // pass. An interval equal to the duration, 3600 and 3600, already counts as too long. The
    // month is 30 days of 86400 seconds, 2592000, well under the year from which a duration is
    // reported. "SATA" and "intelahci" pass, so letter case does not matter. For --nthreads 1e9
    // the check names the number as given, whereas the run's log shows VirtualBox refusing 1024.
    const Case cases[] = {
        {"a memory size beyond VirtualBox's",
         "<memory_size_mb>99999999999</memory_size_mb>",
         {},
         ":3: <memory_size_mb> 99999999999 is not a memory size VirtualBox gives a VM (4 to "
         "2097152 MB): a run fails as it sets the VM's memory; its verdict: "
         "cause=vboxmanage-failed step=\"modifyvm (hardware and network)\"\n",
         "Error in modifyvm (hardware and network) for VM",
         1},
        {"a memory size below VirtualBox's",
         "<memory_size_mb>3</memory_size_mb>",
         {},
         ":3: <memory_size_mb> 3 is not a memory size VirtualBox gives a VM (4 to 2097152 MB): a "
         "run fails as it sets the VM's memory; its verdict: cause=vboxmanage-failed "
         "step=\"modifyvm (hardware and network)\"\n",
         "Invalid RAM size: 3 MB (must be in range [4, 2097152] MB)",
         87},
        {"a controller VirtualBox does not know",
         "<memory_size_mb>256</memory_size_mb>\n"
         "<vm_disk_controller_type>floppydisk</vm_disk_controller_type>",
         {},
         ":4: <vm_disk_controller_type> 'floppydisk' is not a controller VirtualBox knows (ide, "
         "sata, scsi, sas, floppy, usb, pcie, virtio-scsi, virtio): a run fails as it adds the "
         "VM's disk controller; its verdict: cause=vboxmanage-failed step=\"add storage "
         "controller (fixed disk)\"\n",
         "Error in add storage controller (fixed disk) for VM",
         2},
        {"sata with the default model",
         "<memory_size_mb>256</memory_size_mb>\n"
         "<vm_disk_controller_type>sata</vm_disk_controller_type>",
         {},
         ":4: <vm_disk_controller_model> 'PIIX4' (the default) does not fit a sata controller, "
         "which takes IntelAhci: a run fails as it adds the VM's disk controller; its verdict: "
         "cause=vboxmanage-failed step=\"add storage controller (fixed disk)\"\n",
         "Invalid controller type 'PIIX4' for a sata controller",
         87},
        {"an option of the command line the run's VirtualBox refuses",
         "<memory_size_mb>256</memory_size_mb>",
         {"--nthreads", "1e9"},
         ": --nthreads 1e+09 is more CPUs than VirtualBox gives a VM (1 to 64): a run fails as "
         "it sets the VM's CPU count; its verdict: cause=vboxmanage-failed "
         "step=\"modifyvm (hardware and network)\"\n",
         "Invalid virtual CPU count: 1024 (must be in range [1, 64])",
         87},
        {"a duration no job reaches",
         "<memory_size_mb>256</memory_size_mb>\n<job_duration>1e308</job_duration>",
         {},
         ":4: <job_duration> 1e+308 is longer than any job runs (more than a year of job time): "
         "the job never reaches it, its fraction done stays near 0, and a guest that powers the "
         "VM off ends it as a premature shutdown (status 194; its verdict: "
         "cause=premature-shutdown); 0 means no duration\n",
         "VM Premature Shutdown Detected.",
         194},
        {"an interval as long as the duration",
         "<memory_size_mb>256</memory_size_mb>\n<job_duration>3600</job_duration>\n"
         "<minimum_checkpoint_interval>3600</minimum_checkpoint_interval>",
         {},
         ":5: <minimum_checkpoint_interval> 3600 is not shorter than <job_duration> 3600: the job "
         "ends before its first snapshot, so a restart begins the job again from the start\n",
         "",
         0},
        {"an interval longer than any job",
         "<memory_size_mb>256</memory_size_mb>\n"
         "<minimum_checkpoint_interval>1e308</minimum_checkpoint_interval>",
         {},
         ":4: <minimum_checkpoint_interval> 1e+308 is longer than any job runs (more than a year "
         "of job time): the job never takes a snapshot, so a restart begins the job again from "
         "the start\n",
         "",
         0},
        // The limits themselves, and a long job, pass both.
        {"the largest memory, 64 CPUs, sata with its model",
         "<memory_size_mb>2097152</memory_size_mb>\n<job_duration>2</job_duration>\n"
         "<vm_disk_controller_type>SATA</vm_disk_controller_type>\n"
         "<vm_disk_controller_model>intelahci</vm_disk_controller_model>",
         {"--nthreads", "64"},
         nullptr,
         "Virtual machine exited.",
         0},
        {"a month's job, snapshots hourly",
         "<memory_size_mb>4</memory_size_mb>\n<job_duration>2592000</job_duration>\n"
         "<minimum_checkpoint_interval>3600</minimum_checkpoint_interval>",
         {},
         nullptr,
         "",
         0},
    };
    // The slots outlive the loop that makes them because the started runs still work in them and
    // the second loop reads their logs. Holding them by pointer keeps each one in place as the
    // vector grows.
    std::vector<std::unique_ptr<E2E_SLOT>> slots;
    // Shares its index with cases and slots, so a case without a run still has to add an entry; 0
    // marks it.
    std::vector<pid_t> runs;
    for (const Case& c : cases) {
        slots.emplace_back(new E2E_SLOT);
        E2E_SLOT& e = *slots.back();
        e.job(std::string("<os_name>Linux26</os_name>\n") + c.settings);
        std::vector<std::string> args = {"--check-job", "vbox_job.xml"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string out, err;
        // run_keldrun returns only when the check has ended, so the check and the run started
        // below never work in the slot at the same time.
        int status = run_keldrun(args, e.slot, out, err);
        if (c.finding) {
            EXPECT_EQ(status, 1) << c.name << "\n" << out;
            // Each case is built to give exactly one finding, so the whole output is that finding
            // and the count line. A setting that set off a second finding would fail here.
            EXPECT_EQ(out, "vbox_job.xml" + std::string(c.finding) + "vbox_job.xml: 1 problem\n")
                << c.name;
        } else {
            EXPECT_EQ(status, 0) << c.name << "\n" << out;
            EXPECT_EQ(out, "vbox_job.xml: no problems found\n") << c.name;
        }
        EXPECT_EQ(err, "") << c.name;
        // The guest gives up early: a duration it never reaches shows at once.
        e.set_scenario("guest runtime 3\n");
        // The scenario must be written before the start. An empty run_log is recognised by its
        // first character being the terminator. The options are the ones the check was given, so
        // both judge the same command line.
        runs.push_back(*c.run_log ? e.start({"--field", "result_name=abc"}, c.options, 60) : 0);
    }
    for (size_t i = 0; i < runs.size(); i++) {
        if (!runs[i]) continue;
        const Case& c = cases[i];
        E2E_SLOT& e = *slots[i];
        // This status belongs to the program that started keldrun and is 0 even where the run
        // fails, for example with 87. The run's own exit status is taken from the summary below.
        EXPECT_EQ(E2E_SLOT::wait_for(runs[i], 90), 0) << c.name;
        std::string summary = e.summary(), log = e.log();
        // The comma is part of the search so that an expected 1 is not found at the start of 194.
        EXPECT_NE(summary.find("\"exit_status\":" + std::to_string(c.run_status) + ","),
                  std::string::npos)
            << c.name << "\n"
            << summary;
        EXPECT_NE(log.find(c.run_log), std::string::npos) << c.name << "\n" << log;
        // The verdict the check foretold is the run's own.
        std::string finding = c.finding ? c.finding : "";
        // A case without a finding searches an empty string here, and some findings foretell no
        // verdict; both skip the comparison.
        size_t said = finding.find("its verdict: ");
        if (said != std::string::npos) {
            // 13 is the length of "its verdict: ", so the text now starts at "cause=".
            std::string cause = finding.substr(said + 13);
            // The cause ends at whichever delimiter comes first: the space before "step=" for
            // cause=vboxmanage-failed, or the closing parenthesis after cause=premature-shutdown.
            cause = cause.substr(0, cause.find_first_of(" );\n"));
            // Searches from the end, so the last verdict in the log is the one compared.
            size_t verdict = log.rfind("keldrun verdict: ");
            // Has to stop the test, since substr with a start of npos would throw.
            ASSERT_NE(verdict, std::string::npos) << c.name << "\n" << log;
            // If the log ends without a newline, the length computed here is still larger than
            // what is left, and substr stops at the end of the log.
            std::string line = log.substr(verdict, log.find('\n', verdict) - verdict);
            // The spaces on both sides make the cause match as a whole word, not as the beginning
            // of a longer one.
            EXPECT_NE(line.find(" " + cause + " "), std::string::npos) << c.name << "\n" << line;
            size_t step = finding.find(" step=");
            if (step != std::string::npos) {
                // A step name contains spaces, as in "modifyvm (hardware and network)", so it is
                // taken up to the end of the line instead of the next space. This relies on the
                // step being the last thing in the finding.
                std::string named = finding.substr(step, finding.find('\n') - step);
                EXPECT_NE(line.find(named), std::string::npos) << c.name << "\n" << line;
            }
        }
        // The run logs the check's finding before it meets the refusal.
        if (c.finding) {
            // The finding carries its own newline, so the log line must end where the check's line
            // ends. For --nthreads there is no line number, and the warning reads "vbox_job.xml:
            // --nthreads".
            EXPECT_NE(log.find(std::string("WARNING: vbox_job.xml") + c.finding), std::string::npos)
                << c.name << "\n"
                << log;
        }
    }
}

// A run logs the same findings as warnings, each once and in these words
// (the reader's own token-by-token lines are not added), and ends as the
// reader decides: here the cut file ends it with -112.
TEST(CheckJob, ARunLogsTheFindingsAsWarnings) {
    E2E_SLOT e;
    e.write("vbox_job.xml",
            "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size>256</memory_size>\n"
            "<memory_size_mb>2");
    // As above, 0 is the status of the program around keldrun; the job's failure shows in the
    // summary as 144, which is 256 - 112.
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0);
    // No closing comma is needed here: an exit status is at most 255, so no longer one begins with
    // 144.
    EXPECT_NE(e.summary().find("\"exit_status\":144"), std::string::npos) << e.summary();
    std::string log = e.log();
    size_t warning = log.find(
        "WARNING: vbox_job.xml:3: unknown element <memory_size>; did you mean <memory_size_mb>?\n");
    size_t cut = log.find(
        "WARNING: vbox_job.xml:4: <memory_size_mb> is never closed: the file "
        "ends first\n");
    size_t end = log.find("can't parse job file: -112\n");
    // These three must stop the test before the positions are compared: npos is the largest
    // size_t, so a missing error line would otherwise pass as coming after the warning.
    ASSERT_NE(warning, std::string::npos) << log;
    ASSERT_NE(cut, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    // The finding has to be in the log before the error that ends the run.
    EXPECT_LT(cut, end);
    // The closing bracket keeps <memory_size_mb> out of the count. The finding names the
    // misspelled element once, so a second line about it from the reader would make the count 2.
    EXPECT_EQ(E2E_SLOT::count(log, "<memory_size>"), 1) << log;
    EXPECT_EQ(log.find("parse_job_file()"), std::string::npos) << log;
    // With no createvm among the recorded calls, the run ended before it made a VM.
    EXPECT_EQ(e.calls().find("createvm"), std::string::npos);
}

}  // namespace
