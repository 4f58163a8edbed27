// Snapshots of the stand-in VBoxManage: take, delete, list, restore and
// restorecurrent. A snapshot remembers how long the guest had run, so a VM
// started from a restored online snapshot resumes the guest from there.
#include <cstdio>

#include "com_error.h"
#include "manage.h"

namespace vboxstub {

// Keeps a machine's snapshots as a flat list in which each entry names its parent by uuid, and
// edits that list for the snapshot commands. cmd_snapshot checks the action, finds the machine and
// passes control on. For a running or paused VM, take and remove first have the VM process do its
// part through send_to_vm; that releases the lock, so they fetch the machine by uuid again before
// changing the list. Restoring needs a VM that is not online and turns the snapshot into the
// machine's saved or powered-off state. Changes are saved before success is printed.
static int no_snapshots() {
    printf("This machine does not have any snapshots\n");
    return 1;
}

static int snapshot_not_found(const std::string& key) {
    return com_error("Could not find a snapshot named '" + key + "'", VBOX_E_OBJECT_NOT_FOUND,
                     "MachineWrap", "IMachine");
}

// A description follows its name on a line of its own, then starts a line:
// always in 6.1, from 7.0 only when it has several lines (showSnapshots,
// VBoxManageInfo.cpp 6.1.38 and 7.0.18).
static void list_tree(CONTEXT& ctx, const MACHINE& m, const std::string& parent,
                      const std::string& prefix) {
    bool one_line = version_at_least(ctx.scenario, 7, 0, 0);
    // Each call scans the whole list for the children of one parent and prints each child's
    // subtree before the next child. The first call passes an empty parent, which selects the
    // roots. Every level adds three blanks to the prefix, so a root is indented by three and its
    // child by six.
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        printf("   %sName: %s (UUID: %s)%s\n", prefix.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        bool own_lines = !one_line || s.description.find('\n') != std::string::npos;
        if (!s.description.empty())
            printf(own_lines ? "   %sDescription:\n%s\n" : "   %sDescription: %s\n", prefix.c_str(),
                   s.description.c_str());
        list_tree(ctx, m, s.uuid, prefix + "   ");
    }
}

// Records a new snapshot below the current one and makes it current. The uuid is a copy because
// the machine it came from is looked up again after the wait for the VM process.
static int take(CONTEXT& ctx, const std::string uuid, const ARGS& a) {
    if (a.size() < 3) return syntax_error("Missing snapshot name");
    std::string name = a[2], description, v;
    bool live = false;
    ARG_CURSOR c(a, 3);
    while (c.next()) {
        live |= c.opt == "--live";
        if (c.opt == "--live" || c.opt == "--pause") continue;
        // The value of --uniquename is required and then ignored; only --description keeps its
        // value.
        if (c.opt != "--description" && c.opt != "--uniquename") return unknown_option(c.opt);
        if (!c.value(v)) return missing_value(c.opt);
        if (c.opt == "--description") description = v;
    }
    MACHINE* m = ctx.reg.machine(uuid);
    std::string state = vm_state(ctx, *m);
    // The parent is the current snapshot, or empty for the first one, which makes it a root. The
    // saved guest time stands for a VM that is not running and is replaced below for one that is.
    SNAPSHOT s{new_uuid(), m->current_snapshot, name, description, false, m->saved_guest_time};
    if (state == "running" || state == "paused") {
        std::string request = "snapshot " + std::to_string(ctx.scenario.snapshot_seconds);
        if (live) request += " live";  // only --live keeps a running VM running
        // The wait covers the duration asked for plus 60 seconds, so a scenario with long
        // snapshots does not run into the timeout.
        int sent = send_to_vm(ctx, uuid, request, 60 + ctx.scenario.snapshot_seconds);
        if (sent == -2)  // a power-off cancelled it (a stand-in text)
            return com_error("Failed to take snapshot: the operation was canceled",
                             NS_ERROR_FAILURE, "SessionMachine", "IMachine");
        if (sent != 0)
            return com_error("Failed to take snapshot: the machine stopped",
                             VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
        // Read after the acknowledgement, so the guest time includes what ran up to the end of the
        // request.
        RUN_STATE rs;
        read_run_state(ctx.paths.run_dir(uuid), rs);
        s.online = true;
        s.guest_time = rs.guest_time;
        // The lock was released during the wait, so the earlier pointer is replaced, and the
        // command ends with 1 if the machine has gone.
        m = ctx.reg.machine(uuid);
        if (!m) return 1;
    } else if (is_online_state(state)) {
        // Reached for online states other than running and paused, such as a VM that is already
        // taking a snapshot.
        return com_error(
            "Cannot take a snapshot of the machine while it is changing the state "
            "(machine state: " +
                state + ")",
            VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
    } else {
        // A snapshot of a saved machine counts as online, so restoring it gives a saved machine
        // again and not a powered-off one.
        s.online = state == "saved";
    }
    m->snapshots.push_back(s);
    m->current_snapshot = s.uuid;
    ctx.save();
    print_progress();
    printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    return 0;
}

// Deletes one snapshot and joins its child, if there is one, to its parent. More than one child is
// refused before the VM process is asked or the list changed.
static int remove(CONTEXT& ctx, const std::string uuid, const ARGS& a) {
    if (a.size() < 3) return syntax_error("Missing snapshot name");
    if (a.size() > 3) return unknown_option(a[3]);
    MACHINE* m = ctx.reg.machine(uuid);
    SNAPSHOT* s = m->snapshot(a[2]);
    if (!s) return snapshot_not_found(a[2]);
    int children = 0;
    for (const SNAPSHOT& o : m->snapshots) children += o.parent == s->uuid;
    if (children > 1)
        return com_error("Snapshot '" + s->name + "' of the machine '" + m->name +
                             "' has more than one child snapshot (" + std::to_string(children) +
                             ")",
                         VBOX_E_INVALID_OBJECT_STATE, "SnapshotWrap", "ISnapshot");
    // Copies, because s points into the snapshot list, and both the machine and that list may be
    // different after send_to_vm.
    std::string snap = s->uuid, name = s->name;
    std::string state = vm_state(ctx, *m);
    if (state == "running" || state == "paused") {
        std::string request = "delete " + std::to_string(ctx.scenario.snapshot_seconds);
        if (send_to_vm(ctx, uuid, request, 60 + ctx.scenario.snapshot_seconds) != 0)
            return com_error("Snapshot operation failed: the machine stopped",
                             VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
        m = ctx.reg.machine(uuid);
        // The search uses the uuid this time, so it finds the same snapshot whatever key the user
        // gave.
        if (!m || !(s = m->snapshot(snap))) return 1;
    } else if (is_online_state(state)) {
        return com_error("Invalid machine state: " + state, VBOX_E_INVALID_VM_STATE,
                         "SessionMachine", "IMachine");
    }
    std::string parent = s->parent;
    // With a chain A, B, C, deleting B makes A the parent of C, and A becomes current if B was.
    // Deleting a root passes on its empty parent, so its child becomes a root.
    for (SNAPSHOT& o : m->snapshots)
        if (o.parent == snap) o.parent = parent;
    if (m->current_snapshot == snap) m->current_snapshot = parent;
    // The pointer's distance from the start of the list gives the index to erase. After this s is
    // no longer valid, which is why the message uses the copies.
    m->snapshots.erase(m->snapshots.begin() + (s - m->snapshots.data()));
    ctx.save();
    printf("Deleting snapshot '%s' (%s)\n", name.c_str(), snap.c_str());
    print_progress();
    return 0;
}

// All refusals come before the first change, so a failed restore alters none of the fields set
// below. An empty list is reported ahead of an unknown key, and both ahead of an online VM.
static int restore(CONTEXT& ctx, MACHINE& m, const std::string& key) {
    std::string state = vm_state(ctx, m);
    if (m.snapshots.empty()) return no_snapshots();
    SNAPSHOT* s = m.snapshot(key);
    if (!s) return snapshot_not_found(key);
    if (is_online_state(state))
        return com_error(
            "Cannot delete the current state of the running machine (machine state: " + state + ")",
            VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
    m.state = s->online ? "saved" : "poweroff";
    // For an online snapshot cmd_startvm hands this time to the new VM process; for a powered-off
    // machine it passes 0 instead.
    m.saved_guest_time = s->guest_time;
    m.state_time = wall_seconds();
    // The restored snapshot becomes current, so the next one taken is its child.
    m.current_snapshot = s->uuid;
    ctx.save();
    printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    print_progress();
    return 0;
}

int cmd_snapshot(CONTEXT& ctx, const ARGS& a) {
    if (a.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = a[1];
    if (action != "take" && action != "delete" && action != "list" && action != "restore" &&
        action != "restorecurrent")
        return syntax_error("Invalid parameter '" + action + "'");
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    if (action == "take") return take(ctx, m->uuid, a);
    if (action == "delete") return remove(ctx, m->uuid, a);
    if (action == "list") {
        // Both options are accepted but do not change the output format.
        for (size_t i = 2; i < a.size(); ++i)
            if (a[i] != "--details" && a[i] != "--machinereadable") return unknown_option(a[i]);
        if (m->snapshots.empty()) return no_snapshots();
        list_tree(ctx, *m, "", "");
        return 0;
    }
    if (action == "restorecurrent") {
        if (a.size() > 2) return unknown_option(a[2]);
        // With no current snapshot restore gets the key "-" and not an empty one, so a not-found
        // message still shows something between its quotes.
        return restore(ctx, *m, m->current_snapshot.empty() ? "-" : m->current_snapshot);
    }
    if (a.size() < 3) return syntax_error("Missing snapshot name");
    return restore(ctx, *m, a[2]);
}

}  // namespace vboxstub
