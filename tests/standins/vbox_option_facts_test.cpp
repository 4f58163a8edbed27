// The stand-in's option tables held against the option spellings read out of
// VirtualBox's own source (tests/fixtures/vbox-facts, made by
// scripts/vbox-option-facts): each option keldrun or a project may give is
// taken by a personality exactly when that release's table has it.
#include <fstream>
#include <set>
#include <sstream>

#include "vbox_stub.h"

using namespace vboxstub_test;

namespace {

class VboxOptionFacts : public VboxStubTest {};

std::set<std::string> fact_lines(const std::string& release, const std::string& file) {
    std::ifstream in(std::string(KELDRUN_FIXTURES_DIR "/vbox-facts/") + release + "/" + file);
    std::set<std::string> out;
    // A file that cannot be opened yields no lines and so an empty set, not an error. The tests
    // therefore check the set before using it, or each option would look absent from the table.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// "--nic1" is the indexed "--nic#" of the source's table.
bool listed(const std::set<std::string>& facts, const std::string& option) {
    if (facts.count(option)) return true;
    std::string stem = option;
    while (!stem.empty() && isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    // For "--nic1" the stem is "--nic", so "--nic#" is looked up. An option without a trailing
    // digit leaves the stem unchanged and is refused here: "--nic" does not count as listed
    // because "--nic#" is.
    return stem != option && facts.count(stem + "#");
}

struct RELEASE {
    const char* source;   // folder of the facts
    const char* version;  // the personality
};

const RELEASE kReleases[] = {
    {"6.1.38", "6.1.38r153438"},
    {"7.0.18", "7.0.18r162988"},
    {"7.1.12", "7.1.12r169651"},
};

TEST_F(VboxOptionFacts, ModifyvmTakesWhatTheReleasesTableHas) {
    // Each option with a value every release would take.
    const std::vector<std::vector<std::string>> options = {
        {"--description", "d"},
        {"--cpus", "2"},
        {"--memory", "256"},
        {"--acpi", "on"},
        {"--ioapic", "on"},
        {"--boot1", "disk"},
        {"--nic1", "nat"},
        {"--natdnsproxy1", "on"},
        {"--cableconnected1", "on"},
        {"--nicspeed1", "1000"},
        {"--nicbandwidthgroup1", "none"},
        {"--nic-bandwidth-group1", "none"},
        {"--usb", "off"},
        {"--uart1", "off"},
        {"--lpt1", "off"},
        {"--audio", "none"},
        {"--audio-enabled", "off"},
        {"--audio-driver", "none"},
        {"--clipboard", "disabled"},
        {"--clipboard-mode", "disabled"},
        {"--draganddrop", "disabled"},
        {"--drag-and-drop", "disabled"},
        {"--hwvirtex", "on"},
        {"--nested-hw-virt", "off"},
        {"--vrde", "off"},
        {"--vrdeport", "5000"},
        {"--vrdeaddress", "127.0.0.1"},
        {"--vrdeauthtype", "null"},
        {"--vrdeauthlibrary", "default"},
        {"--vrdeextpack", "default"},
        {"--vrde-port", "5000"},
        {"--vrde-address", "127.0.0.1"},
        {"--vrde-auth-type", "null"},
        {"--vrde-extpack", "default"},
    };
    for (const RELEASE& r : kReleases) {
        std::set<std::string> facts = fact_lines(r.source, "modifyvm-options.txt");
        ASSERT_GT(facts.size(), 100u) << r.source;
        scenario(std::string("version ") + r.version + "\n");
        make_vm("vm", false);
        for (const std::vector<std::string>& o : options) {
            RESULT out = vbm({"-q", "modifyvm", "vm", o[0], o[1]});
            // Only the spelling of the option is judged. A command that fails for some other
            // reason still counts as having taken it, which is why the exit code is printed
            // nowhere and compared with nothing.
            bool taken = out.out.find("Unknown option") == std::string::npos;
            EXPECT_EQ(taken, listed(facts, o[0])) << r.source << " " << o[0] << ": " << out.out;
        }
        ASSERT_EQ(0, vbm({"-q", "unregistervm", "vm", "--delete"}).exit_code);
    }
}

TEST_F(VboxOptionFacts, StoragectlTakesWhatTheReleasesTableHas) {
    const std::vector<std::vector<std::string>> options = {
        {"--hostiocache", "off"},
        {"--portcount", "1"},
        {"--sataportcount", "1"},
        {"--bootable", "on"},
    };
    for (const RELEASE& r : kReleases) {
        std::set<std::string> facts = fact_lines(r.source, "storagectl-options.txt");
        ASSERT_TRUE(facts.count("--add")) << r.source;
        scenario(std::string("version ") + r.version + "\n");
        make_vm("vm", false);
        for (const std::vector<std::string>& o : options) {
            RESULT out =
                vbm({"-q", "storagectl", "vm", "--name", "S", "--add", "sata", o[0], o[1]});
            bool taken = out.out.find("Unknown option") == std::string::npos;
            EXPECT_EQ(taken, listed(facts, o[0])) << r.source << " " << o[0] << ": " << out.out;
            // Each option adds a controller of the same name, so S is removed before the next one.
            // The result is ignored, because a refused option may have left nothing to remove.
            vbm({"-q", "storagectl", "vm", "--name", "S", "--remove"});
        }
        ASSERT_EQ(0, vbm({"-q", "unregistervm", "vm", "--delete"}).exit_code);
    }
}

}  // namespace
