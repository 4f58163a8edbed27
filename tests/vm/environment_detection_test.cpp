// Finding VirtualBox: home directory and VBOX_USER_HOME, the version text,
// the host-info sanity checks, the version questions, the extension pack.
#include <stdlib.h>
#include <string.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "vm_fixture.h"

namespace {

// Saves and restores the variables initialize reads and writes.
class EnvironmentDetection : public VmTest {
  protected:
    // Each string means something only when its flag is true. The flags keep a variable that was
    // unset apart from one that was set to an empty value, which the string alone could not show.
    std::string saved_home, saved_user_home;
    bool had_home = false, had_user_home = false;

    // The values are copied into strings because a pointer from getenv may go stale once a test
    // calls setenv. The scripted version is a default, so a test that calls initialize needs no
    // script of its own; a later on() for the same command replaces it.
    EnvironmentDetection() {
        had_home = getenv("HOME") != nullptr;
        had_user_home = getenv("VBOX_USER_HOME") != nullptr;
        if (had_home) saved_home = getenv("HOME");
        if (had_user_home) saved_user_home = getenv("VBOX_USER_HOME");
        vbox.on("--version", "7.0.20r163906\n");
    }
    // Runs even when an ASSERT leaves the test body early, so changed variables do not reach the
    // next test in the same process.
    ~EnvironmentDetection() override {
        restore("HOME", had_home, saved_home);
        restore("VBOX_USER_HOME", had_user_home, saved_user_home);
    }
    // The last argument of setenv must be 1, since the test has usually set the variable already
    // and 0 would keep that value. A variable that was absent has to be removed, because setting
    // it to "" would leave it present.
    static void restore(const char* name, bool had, const std::string& value) {
        if (had) {
            setenv(name, value.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Building a std::string from a null pointer is undefined, so an unset variable becomes
    // "(unset)". One that is set but empty still comes back as "".
    static std::string env(const char* name) {
        const char* v = getenv(name);
        return v ? v : "(unset)";
    }
};

// With both variables set, the result shows which one wins: HOME alone would have given
// /home/volunteer/.VirtualBox.
TEST_F(EnvironmentDetection, UserHomeVariableWinsAndIsLeftAlone) {
    setenv("VBOX_USER_HOME", "/somewhere/vbox", 1);
    setenv("HOME", "/home/volunteer", 1);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, "/somewhere/vbox");
    EXPECT_EQ(env("VBOX_USER_HOME"), "/somewhere/vbox");
    EXPECT_EQ(vm.virtualbox_install_directory, "");
    EXPECT_EQ(vm.virtualbox_version, "7.0.20r163906");
    // The whole command list is compared, so an extra query added to initialize, or a second try
    // after a success, fails here.
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{"--version"}));
}

TEST_F(EnvironmentDetection, HomeDotVirtualBoxWithoutTheVariable) {
    unsetenv("VBOX_USER_HOME");
    setenv("HOME", "/home/volunteer", 1);
    vm.initialize();
    EXPECT_EQ(vm.virtualbox_home_directory, "/home/volunteer/.VirtualBox");
    // The directory derived from HOME is only stored in the member; it is not exported. Compare
    // the sandbox case, where the variable is written.
    EXPECT_EQ(env("VBOX_USER_HOME"), "(unset)");
}

TEST_F(EnvironmentDetection, SandboxOrNoHomeUsesTheProjectDirectory) {
    struct CASE {
        bool sandbox;
        bool home;
    };
    // Either condition is enough by itself: the first case has a home but runs in a sandbox, the
    // second has no sandbox but also no home.
    for (CASE c : {CASE{true, true}, CASE{false, false}}) {
        // Each case gets its own parent directory, because "/../virtualbox" lands beside the
        // project. With a shared parent, the directory made in the first case would satisfy the
        // check in the second.
        std::string project = slot() + (c.sandbox ? "/sandboxed" : "/homeless") + "/project";
        // mkdir makes one level at a time, so the parent comes first. Cutting at the last slash
        // turns ".../sandboxed/project" into ".../sandboxed".
        ASSERT_EQ(mkdir(project.substr(0, project.rfind('/')).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        strcpy(aid.project_dir, project.c_str());
        aid.using_sandbox = c.sandbox;
        // A value is set on purpose: here it must be overridden, unlike in the test where the
        // variable wins.
        setenv("VBOX_USER_HOME", "/somewhere/vbox", 1);
        if (c.home) {
            setenv("HOME", "/home/volunteer", 1);
        } else {
            unsetenv("HOME");
        }
        vm.initialize();
        // The path is compared as text, with the ".." left in it. It resolves to the sibling, for
        // example ".../sandboxed/virtualbox".
        EXPECT_EQ(vm.virtualbox_home_directory, project + "/../virtualbox");
        EXPECT_EQ(env("VBOX_USER_HOME"), project + "/../virtualbox");
        // The parent was created just above and held only the project, so this directory can only
        // come from initialize.
        EXPECT_TRUE(is_directory((project + "/../virtualbox").c_str()));
    }
}

// With no project directory the home beside it would be "/virtualbox": the
// variable is left as the client set it, and the log says why.
TEST_F(EnvironmentDetection, SandboxWithoutProjectDirectoryLeavesTheUserHomeAlone) {
    struct CASE {
        bool sandbox;
        bool home;
        const char* user_home;  // nullptr: unset
        std::string want_home;
    };
    // The middle row shows the fallback order: in a sandbox without a project directory and
    // without the variable, HOME still decides, and the variable stays unset.
    const CASE cases[] = {
        {true, true, "/somewhere/vbox", "/somewhere/vbox"},
        {true, true, nullptr, "/home/volunteer/.VirtualBox"},
        {false, false, "/somewhere/vbox", "/somewhere/vbox"},
    };
    for (const CASE& c : cases) {
        aid.project_dir[0] = 0;
        aid.using_sandbox = c.sandbox;
        if (c.user_home) {
            setenv("VBOX_USER_HOME", c.user_home, 1);
        } else {
            unsetenv("VBOX_USER_HOME");
        }
        if (c.home) {
            setenv("HOME", "/home/volunteer", 1);
        } else {
            unsetenv("HOME");
        }
        capture();
        EXPECT_EQ(vm.initialize(), 0);
        // Ends the capture and makes the text available in log, so it has to come before log is
        // searched.
        captured();
        EXPECT_EQ(vm.virtualbox_home_directory, c.want_home);
        EXPECT_EQ(env("VBOX_USER_HOME"), c.user_home ? c.user_home : "(unset)");
        EXPECT_NE(log.find(" NOTE: No project directory was given; VBOX_USER_HOME is left as it "
                           "is.\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(EnvironmentDetection, VersionTextLosesLineEndsWhateverTheResult) {
    vbox.on("--version", "5.2.6r120293\r\n");
    vm.initialize();
    EXPECT_EQ(vm.virtualbox_version, "5.2.6r120293");

    // A second SCRIPTED_VBOX takes over from the fixture's vbox while it lives, so the calls below
    // are counted on it alone.
    SCRIPTED_VBOX failing;
    failing.on("--version",
               "VBoxManage: error: Failed to create the VirtualBox object!\n"
               "VBoxManage: error: Details: code CO_E_SERVER_EXEC_FAILURE "
               "(0x80080005), component VirtualBoxClientWrap\n");
    capture();
    // The result is taken from the hexadecimal code inside the output text. The value does not fit
    // in a positive int, hence the unsigned literal and the cast, which gives a negative number.
    EXPECT_EQ(vm.initialize(), static_cast<int>(0x80080005u));
    captured();
    // One command is issued six times in all before the failure is accepted.
    EXPECT_EQ(failing.calls.size(), 6u);
    // The error text is stored as the version even though initialize failed. It had two lines, so
    // the line end between them must go as well as the last one.
    EXPECT_EQ(vm.virtualbox_version.find('\n'), std::string::npos);
    EXPECT_NE(vm.virtualbox_version.find("Failed to create the VirtualBox object!"),
              std::string::npos);
}

TEST_F(EnvironmentDetection, VersionAfterTheLognameWarningAndTheLocaleIsLogged) {
    SCRIPTED_VBOX warned;
    warned.on("--version", vbox_fixture("version-logname-warning-7.0.16.txt"));
    capture();
    EXPECT_EQ(vm.initialize(), 0);
    captured();
    EXPECT_EQ(vm.virtualbox_version, "7.0.16r162802");
    // Works only if the warning was dropped from the stored text: a version that begins with
    // "WARNING" answers false to this question.
    EXPECT_TRUE(vm.vbox_version_at_least(7, 0, 6));
    EXPECT_NE(log.find(" VBoxManage runs with LC_ALL=" + vbm_locale() + ".\n"), std::string::npos)
        << log;
}

TEST_F(EnvironmentDetection, HostInfoChecksOverwriteTheMessageInOrder) {
    struct CASE {
        std::string output;
        bool ok;
        const char* message;
        std::vector<const char*> warnings;
    };
    const std::string hostinfo = vbox_fixture("list-hostinfo-4.2-ubuntu.txt");
    const std::string drv = vbox_fixture("vboxdrv-not-loaded-warning-4.x-debian.txt");
    const std::string current = vbox_fixture("list-hostinfo-7.2.20-windows11-a.txt");
    const std::string logname =
        "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n";
    // Empty output fails two checks, and the later one sets the final message, so the text about
    // memory appears only in the log. A heading without data fails just the second check. The
    // vboxdrv warning makes the host not ready although complete host information follows it,
    // while the LOGNAME warning is ignored.
    const CASE cases[] = {
        {hostinfo, true, "untouched", {}},
        {current, true, "untouched", {}},
        {logname + current, true, "untouched", {}},
        {"",
         false,
         "Communication with VM Hypervisor failed.",
         {" WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
          " WARNING: Communication with VM Hypervisor failed.\n"}},
        {"Host Information:\n",
         false,
         "Communication with VM Hypervisor failed.",
         {" WARNING: Communication with VM Hypervisor failed.\n"}},
        {drv + hostinfo,
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {" WARNING: The vboxdrv kernel module is not loaded.\n",
          " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("list hostinfo", c.output);
        // The marker shows that a successful check leaves the caller's string as it was.
        std::string message = "untouched";
        capture();
        EXPECT_EQ(vm.check_hypervisor_ready(message), c.ok);
        captured();
        EXPECT_EQ(message, c.message);
        for (const char* w : c.warnings) EXPECT_NE(log.find(w), std::string::npos) << w;
        if (c.warnings.empty()) {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(fresh.lines(), (std::vector<std::string>{"list hostinfo"}));
    }
}

TEST_F(EnvironmentDetection, FailedHostInfoIsNotReady) {
    // The host information is complete and would pass the checks by itself, so the refusal comes
    // from the error code at the end.
    vbox.on("list hostinfo", vbox_fixture("list-hostinfo-4.2-ubuntu.txt") + "error (0x80004005)\n");
    std::string message;
    capture();
    EXPECT_FALSE(vm.check_hypervisor_ready(message));
    captured();
    EXPECT_EQ(vbox.count("list hostinfo"), 6);  // every failure is retried
}

TEST_F(EnvironmentDetection, ClientVersionIsComparedStrictly) {
    struct CASE {
        int major, minor, release;
        bool above;
    };
    // The first difference decides, from major to release. 7.1.99 is below 7.2.16 because the
    // minor number settles it before 99 is looked at, and 7.2.16 itself is not above.
    const CASE cases[] = {{7, 2, 16, false}, {7, 2, 17, true},  {7, 3, 0, true},
                          {8, 0, 0, true},   {7, 1, 99, false}, {6, 9, 9, false}};
    for (CASE c : cases) {
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(vm.client_version_above(7, 2, 16), c.above) << c.major << c.minor << c.release;
    }
}

TEST_F(EnvironmentDetection, VirtualBoxVersionQuestions) {
    struct CASE {
        const char* version;
        bool above;
    };
    // 4.10.0 is above 4.2.0 because the parts are compared as numbers; as text it would sort
    // first. Text that holds no version answers false.
    for (CASE c : {CASE{"4.2.0", false}, CASE{"4.2.1", true}, CASE{"4.10.0", true},
                   CASE{"WARNING: The vboxdrv kernel module", false}}) {
        vm.virtualbox_version = c.version;
        EXPECT_EQ(vm.vbox_version_above(4, 2, 0), c.above) << c.version;
    }
}

TEST_F(EnvironmentDetection, VersionAtLeastIncludesTheVersionItself) {
    struct CASE {
        const char* version;
        bool at_least_7_2_6;
    };
    // The revision after "r" does not count: 7.2.5r999 stays below 7.2.6. Unlike
    // vbox_version_above, equality answers true here.
    for (CASE c : {CASE{"7.2.6r172322", true}, CASE{"7.2.5r999", false}, CASE{"7.3.0", true},
                   CASE{"8.0.0", true}, CASE{"7.10.0", true}, CASE{"6.1.50", false},
                   CASE{"WARNING: Environment variable LOGNAME", false}}) {
        vm.virtualbox_version = c.version;
        EXPECT_EQ(vm.vbox_version_at_least(7, 2, 6), c.at_least_7_2_6) << c.version;
    }
}

// Before 7.1 Oracle's pack with VBoxVRDP; 7.1.0 renamed the pack (a 7.1.10
// host still showed the old name); from 7.2.6 the remote desktop server is
// part of VirtualBox and the pack has none.
TEST_F(EnvironmentDetection, RemoteDesktopServerByVersionAndExtensionPack) {
    struct CASE {
        const char* version;
        std::string output;
        bool available;
        // Zero means the version alone gave the answer and VBoxManage was not asked.
        size_t calls;
    };
    const std::string old_pack = vbox_fixture("list-extpacks-oracle-6.0.4.txt");
    const std::string renamed = vbox_fixture("list-extpacks-oracle-7.2.4.txt");
    const std::string no_vrde = vbox_fixture("list-extpacks-oracle-7.2.6-no-vrde.txt");
    // The pack's name must suit the version: the renamed pack does not count on 7.0.20, while from
    // 7.1 both names do. A pack with an empty VRDE module does not count. A reply holding an error
    // code is refused even though it names the pack and VBoxVRDP. 7.2.5r999999 and 7.2.6 have the
    // same pack list and sit on the two sides of the limit.
    const CASE cases[] = {
        {"6.0.4r128413", old_pack, true, 1},
        {"6.1.8r137981", vbox_fixture("list-extpacks-vnc-only-6.1.8.txt"), false, 1},
        {"6.1.50r161033", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  \n",
         false, 1},
        {"7.0.20r163906", "Oracle VM VirtualBox Extension Pack VBoxVRDP (0x80004005)", false, 1},
        {"7.0.20r163906", renamed, false, 1},
        {"7.1.0r164728", renamed, true, 1},
        {"7.2.4r170995", renamed, true, 1},
        {"7.1.10r169112", old_pack, true, 1},
        {"7.2.4r170995", "Oracle VirtualBox Extension Pack\nVRDE Module:\n", false, 1},
        {"7.2.5r999999", no_vrde, false, 1},
        {"7.2.6r172322", no_vrde, true, 0},
        {"7.2.22r175245", "Extension Packs: 0\n", true, 0},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("list extpacks", c.output);
        vm.virtualbox_version = c.version;
        capture();
        EXPECT_EQ(vm.has_remote_desktop_extpack(), c.available) << c.version << "\n" << c.output;
        // The answer comes back without a log line, also when the query failed.
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(fresh.calls.size(), c.calls) << c.version;
    }
}

}  // namespace
