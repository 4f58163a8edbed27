// The release executable: scripts/release makes one stripped, statically
// linked file named for the client with its checksum, and that very file runs
// a whole short job in an empty root (a fresh mount, PID and IPC namespace
// whose root holds only it, the stand-ins built the same way, /proc and
// /dev/null), so it needs nothing of the host's libraries.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/e2e/e2e_slot.h"

#ifndef KELDRUN_STATIC_DIR
// A sanitizer build makes no release build (a static link and sanitizers do
// not mix), nor one without static C libraries; the plain build runs these
// tests.
#define KELDRUN_STATIC_DIR ""
#define KELDRUN_VERSION ""
#endif

namespace {

const std::string STATIC_DIR = KELDRUN_STATIC_DIR;

#define SKIP_WITHOUT_RELEASE_BUILD() \
    if (STATIC_DIR.empty())          \
    GTEST_SKIP() << "this build makes no release build (sanitizers, or no static C library)"

// A fresh directory for one test, removed afterwards.
class TEMP_ROOT {
  public:
    std::string path;
    TEMP_ROOT() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-release-test-XXXXXX";
        if (!mkdtemp(&path[0])) abort();
    }
    ~TEMP_ROOT() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) return;
    }
};

// Runs a command line with its output into out_file; its exit status.
int run_command(const std::string& command, const std::string& out_file) {
    std::string line = command + " >'" + out_file + "' 2>&1 </dev/null";
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The client's platform name for this machine, as the release names its file.
std::string client_platform() {
    struct utsname u;
    uname(&u);
    const std::string machine = u.machine;
    if (machine == "x86_64") return "x86_64-pc-linux-gnu";
    if (machine == "aarch64") return "aarch64-unknown-linux-gnu";
    return "i686-pc-linux-gnu";
}

// What the ELF headers of an executable say about its linking.
struct ELF_FACTS {
    bool read = false;
    bool has_interpreter = false;  // PT_INTERP: started by a dynamic loader
    bool has_dynamic = false;      // PT_DYNAMIC: has shared libraries to load
    bool has_symbols = false;      // a .symtab section: not stripped
};

ELF_FACTS elf_facts(const std::string& path) {
    ELF_FACTS f;
    std::string image = E2E_SLOT::read_path(path);
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, 4, ELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
        return f;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
        if (at + sizeof ph > image.size()) return f;
        memcpy(&ph, image.data() + at, sizeof ph);
        f.has_interpreter |= ph.p_type == PT_INTERP;
        f.has_dynamic |= ph.p_type == PT_DYNAMIC;
    }
    for (int i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        size_t at = eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize;
        if (at + sizeof sh > image.size()) return f;
        memcpy(&sh, image.data() + at, sizeof sh);
        f.has_symbols |= sh.sh_type == SHT_SYMTAB;
    }
    f.read = true;
    return f;
}

// Runs scripts/release on the development build's copy of the release build
// (already built, so only checked) into out; its exit status.
int run_release(const std::string& out, const std::string& out_file) {
    return run_command("/bin/bash '" KELDRUN_SOURCE_DIR "/scripts/release' --build-dir '" +
                           STATIC_DIR + "' --out '" + out + "' --jobs 2",
                       out_file);
}

TEST(Release, MakesOneStrippedStaticExecutableNamedForTheClientWithItsChecksum) {
    SKIP_WITHOUT_RELEASE_BUILD();
    TEMP_ROOT t;
    std::string dist = t.path + "/dist", out_file = t.path + "/release-output.txt";
    ASSERT_EQ(run_release(dist, out_file), 0) << E2E_SLOT::read_path(out_file);
    const std::string name = "keldrun_" KELDRUN_VERSION "_" + client_platform();
    ASSERT_EQ(run_command("ls -A '" + dist + "'", t.path + "/ls.txt"), 0);
    EXPECT_EQ(E2E_SLOT::read_path(t.path + "/ls.txt"), name + "\n" + name + ".sha256\n")
        << "only the executable and its checksum, no temporary left";

    ELF_FACTS f = elf_facts(dist + "/" + name);
    ASSERT_TRUE(f.read) << name << " is no 64-bit ELF file";
    EXPECT_FALSE(f.has_interpreter) << "needs a dynamic loader";
    EXPECT_FALSE(f.has_dynamic) << "needs shared libraries";
    EXPECT_FALSE(f.has_symbols) << "not stripped";

    std::string sum = E2E_SLOT::read_path(dist + "/" + name + ".sha256");
    EXPECT_EQ(sum.size(), 64 + 2 + name.size() + 1) << sum;
    EXPECT_EQ(sum.substr(64), "  " + name + "\n") << sum;
    EXPECT_EQ(run_command("cd '" + dist + "' && sha256sum --check '" + name + ".sha256'",
                          t.path + "/check.txt"),
              0)
        << E2E_SLOT::read_path(t.path + "/check.txt");
    EXPECT_NE(E2E_SLOT::read_path(out_file).find(dist + "/" + name + "\n"), std::string::npos)
        << E2E_SLOT::read_path(out_file);
}

// A bad argument is named, and nothing is built or written.
TEST(Release, RefusesAnUnknownOptionWithoutBuilding) {
    TEMP_ROOT t;
    std::string out_file = t.path + "/out.txt";
    EXPECT_EQ(run_command("/bin/bash '" KELDRUN_SOURCE_DIR "/scripts/release' --outdir '" + t.path +
                              "/dist'",
                          out_file),
              2);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_NE(out.find("scripts/release: unknown option --outdir"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(stat((t.path + "/dist").c_str(), &st), 0);
}

void copy_executable(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << E2E_SLOT::read_path(from);
    chmod(to.c_str(), 0755);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

[[noreturn]] void fail_setup(int report_fd, const std::string& what) {
    std::string why = what + ": " + strerror(errno);
    if (write(report_fd, why.data(), why.size()) < 0) _exit(120);
    _exit(120);
}

bool write_proc_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Inside the new namespaces, as their process 1: mounts /proc and /dev/null
// into root, enters it, runs argv there and returns its status. Everything
// left in the PID namespace dies with this process, and the mounts with the
// mount namespace.
[[noreturn]] void be_init_of_empty_root(const std::string& root,
                                        const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int report_fd,
                                        int out_fd) {
    if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
        fail_setup(report_fd, "mount /proc in the empty root");
    }
    if (mount("/dev/null", (root + "/dev/null").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail_setup(report_fd, "bind /dev/null into the empty root");
    }
    if (chroot(root.c_str()) != 0 || chdir("/slot") != 0) fail_setup(report_fd, "chroot");
    pid_t child = fork();
    if (child < 0) fail_setup(report_fd, "fork");
    if (child == 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(report_fd);
    for (;;) {  // reaps orphans too, as a process 1 must
        int status = 0;
        pid_t done = wait(&status);
        if (done == child) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (done < 0 && errno != EINTR) _exit(121);
    }
}

// Runs argv inside root made into the whole file system. Returns its exit
// status, or -1 with why_not set when this machine cannot make an empty
// root, -2 when it outlived timeout seconds.
int run_in_empty_root(const std::string& root, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& out_file,
                      double timeout, std::string& why_not) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // the test's end is the run's end
        // Without root, a user namespace gives the rights to mount and chroot.
        int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | (uid != 0 ? CLONE_NEWUSER : 0);
        if (unshare(flags) != 0) fail_setup(report[1], "unshare");
        if (uid != 0 &&
            (!write_proc_file("/proc/self/setgroups", "deny") ||
             !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
             !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
            fail_setup(report[1], "map the user namespace");
        }
        // Nothing mounted here may reach the host's mount table.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail_setup(report[1], "make the mounts private");
        }
        pid_t init = fork();
        if (init < 0) fail_setup(report[1], "fork");
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            be_init_of_empty_root(root, argv, env, report[1], out_fd);
        }
        close(report[1]);
        int status = 0;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 122);
    }
    close(report[1]);
    close(out_fd);
    int status = E2E_SLOT::wait_for(outer, timeout);
    char buf[512];
    ssize_t n = read(report[0], buf, sizeof buf);
    close(report[0]);
    if (n > 0) {
        why_not.assign(buf, static_cast<size_t>(n));
        return -1;
    }
    return status < 0 ? -2 : status;
}

TEST(Release, RunsAWholeJobInAnEmptyRoot) {
    SKIP_WITHOUT_RELEASE_BUILD();
    TEMP_ROOT t;
    std::string dist = t.path + "/dist", out_file = t.path + "/release-output.txt";
    ASSERT_EQ(run_release(dist, out_file), 0) << E2E_SLOT::read_path(out_file);
    const std::string name = "keldrun_" KELDRUN_VERSION "_" + client_platform();

    // The whole file system of the run: no /lib, /usr, /etc or shell.
    std::string root = t.path + "/root";
    for (const char* d : {"", "/bin", "/proc", "/dev", "/slot", "/vbox-home"}) {
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
    }
    write_file(root + "/dev/null", "");
    copy_executable(dist + "/" + name, root + "/" + name);
    copy_executable(STATIC_DIR + "/standins/vbox/bin/VBoxManage", root + "/bin/VBoxManage");
    copy_executable(STATIC_DIR + "/standins/vbox/bin/kavro-vbox-vm", root + "/bin/kavro-vbox-vm");
    copy_executable(STATIC_DIR + "/standins/client/kavro-client", root + "/bin/kavro-client");
    write_file(root + "/slot/vbox_job.xml",
               "<vbox_job>\n" +
                   basic_job("<job_duration>6</job_duration>\n"
                             "<enable_shared_directory/>\n<enable_floppyio/>\n"
                             "<enable_vorn_dataformat/>\n") +
                   "</vbox_job>\n");
    write_file(root + "/slot/vm_image.vdi", "stand-in disk image");

    std::string why_not;
    int status =
        run_in_empty_root(root,
                          {"/bin/kavro-client", "--slot", "/slot", "--timeout", "60", "--field",
                           "result_name=abc", "--", "/" + name, "--trickle", "3"},
                          {"PATH=/bin", "HOME=/vbox-home", "VBOX_USER_HOME=/vbox-home"},
                          t.path + "/client.txt", 90, why_not);
    if (status == -1) GTEST_SKIP() << "this machine cannot make an empty root: " << why_not;
    std::string log = E2E_SLOT::read_path(root + "/slot/stderr.txt");
    ASSERT_EQ(status, 0) << E2E_SLOT::read_path(t.path + "/client.txt") << log;
    std::string summary = E2E_SLOT::read_path(root + "/slot/client_summary.json");
    EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"finish_called\":true"), std::string::npos) << summary;
    EXPECT_NE(log.find("Successfully started VM."), std::string::npos) << log;
    EXPECT_NE(log.find("Status Report: Trickle-Up Event."), std::string::npos) << log;
    EXPECT_EQ(E2E_SLOT::read_path(root + "/slot/output"), "Work Unit completed!\n");
    // The VM was cleaned away at the end: its registry entry is gone.
    std::string registry = E2E_SLOT::read_path(root + "/vbox-home/vbox-stub/calls.jsonl");
    EXPECT_NE(registry.find("\"unregistervm\""), std::string::npos) << registry;
    // Nothing stays mounted once the namespace is gone.
    std::string mounts = E2E_SLOT::read_path("/proc/self/mounts");
    EXPECT_EQ(mounts.find(root), std::string::npos) << mounts;
}

}  // namespace
