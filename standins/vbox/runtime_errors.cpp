// The table of runtime errors (see runtime_errors.h).
#include "runtime_errors.h"

namespace vboxstub {

namespace {

// Holds a fixed table of runtime errors and answers two questions about it: which entry has a
// given id, and whether a scenario's release raises that id. The second lookup builds on the first
// and compares the entry's starting release with the scenario's version. The table is constant, so
// the lookups share no changing state.
constexpr unsigned kSuspend = kRuntimeErrorSuspend, kNoWait = kRuntimeErrorNoWait;

// Shared by the DrvVD and DevATA entries, as are the next two texts, so the two sources report the
// same condition in the same words.
const char kDiskFull[] =
    "Host system reported disk full. VM execution is suspended. You can resume after freeing "
    "some space";
const char kTooBig[] =
    "Host system reported that the file size limit of the host file system has been exceeded. "
    "VM execution is suspended. You need to move your virtual hard disk to a filesystem which "
    "allows bigger files";
const char kIscsi[] =
    "The iSCSI target has stopped responding. VM execution is suspended. You can resume when it "
    "is available again";
const char kStale[] =
    "The file became stale (often due to a restarted NFS server). VM execution is suspended. You "
    "can resume when it is available again";

// EM.cpp (HostMemoryLow), DrvVD.cpp (drvvdMediaExIoReqWarning*), DevATA.cpp
// (ataR3Warning*); the same in 6.1.38, 7.0.18 and 7.1.12 except where noted.
const KNOWN_RUNTIME_ERROR kKnown[] = {
    {"HostMemoryLow", kSuspend, nullptr, 0, 0,
     "Unable to allocate and lock memory. The virtual machine will be paused. Please close "
     "applications to free up memory or close the VM"},
    {"DrvVD_DISKFULL", kSuspend | kNoWait, "VD#0: Host disk full", 0, 0, kDiskFull},
    {"DrvVD_FILETOOBIG", kSuspend | kNoWait, "VD#0: File too big", 0, 0, kTooBig},
    {"DrvVD_ISCSIDOWN", kSuspend | kNoWait, "VD#0: iSCSI target unavailable", 0, 0, kIscsi},
    {"DrvVD_DEKMISSING", kSuspend | kNoWait, "VD#0: DEK is missing", 0, 0,
     "VD: The DEK for this disk is missing"},
    {"DevATA_DISKFULL", kSuspend | kNoWait, "PIIX3 ATA: Host disk full", 0, 0, kDiskFull},
    {"DevATA_FILETOOBIG", kSuspend | kNoWait, "PIIX3 ATA: File too big", 0, 0, kTooBig},
    {"DevATA_ISCSIDOWN", kSuspend | kNoWait, "PIIX3 ATA: iSCSI target unavailable", 0, 0, kIscsi},
    // Not in 6.1.38's DevATA.cpp.
    {"DevATA_FILESTALE", kSuspend | kNoWait, "PIIX3 ATA: File handle became stale", 7, 0, kStale},
};

}  // namespace

// Compares ids exactly, including case, and returns null for an unknown one. The result points
// into the static table, so it stays valid and must not be freed.
const KNOWN_RUNTIME_ERROR* find_runtime_error(const std::string& id) {
    for (const KNOWN_RUNTIME_ERROR& k : kKnown)
        if (id == k.id) return &k;
    return nullptr;
}

// DevATA_FILESTALE starts at 7.0, so 6.1.38 gives false and 7.0.18 true, while entries marked 0, 0
// have no lower limit. An unknown id gives false.
bool release_raises(const SCENARIO& sc, const std::string& id) {
    const KNOWN_RUNTIME_ERROR* k = find_runtime_error(id);
    return k && version_at_least(sc, k->since_major, k->since_minor, 0);
}

}  // namespace vboxstub
