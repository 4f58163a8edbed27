// Job description reader.
#include "wrapper/job_file.h"

#include <stdio.h>

#include <string>

#include "api/file_names.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "lib/xml_reader.h"
#include "vm/virtual_machine.h"
#include "wrapper/shared_files.h"

// The guest controls "shared", so names looked up there must stay inside it.
static void add_shared_name(const char* key, const std::string& name,
                            std::vector<std::string>* list, std::string* single) {
    const char* why = nullptr;
    if (name.size() > 255) why = "longer than 255 characters";
    if (!is_plain_file_name(name)) why = "not a plain file name";
    if (why) {
        log_msg("parse_job_file(): refusing %s '%s': %s\n", key, name.c_str(), why);
        return;
    }
    if (list) list->push_back(name);
    if (single) *single = name;
}

static bool read_strings(XML_READER& xp, VIRTUAL_MACHINE& vm) {
    return xp.read_string("vm_disk_controller_type", vm.vm_disk_controller_type) ||
           xp.read_string("vm_disk_controller_model", vm.vm_disk_controller_model) ||
           xp.read_string("os_name", vm.os_name) ||
           xp.read_string("memory_size_mb", vm.memory_size_mb);
}

// The host port is the checkpoint's or one picked free, never the job's;
// the element is still taken as known, so that it draws no warning here
// (the job check explains it).
static bool read_ignored_host_port(XML_READER& xp) {
    int ignored = 0;
    return xp.read_int("pf_host_port", ignored);
}

static bool read_numbers_and_flags(XML_READER& xp, VIRTUAL_MACHINE& vm) {
    return xp.read_double("job_duration", vm.job_duration) ||
           xp.read_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval) ||
           xp.read_string("fraction_done_filename", vm.fraction_done_filename) ||
           xp.read_bool("enable_vorn_dataformat", vm.enable_vorn_dataformat) ||
           xp.read_bool("enable_network", vm.enable_network) ||
           xp.read_bool("enable_shared_directory", vm.enable_shared_directory) ||
           xp.read_bool("enable_floppyio", vm.enable_floppyio) ||
           xp.read_bool("enable_remotedesktop", vm.enable_remotedesktop) ||
           xp.read_int("pf_guest_port", vm.pf_guest_port) || read_ignored_host_port(xp);
}

static bool read_shared_names(XML_READER& xp, VIRTUAL_MACHINE& vm) {
    std::string name;
    if (xp.read_string("copy_to_shared", name)) {
        add_shared_name("copy_to_shared", name, &vm.copy_to_shared, nullptr);
    } else if (xp.read_string("trickle_trigger_file", name)) {
        add_shared_name("trickle_trigger_file", name, &vm.trickle_trigger_files, nullptr);
    } else if (xp.read_string("completion_trigger_file", name)) {
        // An empty element clears the setting, as "no completion trigger".
        if (name.empty()) {
            vm.completion_trigger_file.clear();
        } else {
            add_shared_name("completion_trigger_file", name, nullptr, &vm.completion_trigger_file);
        }
    } else {
        return false;
    }
    return true;
}

bool read_job_setting(XML_READER& xp, VIRTUAL_MACHINE& vm) {
    return read_strings(xp, vm) || read_numbers_and_flags(xp, vm) || read_shared_names(xp, vm);
}

static int read_settings(XML_READER& xp, VIRTUAL_MACHINE& vm) {
    while (true) {
        if (xp.get_tag()) return ERR_XML_PARSE;
        if (!xp.is_tag) {
            log_msg("parse_job_file(): unexpected text %s\n", xp.tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;
        if (read_job_setting(xp, vm)) continue;
        log_msg("parse_job_file(): unexpected tag %s\n", xp.tag);
    }
}

int parse_job_file_at(VIRTUAL_MACHINE& vm, const char* path) {
    FILE* f = open_file(path, "r");
    if (!f) {
        log_msg("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    TEXT_STREAM stream;
    stream.init_file(f);
    XML_READER xp;
    xp.init(&stream);
    int rc = xp.read_root("vbox_job") ? read_settings(xp, vm) : ERR_XML_PARSE;
    fclose(f);
    return rc;
}

int parse_job_file(VIRTUAL_MACHINE& vm) {
    char path[1024];
    resolve_filename("vbox_job.xml", path, sizeof(path));
    return parse_job_file_at(vm, path);
}
