// The table of job settings and the one reader of their values.
#include "wrapper/job_keys.h"

#include <stdio.h>

#include "lib/xml_reader.h"
#include "wrapper/job_description.h"
#include "wrapper/job_elements.h"
#include "wrapper/shared_files.h"

namespace {

using JOB = JOB_DESCRIPTION;

// Each of these builders fills one member pointer and leaves the others null, in the order of
// JOB_KEY's fields: text, seconds, port, flag, names. The reader picks the pointer by kind, so a
// kind paired with the wrong slot would make it go through a null member pointer.
JOB_KEY text(const char* name, std::string JOB::*field) {
    return {name, JOB_TEXT, field, nullptr, nullptr, nullptr, nullptr};
}
JOB_KEY seconds(const char* name, double JOB::*field) {
    return {name, JOB_SECONDS, nullptr, field, nullptr, nullptr, nullptr};
}
// Of these builders, this is the one whose field may be null; read_port tests for that before it
// stores.
JOB_KEY port(const char* name, int JOB::*field) {
    return {name, JOB_PORT, nullptr, nullptr, field, nullptr, nullptr};
}
JOB_KEY flag(const char* name, bool JOB::*field) {
    return {name, JOB_FLAG, nullptr, nullptr, nullptr, field, nullptr};
}
JOB_KEY file_name(const char* name, std::string JOB::*field) {
    return {name, JOB_FILE_NAME, field, nullptr, nullptr, nullptr, nullptr};
}
JOB_KEY file_names(const char* name, std::vector<std::string> JOB::*field) {
    return {name, JOB_FILE_NAMES, nullptr, nullptr, nullptr, nullptr, field};
}

std::string tag_of(const JOB_KEY& key) {
    return std::string("<") + key.name + ">";
}

// Six significant digits at most, without trailing zeros: -2.5 shows as -2.5, -1234567 as
// -1.23457e+06.
std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The guest controls "shared", so names looked up there must stay inside it.
std::string refused_name(const JOB_KEY& key, const std::string& name) {
    // Tested before the name's form, so that an overlong name is reported by the limit alone and
    // not quoted.
    if (name.size() > JOB_FILE_NAME_MAX) {
        return tag_of(key) + " is longer than " + std::to_string(JOB_FILE_NAME_MAX) +
               " characters: a run refuses it";
    }
    if (!is_plain_file_name(name)) {
        return tag_of(key) + " '" + shown_value(name) +
               "' is refused: a run takes only a plain file name (no '/', not '..')";
    }
    return "";
}

JOB_READ read_seconds(XML_READER& xp, JOB& job, const JOB_KEY& key, std::string& why) {
    double v = 0;
    if (!xp.read_double(key.name, v)) return JOB_NOT_READ;
    // The element has been read by now, so the answer is JOB_REFUSED and not JOB_NOT_READ; the
    // field keeps its default or what an earlier element stored. 0 passes.
    if (v < 0) {
        why = tag_of(key) + " " + number_text(v) + " is below 0: a run ignores it";
        return JOB_REFUSED;
    }
    job.*key.seconds = v;
    return JOB_STORED;
}

JOB_READ read_port(XML_READER& xp, JOB& job, const JOB_KEY& key, std::string& why) {
    int v = 0;
    if (!xp.read_int(key.name, v)) return JOB_NOT_READ;
    // Comes before the range check: a port without a field is dropped whatever its number, so
    // 70000 in pf_host_port counts as stored and brings no complaint.
    if (!key.port) return JOB_STORED;
    if (v < 0 || v > JOB_PORT_MAX) {
        why = tag_of(key) + " " + std::to_string(v) + " is not a TCP port (1 to " +
              std::to_string(JOB_PORT_MAX) + "; 0 for none): a run ignores it";
        return JOB_REFUSED;
    }
    job.*key.port = v;
    return JOB_STORED;
}

JOB_READ read_names(XML_READER& xp, JOB& job, const JOB_KEY& key, std::string& why) {
    std::string name;
    if (!xp.read_string(key.name, name)) return JOB_NOT_READ;
    // An empty single name clears the setting, as "none".
    if (key.kind == JOB_FILE_NAME && name.empty()) {
        (job.*key.text).clear();
        return JOB_STORED;
    }
    // An empty name of the repeatable kind gets here too, since only the single kind treats empty
    // as "none".
    why = refused_name(key, name);
    if (!why.empty()) return JOB_REFUSED;
    // A repeated single name replaces the earlier one, while a list keeps them in file order.
    if (key.kind == JOB_FILE_NAME) {
        job.*key.text = name;
    } else {
        (job.*key.names).push_back(name);
    }
    return JOB_STORED;
}

}  // namespace

// Built on the first call and never changed after, so the pointers find_job_key hands out into it
// stay valid between calls.
const std::vector<JOB_KEY>& job_keys() {
    static const std::vector<JOB_KEY> keys = {
        text("vm_disk_controller_type", &JOB::vm_disk_controller_type),
        text("vm_disk_controller_model", &JOB::vm_disk_controller_model),
        text("os_name", &JOB::os_name),
        text("memory_size_mb", &JOB::memory_size_mb),
        seconds("job_duration", &JOB::job_duration),
        seconds("minimum_checkpoint_interval", &JOB::minimum_checkpoint_interval),
        text("fraction_done_filename", &JOB::fraction_done_filename),
        flag("enable_vorn_dataformat", &JOB::enable_vorn_dataformat),
        flag("enable_network", &JOB::enable_network),
        flag("enable_shared_directory", &JOB::enable_shared_directory),
        flag("enable_floppyio", &JOB::enable_floppyio),
        flag("enable_remotedesktop", &JOB::enable_remotedesktop),
        port("pf_guest_port", &JOB::pf_guest_port),
        port("pf_host_port", nullptr),
        file_names("copy_to_shared", &JOB::copy_to_shared),
        file_names("trickle_trigger_file", &JOB::trickle_trigger_files),
        file_name("completion_trigger_file", &JOB::completion_trigger_file),
        file_name("guest_failure_file", &JOB::guest_failure_file),
    };
    return keys;
}

// Exact, case-sensitive match; null for an unknown name, which the caller must test.
const JOB_KEY* find_job_key(const std::string& name) {
    for (const JOB_KEY& k : job_keys()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// Tries the keys in turn until one stores or refuses the value. A known name with an unreadable
// value falls through the remaining keys and ends as JOB_NOT_READ, just like an unknown name; a
// caller that must tell them apart can look the name up with find_job_key.
JOB_READ read_job_key(XML_READER& xp, JOB_DESCRIPTION& job, std::string& why) {
    // Drops the reason of an earlier call, so that why is empty unless this element is refused.
    why.clear();
    for (const JOB_KEY& key : job_keys()) {
        JOB_READ r = JOB_NOT_READ;
        switch (key.kind) {
            case JOB_TEXT:
                r = xp.read_string(key.name, job.*key.text) ? JOB_STORED : JOB_NOT_READ;
                break;
            case JOB_SECONDS:
                r = read_seconds(xp, job, key, why);
                break;
            case JOB_PORT:
                r = read_port(xp, job, key, why);
                break;
            case JOB_FLAG:
                r = xp.read_bool(key.name, job.*key.flag) ? JOB_STORED : JOB_NOT_READ;
                break;
            case JOB_FILE_NAME:
            case JOB_FILE_NAMES:
                r = read_names(xp, job, key, why);
                break;
        }
        // A refusal ends the walk as well, because the tokens of the element are already consumed.
        if (r != JOB_NOT_READ) return r;
    }
    return JOB_NOT_READ;
}

// Length is judged first, then the kind. For example "abc" in job_duration gives "takes a number
// of seconds, not 'abc'", while 256 characters there exceed the limit of 255 and are reported by
// their count alone.
std::string job_value_not_read(const JOB_KEY& key, const std::string& value, bool nested) {
    std::string tag = tag_of(key);
    bool text_kind =
        key.kind == JOB_TEXT || key.kind == JOB_FILE_NAME || key.kind == JOB_FILE_NAMES;
    size_t most = text_kind ? JOB_TEXT_MAX : JOB_NUMBER_TEXT_MAX;
    if (value.size() > most) {
        return tag + " is " + std::to_string(value.size()) + " characters long, more than the " +
               std::to_string(most) + " a run reads: a run ignores it";
    }
    std::string seen = value.empty() ? "nothing" : "'" + shown_value(value) + "'";
    // Overrides the text found, since value holds just the first run of text and may be empty
    // although the element is not.
    if (nested) seen = "an element inside it";
    std::string wanted;
    switch (key.kind) {
        case JOB_FLAG:
            wanted = "1 or 0 (or <" + std::string(key.name) + "/> for 1)";
            break;
        case JOB_SECONDS:
            wanted = "a number of seconds";
            break;
        case JOB_PORT:
            wanted = "a whole number";
            break;
        // Covers the three kinds that text_kind names; a new kind that is not text needs its own
        // case here and in read_job_key.
        default:
            wanted = "plain text";
    }
    return tag + " takes " + wanted + ", not " + seen + "; a run ignores it";
}
