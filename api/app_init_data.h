// APP_INIT_DATA: everything the client tells the application about the job,
// the host, the user and the preferences, read from the slot directory's
// init_data.xml. The runtime keeps one process-wide record; the wrapper
// works on copies of it.
//
// Ownership: the record owns project_preferences (a heap text, or null). A
// copy gets its own duplicate of that text; destruction frees it. clear()
// nulls the pointer without freeing it, so a caller frees it first.
//
// parse_init_data_file() returns 0, or ERR_XML_PARSE for a missing root or a
// missing end tag (with a line on standard error; what was read stays), or
// the code of a failed project or global preference section. Host and proxy
// section errors do not stop the read. write_init_data() returns 0.
//
// Threads: a record is not locked; one thread at a time per record.
#pragma once

#include <cstdio>

#include "init_data/global_prefs.h"
#include "init_data/host_info.h"
#include "init_data/proxy_info.h"

class APP_INIT_DATA {
  public:
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole element as read: its start tag line, inner lines, end tag line.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char kavro_dir[256];
    char wu_name[256];
    char result_name[256];  // left empty when the client's name is longer
    // Digest of the whole result name as read, however long, "" when none was
    // read: the VM's name comes from it, so that names alike in their first
    // 255 characters still give different VMs.
    char result_name_md5[33];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 when the client gives none
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // seconds of earlier runs of this job
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;      // bytes
    double rsc_disk_bound;        // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // -1 selects the mapped file instead of a System V segment
    double wu_cpu_time;        // CPU seconds of earlier runs of this job

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Every field to its default; project_preferences to null, not freed.
    void clear();
};

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
int write_init_data(FILE* f, const APP_INIT_DATA& aid);
