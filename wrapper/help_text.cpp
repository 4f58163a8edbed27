// The "--help" and "--version" texts; see help_text.h.
#include "wrapper/help_text.h"

#include <string>

#include "api/exit_status.h"

namespace {

// Answers the requests for the help and the version without touching a job. The help is joined
// from three parts: a fixed text, one entry for each row of EXIT_STATUSES, and a second fixed
// text. build_help does this on the first call of help_text, which keeps the result for later
// calls; print_info writes the text asked for and tells whether it got out.
const char* const HELP_BEFORE_STATUSES =
    "Usage: keldrun [--trickle SECONDS] [--nthreads COUNT] [--vmimage INDEX] [--register_only]\n"
    "               [--query_every_second]\n"
    "       keldrun --check-job [FILE] [--disk-image IMAGE | --no-disk-image] [JOB OPTIONS]\n"
    "       keldrun --check-host\n"
    "       keldrun --explain [--csv] PATH...\n"
    "\n"
    "Runs one KAVRO job inside a VirtualBox virtual machine and makes it behave like an\n"
    "ordinary application to the KAVRO client. The client starts keldrun in the job's slot\n"
    "directory, which holds vbox_job.xml (the job description), the disk image vm_image.vdi\n"
    "and init_data.xml. VBoxManage must be on the PATH. The log goes to stderr.txt in the slot.\n"
    "\n"
    "Options:\n"
    "  --trickle SECONDS  send a trickle-up message with the job's elapsed time every SECONDS\n"
    "  --nthreads COUNT   give the VM COUNT CPUs (rounded up), instead of the client's count\n"
    "  --vmimage INDEX    use the disk image vm_image_INDEX.vdi instead of vm_image.vdi\n"
    "  --register_only    create and register the VM, then stop, leaving it registered\n"
    "  --query_every_second  ask VirtualBox for the VM's state every second, for a host\n"
    "                     whose VBox.log does not show state changes (by default keldrun\n"
    "                     reads them from VBox.log and asks only to confirm: every\n"
    "                     20 seconds, once a minute while the log has proven itself)\n"
    "  -h, --help         print this text and exit\n"
    "  -V, --version      print the version and exit\n"
    "An option's value may follow it or be joined to it with '=' (--trickle=3600).\n"
    "Outside a client's slot (no init_data.xml there), keldrun refuses any other\n"
    "argument and a value an option cannot use, names the option meant, does nothing\n"
    "and exits with status 2, terminal or not. In a slot the client prepared it\n"
    "ignores them, with a line in the log each. With neither vbox_job.xml nor\n"
    "init_data.xml here it does nothing and exits with status 2.\n"
    "\n"
    "Checks (no VM, no client):\n"
    "  --check-job [FILE] report every problem of the job description FILE (default\n"
    "                     vbox_job.xml here), with line numbers; writes nothing. The job\n"
    "                     options given with it count as in a run (--nthreads, --vmimage)\n"
    "  --disk-image IMAGE with --check-job: the disk image is IMAGE, not vm_image.vdi\n"
    "                     beside FILE (for a job file kept away from its image)\n"
    "  --no-disk-image    with --check-job: leave the disk image unchecked\n"
    "  --check-host       report whether this computer can run a job: VBoxManage, its\n"
    "                     version, the kernel driver, VT-x/AMD-V, KVM, the extension pack\n"
    "  Exit status: 0 fine, 1 problems found, 2 a mistyped command line or (--check-job)\n"
    "  the file cannot be read.\n"
    "\n"
    "Reading jobs' logs (no VM, no client):\n"
    "  --explain PATH...  why the jobs ended: reads each file PATH, and every stderr.txt below\n"
    "                     each directory PATH, and prints the causes with their counts, shares\n"
    "                     and VirtualBox versions. The log of an older keldrun, which wrote\n"
    "                     no verdict line, is read from its lines: its cause is marked\n"
    "                     (inferred)\n"
    "  --csv              with --explain: one row per log instead, under the header\n"
    "                     file,outcome,cause,status,virtualbox,elapsed,cpu,checkpoints\n"
    "  Exit status: 0 every path read, 1 a path missing or unreadable, or no log found.\n"
    "\n"
    "Exit status:\n";

// The statuses by name, so that the text cannot drift from what keldrun does.
const struct {
    int status;
    // May run over several lines, but the later ones must bring their own indent of seven blanks:
    // two before the status, three for it and two after it. The whole entry has to fit the buffer
    // in build_help.
    const char* meaning;
} EXIT_STATUSES[] = {
    {EXIT_OK,
     "the job is done, or keldrun asked the client to run it again later\n"
     "       (the slot then holds kavro_temporary_exit, or the log says why it could not)"},
    {EXIT_SLOT_NOT_WRITABLE, "keldrun cannot write in the slot directory; nothing was started"},
    {EXIT_CRASHED, "keldrun crashed (a stack trace is in the log)"},
    {EXIT_ABORTED, "the job was aborted, or the VM stopped before the job was done"},
    {EXIT_DURATION_EXCEEDED, "the job's duration was already used up when it started"},
    {EXIT_GUEST_OUT_OF_MEMORY, "the guest ran out of memory"},
};

// Opens with the "other" row, laid out like the entries made from the table, so it has to follow
// them directly. The 144 in it is what an exit status keeps of -112, its low byte: 256 - 112.
const char* const HELP_AFTER_STATUSES =
    "  other  an error code of VirtualBox or of keldrun, explained in the log; a negative\n"
    "         code shows as 256 plus the code (-112, a broken vbox_job.xml, as 144); or the\n"
    "         status the guest chose through the job's guest_failure_file\n"
    "The last line of a run in stderr.txt, 'keldrun verdict: outcome=... cause=...',\n"
    "says how it ended and why.\n"
    "\n"
    "See keldrun(1) for the files keldrun reads and writes and the vbox_job.xml reference.\n";

// Both version_line and print_info take the text from here; the line feed is added only when
// printing.
const char* const VERSION = "keldrun 7.5.26092";

std::string build_help() {
    std::string help = HELP_BEFORE_STATUSES;
    // The entries appear in the order of the table, which is not sorted here.
    for (const auto& e : EXIT_STATUSES) {
        char line[256];
        // The status is padded to three columns, so the meaning of 0 starts in the same column as
        // that of 194. snprintf would cut an entry longer than 255 characters, and its line feed
        // would be lost with the end.
        snprintf(line, sizeof line, "  %-3d  %s\n", e.status, e.meaning);
        help += line;
    }
    return help + HELP_AFTER_STATUSES;
}

}  // namespace

const char* help_text() {
    // Static because the caller gets a pointer into this string: a local one would be gone on
    // return. It is built once, and the pointer stays good until the program's static objects are
    // destroyed at exit.
    static const std::string help = build_help();
    return help.c_str();
}

const char* version_line() {
    return VERSION;
}

// A request that is neither of the two prints nothing and still returns 0 when the stream is in
// order.
int print_info(int request, FILE* out) {
    if (request == INFO_HELP) fputs(help_text(), out);
    if (request == INFO_VERSION) fprintf(out, "%s\n", VERSION);
    // Both tests are needed. Buffered text may meet a full disk only at the flush, while a write
    // that failed earlier, as when the long help overflows the buffer, leaves the stream's error
    // flag set even if this last flush succeeds.
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
}
