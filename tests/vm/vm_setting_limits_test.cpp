// The storage controller words keldrun's job check accepts, held against
// the words each release's storagectl compares its --add and --controller
// values with (tests/fixtures/vbox-facts, made by scripts/vbox-option-facts),
// and the lookups the check makes with them.
#include "vm/vm_setting_limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

// A file that cannot be opened yields an empty set, just as an empty file does, so the caller has
// to check the size before it compares. Blank lines are dropped and repeated words merge.
std::set<std::string> fact_words(const char* release, const char* file) {
    std::ifstream in(std::string(KELDRUN_FIXTURES_DIR "/vbox-facts/") + release + "/" + file);
    std::set<std::string> words;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) words.insert(line);
    return words;
}

TEST(VmSettingLimits, StorageWordsAreThoseOfEachReleasesSource) {
    std::vector<std::string> buses = storage_bus_words();
    std::vector<std::string> models = storage_controller_words();
    for (const char* release : {"6.1.38", "7.0.18", "7.1.12"}) {
        std::set<std::string> bus_facts = fact_words(release, "storagectl-buses.txt");
        std::set<std::string> model_facts = fact_words(release, "storagectl-controllers.txt");
        // ASSERT leaves the whole test here, so the releases after this one are not compared
        // either.
        ASSERT_GT(bus_facts.size(), 5u) << release << ": the fact file is missing";
        ASSERT_GT(model_facts.size(), 5u) << release << ": the fact file is missing";
        // Both sides are sets, so order and repeats do not count, but a word found on one side
        // only fails the release.
        EXPECT_EQ(std::set<std::string>(buses.begin(), buses.end()), bus_facts) << release;
        EXPECT_EQ(std::set<std::string>(models.begin(), models.end()), model_facts) << release;
    }
}

TEST(VmSettingLimits, LooksUpWordsWithoutCaseAndPairsModelsWithTheirBus) {
    const struct {
        const char* bus;
        const char* model;
        const char* bus_found;  // "" for an unknown bus word
        bool fits;
    } cases[] = {
        {"ide", "PIIX4", "ide", true},
        {"SATA", "intelahci", "sata", true},
        {"sata", "PIIX4", "sata", false},
        {"scsi", "BusLogic", "scsi", true},
        {"virtio", "virtio-scsi", "virtio-scsi", true},
        {"floppy", "PIIX4", "floppy", false},
        {"ide", "piix5", "ide", false},
        {"floppydisk", "PIIX4", "", false},
    };
    for (const auto& c : cases) {
        const STORAGE_BUS* bus = find_storage_bus(c.bus);
        // An empty bus_found marks a word that must find no bus. The row's fits is not read then,
        // and the continue keeps the null pointer from being dereferenced below.
        if (!*c.bus_found) {
            EXPECT_EQ(bus, nullptr) << c.bus;
            continue;
        }
        ASSERT_NE(bus, nullptr) << c.bus;
        EXPECT_STREQ(bus->name, c.bus_found);
        // A model fails to fit for either of two reasons: PIIX4 is known but belongs to ide, not
        // sata, while piix5 is no known model at all.
        EXPECT_EQ(storage_model_fits(*bus, c.model), c.fits) << c.bus << " " << c.model;
    }
    // The answer comes in the table's own spelling, not the caller's, and an unknown word gives an
    // empty string.
    EXPECT_EQ(storage_controller_model("intelahci"), "IntelAhci");
    EXPECT_EQ(storage_controller_model("floppydisk"), "");
}

}  // namespace
