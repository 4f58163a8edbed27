// Pure readers of the text that VBoxManage prints and VirtualBox logs. They
// touch no file, process or global, so they can be tested on recorded output
// and fuzzed. Threads: any.
#pragma once

#include <string>
#include <vector>

#include "vm/vm_state_flags.h"

// The text after the first needle up to the next end character (or the end of
// text). False when needle does not occur.
bool text_after(const std::string& text, const std::string& needle, char end, std::string& out);

// text without any carriage return or line feed.
std::string strip_line_ends(const std::string& text);

// The version text of a "--version" output: its first line that starts with a
// dotted version number, without line ends; VirtualBox may print warning
// lines before it (an unloaded kernel module, LOGNAME not matching the user).
// Without such a line, the whole output without line ends.
std::string version_from_output(const std::string& output);

// Reads "%d.%d.%d" from the start of a version text. False unless all three.
bool parse_version_triple(const std::string& version, int& major, int& minor, int& release);

// Strict lexicographic "a is newer than b".
bool version_above(int a_major, int a_minor, int a_release, int b_major, int b_minor,
                   int b_release);

// The state of a machine-readable showvminfo output. False without "VMState=\"".
bool parse_vm_state(const std::string& output, std::string& state);

// Host ports a machine-readable showvminfo output shows for our own
// forwarding rule ("keldrun,tcp,HOST-IP,PORT,,GUEST") and for the remote
// desktop (the configured "vrdeports=\"PORT\"", else a running server's
// "vrdeport=PORT"); 0 where there is none.
int parse_forwarded_host_port(const std::string& output);
int parse_vrde_port(const std::string& output);

// Run-state flags for a VM state text (VBoxManage's short machine state
// names, VBoxManageInfo.cpp's machineStateToName).
VM_STATE_FLAGS flags_for_vm_state(const std::string& state);

// A VM process still runs in this state: an online state, or guru meditation
// ("gurumeditation", VirtualBox's Stuck), which keeps its process until it is
// powered off.
bool vm_state_has_process(const std::string& state);

// A state the VM only passes through (starting, stopping, saving, restoring,
// the snapshot and teleport states): worth asking about until it settles.
bool vm_state_in_passage(const std::string& state);

// "Changing the VM state from 'OLD' to 'NEW'" anywhere in a VBox.log line
// (releases before 5.0 end it with a period; a line may hold text before it).
// False when the line holds no such text.
bool parse_vm_state_line(const std::string& line, std::string& from, std::string& to);

// What a VMM state line means for the machine state VBoxManage will show,
// after the VM process's own state callback (ConsoleImpl.cpp): `state` is the
// new machine state, or empty when the line leaves it as it is; `known` is
// false for a VMM state name this table does not hold.
struct VMM_STATE_MEANING {
    bool known = true;
    std::string state;
};
VMM_STATE_MEANING machine_state_after(const std::string& vmm_state, const std::string& current);

// The VMM state is one from which the VM process goes away (OFF, DESTROYING,
// TERMINATED, LOAD_FAILURE): only VirtualBox can say how it ended (powered
// off, saved, aborted).
bool vmm_state_is_final(const std::string& vmm_state);
// FATAL_ERROR or FATAL_ERROR_LS: stopped by a fatal error, which only a
// power-off leads on from.
bool vmm_state_is_fatal_error(const std::string& vmm_state);

// "N messages from group VM (#n), muting it." (or the form without a group
// name, which may be the VM group): the log stops writing VM state lines.
bool log_line_mutes_vm_group(const std::string& line);

// UUIDs of the snapshots a "snapshot list" output asks to delete, in the
// order they are deleted (from the last line up). The current snapshot, marked
// "*", is kept unless delete_active. A "does not have any snapshots" line ends
// the walk.
std::vector<std::string> stale_snapshot_uuids(const std::string& output, bool delete_active);

// A showhdinfo (showmediuminfo) output's capacity and size on disk, in MB:
// "Capacity:" and "Size on disk:" from 5.0, "Logical size:" and "Current
// size on disk:" before. False unless both are there.
bool parse_medium_sizes(const std::string& output, double& capacity_mb, double& on_disk_mb);

// The new snapshot's UUID that "snapshot take" prints last ("Snapshot taken.
// UUID: ..."): the last UUID-shaped word of the output, since 7.0 translates
// the sentence. False when there is none.
bool parse_taken_snapshot_uuid(const std::string& output, std::string& uuid);

// Sum of every c="N" counter value in debugvm statistics output.
double sum_statistics_counters(const std::string& output);

// The VM process id named by "Process ID: " in a VBox.log. False when absent
// or empty.
bool parse_vm_process_id(const std::string& log, int& pid);

// Drops everything up to and including the first line feed when text is
// longer than 7,999 bytes, so that a tail starts at a whole line.
void trim_tail_to_whole_lines(std::string& text);

// Escapes the characters a shell still reads inside double quotes.
std::string escape_for_double_quotes(const std::string& value);
