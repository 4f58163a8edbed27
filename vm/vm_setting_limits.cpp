// VirtualBox's limits on the settings a job passes on; see vm_setting_limits.h.
#include "vm/vm_setting_limits.h"

#include <strings.h>

#include <cctype>

namespace {

// The model words as VirtualBox shows them; "virtio-scsi" is another word
// for "VirtIO".
const char* const MODELS[] = {"PIIX3",       "PIIX4",  "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                              "LsiLogicSas", "I82078", "USB",  "NVMe",      "VirtIO"};

// Each model here must be spelt exactly as in MODELS: storage_model_fits compares with case, after
// storage_controller_model has put the caller's word into that spelling.
const STORAGE_BUS BUSES[] = {
    {"ide", nullptr, "PIIX3|PIIX4|ICH6"},
    {"sata", nullptr, "IntelAhci"},
    {"scsi", nullptr, "LsiLogic|BusLogic"},
    {"sas", nullptr, "LsiLogicSas"},
    {"floppy", nullptr, "I82078"},
    {"usb", nullptr, "USB"},
    {"pcie", nullptr, "NVMe"},
    {"virtio-scsi", "virtio", "VirtIO"},
};

// Buses without an alias pass nullptr as b, which matches no word; strcasecmp must not be given a
// null pointer.
bool same_word(const std::string& a, const char* b) {
    return b && strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

const STORAGE_BUS* find_storage_bus(const std::string& word) {
    for (const STORAGE_BUS& b : BUSES) {
        if (same_word(word, b.name) || same_word(word, b.alias)) return &b;
    }
    return nullptr;
}

std::string storage_controller_model(const std::string& word) {
    // MODELS holds only "VirtIO", so this second word needs its own test before the loop.
    if (same_word(word, "virtio-scsi")) return "VirtIO";
    for (const char* m : MODELS) {
        if (same_word(word, m)) return m;
    }
    return "";
}

bool storage_model_fits(const STORAGE_BUS& bus, const std::string& model) {
    std::string known = storage_controller_model(model);
    if (known.empty()) return false;
    std::string models = bus.models;
    // Compares whole '|' pieces, so "LsiLogic" does not match "LsiLogicSas". For "BusLogic" in
    // "LsiLogic|BusLogic" (17 characters), the first piece is 0 to 8 and differs; the second, 9 to
    // 17, matches. After a last piece that differs, at is size + 1, which ends the loop.
    for (size_t at = 0; at <= models.size();) {
        size_t end = models.find('|', at);
        if (end == std::string::npos) end = models.size();
        if (models.compare(at, end - at, known) == 0) return true;
        at = end + 1;
    }
    return false;
}

static std::string lower(const char* word) {
    std::string s = word;
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> storage_bus_words() {
    std::vector<std::string> words;
    for (const STORAGE_BUS& b : BUSES) {
        words.push_back(b.name);
        if (b.alias) words.push_back(b.alias);
    }
    return words;
}

std::vector<std::string> storage_controller_words() {
    std::vector<std::string> words = {"virtio-scsi"};
    for (const char* m : MODELS) words.push_back(lower(m));
    return words;
}
