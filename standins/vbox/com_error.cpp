// VirtualBox-style error output (see com_error.h).
#include "com_error.h"

#include <cstdio>

namespace vboxstub {

// One row of the lookup from a numeric result code to the symbolic name printed for it.
struct CODE_NAME {
    unsigned code;
    const char* name;
};

// Holds more codes than the header's enum, so a code that arrives as a plain number still gets its
// name: 0x80BB0010 prints as VBOX_E_TIMEOUT. Each code should appear once, because the search
// stops at the first match.
static const CODE_NAME kNames[] = {
    {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003, "VBOX_E_VM_ERROR"},
    {0x80BB0004, "VBOX_E_FILE_ERROR"},
    {0x80BB0005, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006, "VBOX_E_PDM_ERROR"},
    {0x80BB0007, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008, "VBOX_E_HOST_ERROR"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000A, "VBOX_E_XML_ERROR"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000C, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000D, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000E, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000F, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010, "VBOX_E_TIMEOUT"},
    {0x80BB0011, "VBOX_E_DND_ERROR"},
    {0x80004005, "NS_ERROR_FAILURE"},
    {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80070057, "NS_ERROR_INVALID_ARG"},
    {0x8007000E, "NS_ERROR_OUT_OF_MEMORY"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706BA, "RPC_S_SERVER_UNAVAILABLE"},
    {0x80070005, "E_ACCESSDENIED"},
};

// Searches the table from the top. The result points to a string literal, so the caller must not
// free it and may keep it.
const char* result_code_name(unsigned code) {
    for (const CODE_NAME& n : kNames)
        if (n.code == code) return n.name;
    // An empty string instead of null lets details() test the first character without a null
    // check.
    return "";
}

// Prints the second line of an error. The callee flag is the only difference between the com_error
// and progress_error forms.
static void details(unsigned code, const std::string& component, const std::string& iface,
                    bool callee) {
    const char* name = result_code_name(code);
    // The fallback text needs 11 bytes: "0x", eight hex digits and the terminator.
    char code_text[32];
    // Filled only when the code has no name, which is also the only case in which it is read
    // below. An unlisted 0x80BB0099 therefore prints as "code 0x80bb0099 (0x80bb0099)".
    if (!*name) snprintf(code_text, sizeof code_text, "0x%08x", code);
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s%s\n",
            *name ? name : code_text, code, component.c_str(), iface.c_str(),
            callee ? ", callee nsISupports" : "");
}

// The fixed result 1 lets a handler print the error and leave in one statement, "return
// com_error(...)".
int com_error(const std::string& message, unsigned code, const std::string& component,
              const std::string& interface_name) {
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    details(code, component, interface_name, true);
    return 1;
}

// As the captured failed starts of 6.1 and 7.x hosts print it
// (startvm-error-svm-disabled-6.1-minikube.txt, startvm-error-vmx-no-vmx-7.x-minikube.txt).
int progress_error(const std::string& message, unsigned code, const std::string& component,
                   const std::string& interface_name) {
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    // The false leaves out ", callee nsISupports"; the rest of the output matches com_error.
    details(code, component, interface_name, false);
    return 1;
}

// Compares the word exactly, case included. Each result ends with the word itself in parentheses,
// so a reader of the output can still find it whichever sentence was chosen.
std::string power_up_error_text(const std::string& verr) {
    if (verr == "VERR_VMX_NO_VMX") return "VT-x is not available (VERR_VMX_NO_VMX)";
    if (verr == "VERR_SVM_NO_SVM") return "AMD-V is not available (VERR_SVM_NO_SVM)";
    if (verr == "VERR_SVM_DISABLED")
        return "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)";
    // The older names only reach here for releases before 6.1 (scenario.cpp).
    if (verr == "VERR_VMX_MSR_LOCKED_OR_DISABLED" || verr == "VERR_VMX_MSR_VMXON_DISABLED" ||
        verr == "VERR_VMX_MSR_SMX_VMXON_DISABLED" || verr == "VERR_VMX_MSR_VMX_DISABLED")
        return "VT-x is disabled in the BIOS (" + verr + ")";
    if (verr == "VERR_VMX_MSR_ALL_VMX_DISABLED")
        return "VT-x is disabled in the BIOS for all CPU modes (" + verr + ")";
    if (verr == "VERR_SVM_HOST_SVME_NOT_ENABLED")
        return "Host API has not enabled SVME bit in EFER MSR. (VERR_SVM_HOST_SVME_NOT_ENABLED)";
    if (verr == "VERR_VMX_IN_VMX_ROOT_MODE")
        return "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel "
               "extension, "
               "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)";
    if (verr == "VERR_SVM_IN_USE")
        return "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE)";
    // startvm-error-no-low-memory-7.x-libxml-warning.txt
    if (verr == "VERR_NO_LOW_MEMORY")
        return "Out of memory condition when allocating memory with low physical backing. "
               "(VERR_NO_LOW_MEMORY)";
    if (verr == "VERR_NO_MEMORY" || verr == "VERR_EM_NO_MEMORY")
        return "Failed to allocate memory for the guest (" + verr + ")";
    // A word without a sentence of its own still gives a usable message: "VERR_X" becomes "The
    // virtual machine failed to power up (VERR_X)".
    return "The virtual machine failed to power up (" + verr + ")";
}

// Picks the output by code and returns 1 in each case. The two service failures print fixed texts
// with no Details line and ignore subject; the remaining codes go through com_error and name the
// subject.
int scripted_failure(unsigned code, const std::string& subject) {
    if (code == CO_E_SERVER_EXEC_FAILURE) {
        fprintf(
            stderr,
            "VBoxManage: error: Failed to create the VirtualBox object!\n"
            "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
            "failed (extended info not available)\n"
            "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed "
            "to start.\n");
        return 1;
    }
    if (code == RPC_S_SERVER_UNAVAILABLE) {
        fprintf(stderr,
                "VBoxManage: error: The RPC server is unavailable.\n"
                "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is "
                "unavailable. (extended info not available)\n");
        return 1;
    }
    // This code gets the session-lock wording; a code not handled above or here gets the general
    // sentence below, with its name looked up by details().
    if (code == VBOX_E_INVALID_OBJECT_STATE)
        return com_error(
            "The machine '" + subject + "' is already locked for a session (or being unlocked)",
            code, "MachineWrap", "IMachine");
    return com_error("Operation on '" + subject + "' failed", code, "MachineWrap", "IMachine");
}

// Set by syntax_error, and through it by refusal. Nothing here clears it, so it stays true for the
// rest of the process once one of them has run.
static bool refused = false;

int syntax_error(const std::string& message) {
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    refused = true;
    return 2;
}

// Calls syntax_error for the printed line and the refused flag, then replaces its status 2 with 1.
int refusal(const std::string& message) {
    syntax_error(message);
    return 1;
}

bool call_was_refused() {
    return refused;
}

// Leaves the refused flag alone, so call_was_refused() does not count this error as a refusal.
int plain_error(const std::string& message) {
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    return 1;
}

// Each doubled percent sign prints as one, since the text is a printf format.
void print_progress() {
    fprintf(stderr, "0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
}

}  // namespace vboxstub
