// A fresh directory for one benchmarked job: its slot, holding a disk image
// and a job description of the given duration, and the VirtualBox
// stand-in's home beside it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

// A new directory under $TMPDIR (or /tmp).
inline std::string make_temp_dir() {
    const char* tmp = getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-bench-XXXXXX";
    if (!mkdtemp(&d[0])) abort();
    return d;
}

struct JOB_SLOT {
    std::string dir = make_temp_dir();
    std::string slot = dir + "/slot";
    std::string home = dir + "/home";

    explicit JOB_SLOT(double job_seconds) {
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        std::ofstream(slot + "/vm_image.vdi") << "disk";
        std::ofstream(slot + "/vbox_job.xml")
            << "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
               "<job_duration>"
            << job_seconds << "</job_duration></vbox_job>\n";
    }
};
