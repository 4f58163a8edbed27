// Reads arbitrary bytes as what VBoxManage printed: the pure readers (result
// code, state, version and refused versions, snapshot list, statistics
// counters, disk UUID) and the VM operations that test the printed text
// themselves (host info, registration, disk registration, extension packs,
// stale snapshots, network counters, state poll, stale VM removal), which
// get the bytes through the runner's executor seam: nothing is spawned.
// Sleeps between retries run on a test clock. Beyond memory faults, leaks
// and hangs, it checks that a field value stays one argument word whatever
// it holds, and that what the readers return keeps the shape their callers
// rely on. The runner's trace files go to a per-process scratch directory.
// Run with a file argument to replay one input.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "lib/clock.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"
#include "wrapper/startup_rules.h"

namespace {

void remove_scratch() {
    for (const char* name : {"vbox_trace.txt", "vbox_replay.txt"}) {
        unlink((scratch_dir + "/" + name).c_str());
    }
    rmdir(scratch_dir.c_str());
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& s : whole) {
        if (at < part.size() && part[at] == s) ++at;
    }
    return at == part.size();
}

void drive_pure_readers(const std::string& out) {
    parse_com_result(out);

    std::string version = version_from_output(out);
    require(version.find_first_of("\r\n") == std::string::npos);
    is_incompatible_vbox_version(version);
    int major = 0, minor = 0, release = 0;
    if (parse_version_triple(version, major, minor, release)) {
        version_above(major, minor, release, 4, 2, 0);
    }

    std::string state;
    if (parse_vm_state(out, state)) {
        require(state.find('"') == std::string::npos);
        flags_for_vm_state(state);
    }

    std::vector<std::string> kept_current = stale_snapshot_uuids(out, false);
    std::vector<std::string> all = stale_snapshot_uuids(out, true);
    for (const std::string& uuid : all) require(uuid.find_first_of(")\n") == std::string::npos);
    // Keeping the current snapshot can only drop entries, never add or reorder.
    require(is_subsequence(kept_current, all));

    sum_statistics_counters(out);
    std::string uuid;
    text_after(out, "(UUID: ", ')', uuid);
}

// The printed text reaches VBoxManage again as a snapshot UUID or VM name.
void check_value_stays_one_word(const std::string& value) {
    VBM_COMMAND c;
    c.lit("snapshot \"").val(value).lit("\" ").lit("delete \"").val(value).lit("\" ");
    require(c.words() == std::vector<std::string>({"snapshot", value, "delete", value}));
}

void drive_vm_operations(const std::string& out) {
    set_vbm_executor([&out](const std::vector<std::string>&, std::string& output) {
        output = out;
        return 0;
    });
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    VIRTUAL_MACHINE vm;
    vm.vm_base_name = vm.vm_name = "kavro_fuzz";
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy.img";
    vm.virtualbox_version = version_from_output(out);
    std::string message;
    vm.check_hypervisor_ready(message);
    vm.is_vm_registered();
    vm.is_disk_registered();
    vm.has_remote_desktop_extpack();
    vm.delete_stale_snapshots(false);
    double bytes = 0;
    vm.read_bytes_received(bytes);
    vm.poll(false);
    vm.remove_stale_vm();
    set_vbm_executor(nullptr);
    // The trace files grow with every command; start each input afresh.
    unlink("vbox_trace.txt");
    unlink("vbox_replay.txt");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_fuzzer_options(argc, argv);
    if (!make_scratch_dir("keldrun-vbm")) abort();
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out(reinterpret_cast<const char*>(data), size);
    drive_pure_readers(out);
    check_value_stays_one_word(out);
    if (!enter_scratch_dir()) return 0;
    drive_vm_operations(out);
    leave_scratch_dir();
    return 0;
}
