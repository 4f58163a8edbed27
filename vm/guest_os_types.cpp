// The guest OS type table; see guest_os_types.h.
#include "vm/guest_os_types.h"

#include <strings.h>

#include <cctype>
#include <iterator>

#include "lib/edit_distance.h"

// Looks up a guest OS type id in a fixed table and, for an id that is not there, proposes the
// nearest known one. The exact lookup ignores case only, while the proposal ranks entries by edit
// distance without separators, breaks ties by the distance with them, and gives up when even the
// best entry is too far off. These release names and the table belong together: each entry's
// first_release is an index into this array, so inserting or reordering a name shifts the meaning
// of the entries.
const char* const GUEST_OS_RELEASE_NAMES[GUEST_OS_RELEASES] = {"6.1.38", "7.0.18", "7.1.12"};

namespace {

// Each id with the first of the releases above whose Global.cpp lists it; no
// release removed one. 64-bit ids end in "_64"; ARM ids are left out, as no
// x86-64 host runs them.
// clang-format off
const GUEST_OS_TYPE kTypes[] = {
    {"ArchLinux", 0}, {"ArchLinux_64", 0}, {"Debian", 0}, {"Debian10", 1}, {"Debian10_64", 1},
    {"Debian11", 1}, {"Debian11_64", 1}, {"Debian12", 1}, {"Debian12_64", 1}, {"Debian31", 1},
    {"Debian4", 1}, {"Debian4_64", 1}, {"Debian5", 1}, {"Debian5_64", 1}, {"Debian6", 1},
    {"Debian6_64", 1}, {"Debian7", 1}, {"Debian7_64", 1}, {"Debian8", 1}, {"Debian8_64", 1},
    {"Debian9", 1}, {"Debian9_64", 1}, {"Debian_64", 0}, {"DOS", 0}, {"Fedora", 0},
    {"Fedora_64", 0}, {"FreeBSD", 0}, {"FreeBSD_64", 0}, {"Gentoo", 0}, {"Gentoo_64", 0},
    {"JRockitVE", 0}, {"L4", 0}, {"Linux", 0}, {"Linux22", 0}, {"Linux24", 0}, {"Linux24_64", 0},
    {"Linux26", 0}, {"Linux26_64", 0}, {"Linux_64", 0}, {"Lubuntu", 1}, {"Lubuntu_64", 1},
    {"MacOS", 0}, {"MacOS1010_64", 0}, {"MacOS1011_64", 0}, {"MacOS1012_64", 0},
    {"MacOS1013_64", 0}, {"MacOS106", 0}, {"MacOS106_64", 0}, {"MacOS107_64", 0},
    {"MacOS108_64", 0}, {"MacOS109_64", 0}, {"MacOS_64", 0}, {"Mageia", 1}, {"Mageia_64", 1},
    {"Mandriva", 0}, {"Mandriva_64", 0}, {"NetBSD", 0}, {"NetBSD_64", 0}, {"Netware", 0},
    {"OpenBSD", 0}, {"OpenBSD_64", 0}, {"OpenMandriva_Lx", 1}, {"OpenMandriva_Lx_64", 1},
    {"OpenSolaris", 0}, {"OpenSolaris_64", 0}, {"OpenSUSE", 0}, {"OpenSUSE_64", 0},
    {"OpenSUSE_Leap_64", 1}, {"OpenSUSE_Tumbleweed", 1}, {"OpenSUSE_Tumbleweed_64", 1},
    {"Oracle", 0}, {"Oracle4", 1}, {"Oracle4_64", 1}, {"Oracle5", 1}, {"Oracle5_64", 1},
    {"Oracle6", 1}, {"Oracle6_64", 1}, {"Oracle7_64", 1}, {"Oracle8_64", 1}, {"Oracle9_64", 1},
    {"Oracle_64", 0}, {"OS2", 0}, {"OS21x", 0}, {"OS2ArcaOS", 0}, {"OS2eCS", 0}, {"OS2Warp3", 0},
    {"OS2Warp4", 0}, {"OS2Warp45", 0}, {"Other", 0}, {"Other_64", 0}, {"PCLinuxOS", 1},
    {"PCLinuxOS_64", 1}, {"QNX", 0}, {"RedHat", 0}, {"RedHat3", 1}, {"RedHat3_64", 1},
    {"RedHat4", 1}, {"RedHat4_64", 1}, {"RedHat5", 1}, {"RedHat5_64", 1}, {"RedHat6", 1},
    {"RedHat6_64", 1}, {"RedHat7_64", 1}, {"RedHat8_64", 1}, {"RedHat9_64", 1}, {"RedHat_64", 0},
    {"Solaris", 0}, {"Solaris10U8_or_later", 0}, {"Solaris10U8_or_later_64", 0},
    {"Solaris11_64", 0}, {"Solaris_64", 0}, {"SUSE_LE", 1}, {"SUSE_LE_64", 1}, {"Turbolinux", 0},
    {"Turbolinux_64", 0}, {"Ubuntu", 0}, {"Ubuntu10", 1}, {"Ubuntu10_64", 1}, {"Ubuntu10_LTS", 1},
    {"Ubuntu10_LTS_64", 1}, {"Ubuntu11", 1}, {"Ubuntu11_64", 1}, {"Ubuntu12", 1},
    {"Ubuntu12_64", 1}, {"Ubuntu12_LTS", 1}, {"Ubuntu12_LTS_64", 1}, {"Ubuntu13", 1},
    {"Ubuntu13_64", 1}, {"Ubuntu14", 1}, {"Ubuntu14_64", 1}, {"Ubuntu14_LTS", 1},
    {"Ubuntu14_LTS_64", 1}, {"Ubuntu15", 1}, {"Ubuntu15_64", 1}, {"Ubuntu16", 1},
    {"Ubuntu16_64", 1}, {"Ubuntu16_LTS", 1}, {"Ubuntu16_LTS_64", 1}, {"Ubuntu17", 1},
    {"Ubuntu17_64", 1}, {"Ubuntu18", 1}, {"Ubuntu18_64", 1}, {"Ubuntu18_LTS", 1},
    {"Ubuntu18_LTS_64", 1}, {"Ubuntu19", 1}, {"Ubuntu19_64", 1}, {"Ubuntu20_64", 1},
    {"Ubuntu20_LTS_64", 1}, {"Ubuntu21_64", 1}, {"Ubuntu22_64", 1}, {"Ubuntu22_LTS_64", 1},
    {"Ubuntu23_64", 1}, {"Ubuntu24_LTS_64", 2}, {"Ubuntu_64", 0}, {"VBoxBS_64", 0},
    {"Windows10", 0}, {"Windows10_64", 0}, {"Windows11_64", 0}, {"Windows2000", 0},
    {"Windows2003", 0}, {"Windows2003_64", 0}, {"Windows2008", 0}, {"Windows2008_64", 0},
    {"Windows2012_64", 0}, {"Windows2016_64", 0}, {"Windows2019_64", 0}, {"Windows2022_64", 1},
    {"Windows2025_64", 2}, {"Windows31", 0}, {"Windows7", 0}, {"Windows7_64", 0}, {"Windows8", 0},
    {"Windows81", 0}, {"Windows81_64", 0}, {"Windows8_64", 0}, {"Windows95", 0}, {"Windows98", 0},
    {"WindowsMe", 0}, {"WindowsNT", 0}, {"WindowsNT3x", 0}, {"WindowsNT4", 0}, {"WindowsNT_64", 0},
    {"WindowsVista", 0}, {"WindowsVista_64", 0}, {"WindowsXP", 0}, {"WindowsXP_64", 0},
    {"Xandros", 0}, {"Xandros_64", 0}, {"Xubuntu", 1}, {"Xubuntu_64", 1},
};
// clang-format on

// Lower case, letters and digits only: "Ubuntu64" and "Linux2.6" differ from
// "Ubuntu_64" and "Linux26" by nothing but a separator.
std::string lower(const char* s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127. Separators are kept here, which lets this form
    // tell "Ubuntu_64" from "Ubuntu64" where folded cannot.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Drops whatever is not a letter or digit, so "Linux2.6" and "Linux26" both become "linux26" and
// have distance 0.
std::string folded(const char* s) {
    std::string out;
    for (; *s; s++)
        if (isalnum(static_cast<unsigned char>(*s)))
            out += static_cast<char>(tolower(static_cast<unsigned char>(*s)));
    return out;
}

}  // namespace

// Separators count here, so "Ubuntu64" is not found although "ubuntu_64" is. A hit says only that
// some listed release knows the id; the caller must compare first_release with its own release, as
// "Ubuntu24_LTS_64" starts at index 2, "7.1.12". The pointer leads into the static table and must
// not be freed.
const GUEST_OS_TYPE* find_guest_os_type(const std::string& id) {
    for (const GUEST_OS_TYPE& t : kTypes)
        if (strcasecmp(t.id, id.c_str()) == 0) return &t;
    return nullptr;
}

// Makes no exact lookup first: a known id in any case comes back in the table's spelling, with
// both distances 0.
std::string nearest_guest_os_type(const std::string& id) {
    std::string wanted = folded(id.c_str()), spelled = lower(id.c_str());
    const char* best = nullptr;
    size_t best_distance = 0, best_spelling = 0;
    for (const GUEST_OS_TYPE& t : kTypes) {
        size_t d = edit_distance(wanted, folded(t.id));
        // Between ids as near as each other, the one spelled nearer.
        size_t s = edit_distance(spelled, lower(t.id));
        // The first entry is taken unconditionally, so the zero start values are never compared.
        // For "Oracle_74", "Oracle4", "Oracle7_64" and "Oracle_64" are each one edit away when
        // folded; spelled out they are two, two and one away, so "Oracle_64" wins. On a full tie
        // the earlier entry stays, which makes table order matter: "Debian13" gives "Debian10",
        // not "Debian11" or "Debian12".
        if (!best || d < best_distance || (d == best_distance && s < best_spelling)) {
            best = t.id;
            best_distance = d;
            best_spelling = s;
        }
    }
    // Few edits, and none beyond a quarter of the name: "Ubuntu64" finds
    // "Ubuntu_64", "CentOS" finds nothing rather than "Gentoo".
    if (!best || best_distance > 3 || best_distance * 4 > wanted.size()) return "";
    // The limit grows with the folded length: four characters allow one edit, so "Linx" gives
    // "Linux", eight allow two, and three edits need at least twelve. An id without letters or
    // digits has length 0 and is at least two edits from every entry, so it never gets here.
    return best;
}

const GUEST_OS_TYPE* guest_os_types(size_t& count) {
    // The array's length is known only in this file; the returned pointer does not carry it, hence
    // the separate count.
    count = std::size(kTypes);
    return kTypes;
}
