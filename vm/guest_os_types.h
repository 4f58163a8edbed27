// The guest OS type ids VirtualBox knows, release by release, for the check
// of a job's os_name: 7.1 refuses to create a VM of a type it does not know;
// 6.1 and 7.0 store any id and give the VM no settings of its own type.
// Read out of each release's type table (scripts/vbox-option-facts writes
// them to tests/fixtures/vbox-facts, and a test holds this table to them).
// Pure; safe from any thread.
#pragma once

#include <string>

// The releases whose lists are known, oldest first.
constexpr int GUEST_OS_RELEASES = 3;
extern const char* const GUEST_OS_RELEASE_NAMES[GUEST_OS_RELEASES];

struct GUEST_OS_TYPE {
    const char* id;     // as VirtualBox spells it
    int first_release;  // index in GUEST_OS_RELEASE_NAMES of the first that has it
};

// The type of id, compared without case as VirtualBox compares it, or null.
const GUEST_OS_TYPE* find_guest_os_type(const std::string& id);

// The known id nearest to id, or "" when none is near enough to be a
// plausible misspelling of it.
std::string nearest_guest_os_type(const std::string& id);

// Every known type, for the test that holds the table to the source's lists.
const GUEST_OS_TYPE* guest_os_types(size_t& count);
