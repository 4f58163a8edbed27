// What VirtualBox accepts of the job settings keldrun passes on as they
// stand: the memory size, the CPU count and the disk controller's bus and
// model. A job check holds a job to these before a run meets VirtualBox's
// refusal half-way through making the VM. The words storagectl takes are
// read out of each release's source (scripts/vbox-option-facts writes them
// to tests/fixtures/vbox-facts, and a test holds this table to them); they
// are the same from 6.1 to 7.1. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

// Machine::setMemorySize's range on a 64-bit host, in MB.
constexpr unsigned long long VBOX_MEMORY_MB_MIN = 4;
constexpr unsigned long long VBOX_MEMORY_MB_MAX = 2097152;
// Machine::setCPUCount's range.
constexpr int VBOX_CPUS_MIN = 1;
constexpr int VBOX_CPUS_MAX = 64;

struct STORAGE_BUS {
    const char* name;    // the word "storagectl --add" takes, as shown to a person
    const char* alias;   // another word for the same bus, or nullptr
    const char* models;  // the controller models that fit it, '|' separated
};

// The bus a --add word names, compared without case as VBoxManage compares
// it; null for a word it does not know.
const STORAGE_BUS* find_storage_bus(const std::string& word);

// The controller model a --controller word names, spelt as VirtualBox
// shows it ("IntelAhci" for "intelahci"); "" for a word it does not know.
std::string storage_controller_model(const std::string& word);

// Whether a controller of that model may sit on that bus: VirtualBox
// refuses "sata" with "PIIX4", for one.
bool storage_model_fits(const STORAGE_BUS& bus, const std::string& model);

// Every --add word and every --controller word, lower case, for the test
// that holds them to the source's lists.
std::vector<std::string> storage_bus_words();
std::vector<std::string> storage_controller_words();
