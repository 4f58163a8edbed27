// Test fixture for the VirtualBox stand-in: a fresh VirtualBox home and slot
// directory per test (mkdtemp), a runner for the built VBoxManage that
// captures standard output and error together (as keldrun reads them), and a
// teardown that makes sure no VM process outlives the test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vboxstub_test {

// KELDRUN_BINARY_DIR must be defined by the build as a string literal, because it is joined to the
// path at compile time.
inline std::string bin_dir() {
    return KELDRUN_BINARY_DIR "/standins/vbox/bin";
}

// The monotonic clock keeps deadlines and measured durations right when the wall clock is set
// during a test.
inline double now_mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A missing file reads as an empty string, not an error. Callers count on this: vm_pid() then
// finds no "pid=" and returns 0, and pid_alive() can read the entry of a process that has just
// gone.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file, so a caller that changes a few bytes must write back the full contents,
// as the floppy test does with its image.
inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Polls `cond` every 20 ms until it holds or `seconds` pass.
inline bool wait_until(const std::function<bool()>& cond, double seconds = 10) {
    double deadline = now_mono() + seconds;
    while (now_mono() < deadline) {
        if (cond()) return true;
        usleep(20000);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. It also means the condition is tested at least once, even with `seconds` at 0.
    return cond();
}

inline bool pid_alive(int pid) {
    // Signal 0 only probes for the process. Zero and negative numbers are refused first, since
    // kill() would take them as process groups.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold a ')', so the search runs from
    // the end. In "12 (a) b) Z 1" the last ')' is followed by a space and then the state letter,
    // hence paren + 2. A zombie (Z) counts as dead, though kill() still finds it.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

struct RESULT {
    // Stays -1 when no pipe could be made, and is -1 too when the command was ended by a signal.
    int exit_code = -1;
    std::string out;  // standard output and standard error, interleaved
    double seconds = 0;
};

class VboxStubTest : public ::testing::Test {
  protected:
    // SetUp creates root, slot and slot/shared; home is only a path at that point. An empty
    // scenario_file means that no scenario has been set yet.
    std::string root, home, slot, scenario_file;

    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vboxstub-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated
        // copy, which is then read back as root.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        root = buf.data();
        home = root + "/home";
        slot = root + "/slot";
        mkdir(slot.c_str(), 0755);
        mkdir((slot + "/shared").c_str(), 0755);
    }

    void TearDown() override {
        // The process numbers come from files below root, so they must be collected before the
        // tree is removed. All are killed before the first wait, so that the processes end side by
        // side.
        std::vector<int> pids = vm_pids();
        for (int pid : pids) kill(pid, SIGKILL);
        for (int pid : pids)
            EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 10)) << "VM process " << pid;
        remove_tree(root);
    }

    // Sets the scenario for every later call (through KELDRUN_VBOX_SCENARIO).
    void scenario(const std::string& text) {
        // Once set, the file stays in use for the rest of the test. Calling scenario("") empties
        // it but leaves the variable pointing to it.
        scenario_file = root + "/scenario.txt";
        spit(scenario_file, text);
    }

    // Runs one VBoxManage command to its end, in the slot directory. An empty `home_dir` means the
    // fixture's own home. Relative paths in `args` therefore resolve against the slot.
    RESULT vbm(const std::vector<std::string>& args, const std::string& home_dir = "") {
        RESULT r;
        int fds[2];
        if (pipe(fds) != 0) return r;
        double start = now_mono();
        pid_t pid = fork();
        if (pid == 0) {
            // Both streams share one pipe, which keeps their output in the order it was written.
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            if (chdir(slot.c_str()) != 0) _exit(126);
            setenv("VBOX_USER_HOME", (home_dir.empty() ? home : home_dir).c_str(), 1);
            // Removed explicitly, so that a value inherited from the shell that runs the tests
            // cannot reach the command.
            if (scenario_file.empty())
                unsetenv("KELDRUN_VBOX_SCENARIO");
            else
                setenv("KELDRUN_VBOX_SCENARIO", scenario_file.c_str(), 1);
            std::string exe = bin_dir() + "/VBoxManage";
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        // The parent must give up its write end, or the read loop below would never see end of
        // file. The loop ends only when every process holding that end has closed it.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        // Reaped only after the pipe is drained: a command with more output than the pipe holds
        // would otherwise block while the parent waits for it.
        waitpid(pid, &status, 0);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.seconds = now_mono() - start;
        return r;
    }

    // The value of KEY="..." in showvminfo --machinereadable output.
    std::string vm_info(const std::string& vm, const std::string& key,
                        const std::string& home_dir = "") {
        RESULT r = vbm({"-q", "showvminfo", vm, "--machinereadable"}, home_dir);
        // The newline ties the key to the start of a line, so "State" does not match inside
        // VMState="...". The newline put before the output lets its first line match too. A
        // missing key, or a value without quotes, gives an empty string.
        std::string needle = "\n" + key + "=\"";
        std::string text = "\n" + r.out;
        size_t at = text.find(needle);
        if (at == std::string::npos) return "";
        at += needle.size();
        return text.substr(at, text.find('"', at) - at);
    }

    std::string state(const std::string& vm, const std::string& home_dir = "") {
        return vm_info(vm, "VMState", home_dir);
    }

    bool wait_state(const std::string& vm, const std::string& want, double seconds = 10,
                    const std::string& home_dir = "") {
        // Each poll runs a whole VBoxManage command, so a state that lasts only a moment can be
        // missed. Tests that look for one stretch it through the scenario.
        return wait_until([&] { return state(vm, home_dir) == want; }, seconds);
    }

    // A registered VM with a disk (and a floppy) attached, as keldrun builds it.
    void make_vm(const std::string& name, bool floppy = true) {
        // An ASSERT that fails in this helper leaves only the helper; the calling test goes on.
        spit(slot + "/" + name + ".vdi", std::string(4096, 'd'));
        ASSERT_EQ(0, vbm({"-q", "createvm", "--name", name, "--basefolder", slot, "--ostype",
                          "Linux26_64", "--register"})
                         .exit_code);
        ASSERT_EQ(0, vbm({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add",
                          "ide", "--controller", "PIIX4", "--hostiocache", "off"})
                         .exit_code);
        ASSERT_EQ(0, vbm({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller",
                          "--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "",
                          "--medium", slot + "/" + name + ".vdi"})
                         .exit_code);
        ASSERT_EQ(0, vbm({"-q", "sharedfolder", "add", name, "--name", "shared", "--hostpath",
                          slot + "/shared"})
                         .exit_code);
        if (!floppy) return;
        // The size is two areas of 14335 bytes plus two flag bytes: 2 * 14335 + 2 = 28672. The
        // floppy test uses the flags at offsets 28670 and 28671.
        spit(slot + "/" + name + ".img", std::string(28672, '\0'));
        ASSERT_EQ(0,
                  vbm({"-q", "storagectl", name, "--name", "Floppy Controller", "--add", "floppy"})
                      .exit_code);
        ASSERT_EQ(0, vbm({"-q", "storageattach", name, "--storagectl", "Floppy Controller",
                          "--port", "0", "--device", "0", "--medium", slot + "/" + name + ".img"})
                         .exit_code);
    }

    // The directory is named by the VM's UUID, which is asked from VBoxManage on every call. Take
    // the path while the VM is still registered if it is needed afterwards.
    std::string run_dir(const std::string& vm, const std::string& home_dir = "") {
        return (home_dir.empty() ? home : home_dir) + "/vbox-stub/run/" +
               vm_info(vm, "UUID", home_dir);
    }

    int vm_pid(const std::string& vm, const std::string& home_dir = "") {
        std::string st = slurp(run_dir(vm, home_dir) + "/state");
        size_t at = st.find("pid=");
        // Returns 0 when there is no state file or no pid in it, a value that pid_alive() reports
        // as dead.
        return at == std::string::npos ? 0 : atoi(st.c_str() + at + 4);
    }

  private:
    // Every VM process any home of this test started.
    std::vector<int> vm_pids() {
        std::vector<int> pids;
        // Only these two homes are searched, so a test that needs a second one must place it at
        // root + "/home2" for its VMs to be killed.
        for (const std::string& h : {home, root + "/home2"}) {
            std::string run = h + "/vbox-stub/run";
            DIR* d = opendir(run.c_str());
            if (!d) continue;
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                // A process may be named in either file. One named in both is listed twice, which
                // does no harm to the kill and the wait.
                for (const char* f : {"/state", "/last-state"}) {
                    std::string st = slurp(run + "/" + e->d_name + f);
                    size_t at = st.find("pid=");
                    if (at != std::string::npos && pid_alive(atoi(st.c_str() + at + 4)))
                        pids.push_back(atoi(st.c_str() + at + 4));
                }
            }
            closedir(d);
        }
        return pids;
    }

    static void remove_tree(const std::string& path) {
        struct stat st;
        // lstat does not follow links, so a symbolic link is itself unlinked and its target
        // outside the tree stays untouched.
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(path.c_str())) {
                while (struct dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") remove_tree(path + "/" + n);
                }
                closedir(d);
            }
            // Works only once the directory is empty, which is why the entries are removed first.
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
};

}  // namespace vboxstub_test
