// The guest OS type table held against the lists read out of each release's
// own source (tests/fixtures/vbox-facts/RELEASE/guest-os-types.txt, made by
// scripts/vbox-option-facts), and the lookups the job check makes with it.
#include "vm/guest_os_types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

std::set<std::string> source_list(const char* release) {
    std::ifstream in(std::string(KELDRUN_FIXTURES_DIR "/vbox-facts/") + release +
                     "/guest-os-types.txt");
    std::set<std::string> ids;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.insert(line);
    return ids;
}

}  // namespace

TEST(GuestOsTypes, EachReleaseHasExactlyTheTypesOfItsSource) {
    size_t count = 0;
    const GUEST_OS_TYPE* types = guest_os_types(count);
    for (int r = 0; r < GUEST_OS_RELEASES; r++) {
        const char* release = GUEST_OS_RELEASE_NAMES[r];
        std::set<std::string> expected = source_list(release);
        ASSERT_GT(expected.size(), 90u) << release << ": the fact file is missing or cut short";
        std::set<std::string> table;
        for (size_t i = 0; i < count; i++)
            if (types[i].first_release <= r) table.insert(types[i].id);
        EXPECT_EQ(table, expected) << release;
    }
}

TEST(GuestOsTypes, LookupIgnoresCaseAndSuggestsOnlyNearIds) {
    const struct {
        const char* id;
        const char* found;    // the id as VirtualBox spells it, "" for unknown
        int first_release;    // when found
        const char* nearest;  // when not found
    } cases[] = {
        {"Linux26_64", "Linux26_64", 0, ""},
        {"linux26_64", "Linux26_64", 0, ""},
        {"Debian12_64", "Debian12_64", 1, ""},
        {"Ubuntu24_LTS_64", "Ubuntu24_LTS_64", 2, ""},
        {"Ubuntu64", "", 0, "Ubuntu_64"},
        {"Linux2.6", "", 0, "Linux26"},
        {"Ubuntu_arm64", "", 0, ""},  // ARM guests: not for an x86-64 host
        {"Windows10x64", "", 0, "Windows10_64"},
        {"Plan9", "", 0, ""},
        {"CentOS", "", 0, ""},  // two letters from "Gentoo", but not a misspelling of it
        {"Lin", "", 0, ""},
    };
    for (const auto& c : cases) {
        const GUEST_OS_TYPE* t = find_guest_os_type(c.id);
        if (*c.found) {
            ASSERT_NE(t, nullptr) << c.id;
            EXPECT_STREQ(t->id, c.found);
            EXPECT_EQ(t->first_release, c.first_release) << c.id;
        } else {
            EXPECT_EQ(t, nullptr) << c.id;
            EXPECT_EQ(nearest_guest_os_type(c.id), c.nearest) << c.id;
        }
    }
}
