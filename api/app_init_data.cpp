// The init data record: defaults, copies, the reader of init_data.xml and
// its writer.
#include "api/app_init_data.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "lib/error_codes.h"
#include "lib/md5.h"
#include "lib/string_helpers.h"
#include "lib/xml_lines.h"
#include "lib/xml_reader.h"

namespace {

// Holds the application's init data record and moves it between memory and init_data.xml. The
// reader checks the root tag, resets the record, then offers each tag in turn to the section,
// identity and job readers, and skips what none of them takes. The writer prints the same elements
// back, leaving out empty texts, which the reset makes equal to empty ones on the next read. One
// field is a heap text, so the copy operations, the destructor and the reader must agree on who
// frees it.
const char PREFS_START[] = "<project_preferences>\n";
// Both constants include the line break, so they are 22 and 23 characters long.
// write_project_preferences() compares whole tag lines with them.
const char PREFS_END[] = "</project_preferences>\n";

// Null stays null. The copy comes from strdup(), so its owner releases it with free(), as the
// destructor does.
char* duplicate(const char* text) {
    return text ? strdup(text) : nullptr;
}

}  // namespace

// clear() frees nothing, so it can run here on fields that hold no values yet.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// The pointer must be null before the assignment, because operator= frees whatever it finds there.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    *this = other;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// Written by hand because a memberwise copy would leave two records owning one preferences text. A
// new field has to be added here as well as in clear(), or copies will leave it out.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& o) {
    // Without this test a self-assignment would free the preferences text and then duplicate the
    // freed memory.
    if (this == &o) return *this;
    major_version = o.major_version;
    minor_version = o.minor_version;
    release = o.release;
    app_version = o.app_version;
    memcpy(app_name, o.app_name, sizeof app_name);
    memcpy(symstore, o.symstore, sizeof symstore);
    memcpy(acct_mgr_url, o.acct_mgr_url, sizeof acct_mgr_url);
    // The old text goes first, then this record takes its own duplicate, so either record can be
    // destroyed without touching the other's text.
    free(project_preferences);
    project_preferences = duplicate(o.project_preferences);
    userid = o.userid;
    teamid = o.teamid;
    hostid = o.hostid;
    memcpy(user_name, o.user_name, sizeof user_name);
    memcpy(team_name, o.team_name, sizeof team_name);
    memcpy(project_dir, o.project_dir, sizeof project_dir);
    memcpy(kavro_dir, o.kavro_dir, sizeof kavro_dir);
    memcpy(wu_name, o.wu_name, sizeof wu_name);
    memcpy(result_name, o.result_name, sizeof result_name);
    memcpy(result_name_md5, o.result_name_md5, sizeof result_name_md5);
    memcpy(authenticator, o.authenticator, sizeof authenticator);
    slot = o.slot;
    client_pid = o.client_pid;
    user_total_credit = o.user_total_credit;
    user_expavg_credit = o.user_expavg_credit;
    host_total_credit = o.host_total_credit;
    host_expavg_credit = o.host_expavg_credit;
    resource_share_fraction = o.resource_share_fraction;
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_preferences = o.global_preferences;
    starting_elapsed_time = o.starting_elapsed_time;
    using_sandbox = o.using_sandbox;
    vm_extensions_disabled = o.vm_extensions_disabled;
    rsc_fpops_est = o.rsc_fpops_est;
    rsc_fpops_bound = o.rsc_fpops_bound;
    rsc_memory_bound = o.rsc_memory_bound;
    rsc_disk_bound = o.rsc_disk_bound;
    computation_deadline = o.computation_deadline;
    fraction_done_start = o.fraction_done_start;
    fraction_done_end = o.fraction_done_end;
    memcpy(gpu_type, o.gpu_type, sizeof gpu_type);
    gpu_device_num = o.gpu_device_num;
    gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    gpu_usage = o.gpu_usage;
    ncpus = o.ncpus;
    vbox_window = o.vbox_window;
    checkpoint_period = o.checkpoint_period;
    shm_key = o.shm_key;
    wu_cpu_time = o.wu_cpu_time;
    return *this;
}

// Texts become empty by zeroing their first byte; the bytes behind it keep their old content. On a
// record in use, project_preferences has to be freed before this call, since its last pointer is
// lost here.
void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = kavro_dir[0] = 0;
    wu_name[0] = result_name[0] = result_name_md5[0] = authenticator[0] = 0;
    slot = client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_preferences.set_defaults();
    starting_elapsed_time = 0;
    using_sandbox = vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // The default is -1 because 0 could be a real device number.
    gpu_device_num = gpu_opencl_dev_index = -1;
    gpu_usage = ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// ---- reading

namespace {

// read_str() through a scratch buffer, so that a value too long for the field
// leaves the field as it was instead of half overwritten.
template <size_t N>
bool read_text(XML_READER& xp, const char* name, char (&field)[N]) {
    char value[N];
    if (!xp.read_str(name, value, (int)N)) return false;
    memcpy(field, value, N);
    return true;
}

// Tries the names in the order given and stops at the first that takes the current tag. False
// means that none did, and the caller goes on to its next group.
bool read_first_int(XML_READER& xp, std::initializer_list<std::pair<const char*, int*>> fields) {
    for (auto& f : fields) {
        if (xp.read_int(f.first, *f.second)) return true;
    }
    return false;
}

bool read_first_double(XML_READER& xp,
                       std::initializer_list<std::pair<const char*, double*>> fields) {
    for (auto& f : fields) {
        if (xp.read_double(f.first, *f.second)) return true;
    }
    return false;
}

// The result name is read whole for its digest; the field takes it only when
// it fits, as any other text.
bool read_result_name(XML_READER& xp, APP_INIT_DATA& a) {
    std::string whole;
    if (!xp.read_string("result_name", whole)) return false;
    // An empty name gets an empty digest, not the digest of an empty text. The temporary string
    // lives until strlcpy() returns, so its c_str() is still valid during the copy. The 33 bytes
    // hold 32 hex digits and the terminator.
    strlcpy(a.result_name_md5, whole.empty() ? "" : md5_of_text(whole).c_str(),
            sizeof a.result_name_md5);
    // A name of 255 characters fits with its terminator. One of 256 does not, and the field keeps
    // the empty text that clear() gave it, while the digest above still covers the whole name.
    if (whole.size() < sizeof a.result_name) {
        memcpy(a.result_name, whole.c_str(), whole.size() + 1);
    }
    // True even when the name did not fit: the element has been consumed, and the caller must not
    // offer it to other readers or skip it again.
    return true;
}

// Returns true when the current tag was one of these fields and its value has been consumed. The
// || chains stop at the first match, so no later reader touches the stream after that.
bool read_identity(XML_READER& xp, APP_INIT_DATA& a) {
    if (read_first_int(xp, {{"major_version", &a.major_version},
                            {"minor_version", &a.minor_version},
                            {"release", &a.release},
                            {"app_version", &a.app_version}})) {
        return true;
    }
    if (read_text(xp, "app_name", a.app_name) || read_text(xp, "symstore", a.symstore) ||
        read_text(xp, "acct_mgr_url", a.acct_mgr_url)) {
        return true;
    }
    if (read_first_int(xp, {{"userid", &a.userid}, {"teamid", &a.teamid}, {"hostid", &a.hostid}})) {
        return true;
    }
    // The client escapes these names once more than the XML needs.
    if (read_text(xp, "user_name", a.user_name)) {
        // Done in place, after read_text() has accepted the value. write_text_fields() escapes the
        // same two names on the way out, so a change on one side needs its match on the other.
        unescape_xml(a.user_name);
        return true;
    }
    if (read_text(xp, "team_name", a.team_name)) {
        unescape_xml(a.team_name);
        return true;
    }
    return read_text(xp, "project_dir", a.project_dir) || read_text(xp, "kavro_dir", a.kavro_dir) ||
           read_text(xp, "authenticator", a.authenticator) || read_text(xp, "wu_name", a.wu_name) ||
           read_result_name(xp, a);
}

// Runs when read_identity() has not taken the tag, with the same meaning of the result. False from
// both makes parse_init_data_file() skip the element.
bool read_job(XML_READER& xp, APP_INIT_DATA& a) {
    if (read_first_int(
            xp, {{"shm_key", &a.shm_key}, {"slot", &a.slot}, {"client_pid", &a.client_pid}})) {
        return true;
    }
    if (read_first_double(xp, {{"user_total_credit", &a.user_total_credit},
                               {"user_expavg_credit", &a.user_expavg_credit},
                               {"host_total_credit", &a.host_total_credit},
                               {"host_expavg_credit", &a.host_expavg_credit},
                               {"resource_share_fraction", &a.resource_share_fraction},
                               {"rsc_fpops_est", &a.rsc_fpops_est},
                               {"rsc_fpops_bound", &a.rsc_fpops_bound},
                               {"rsc_memory_bound", &a.rsc_memory_bound},
                               {"rsc_disk_bound", &a.rsc_disk_bound},
                               {"computation_deadline", &a.computation_deadline},
                               {"wu_cpu_time", &a.wu_cpu_time},
                               {"starting_elapsed_time", &a.starting_elapsed_time}})) {
        return true;
    }
    if (xp.read_bool("using_sandbox", a.using_sandbox) ||
        xp.read_bool("vm_extensions_disabled", a.vm_extensions_disabled) ||
        xp.read_double("checkpoint_period", a.checkpoint_period) ||
        read_text(xp, "gpu_type", a.gpu_type)) {
        return true;
    }
    if (read_first_int(xp, {{"gpu_device_num", &a.gpu_device_num},
                            {"gpu_opencl_dev_index", &a.gpu_opencl_dev_index}})) {
        return true;
    }
    if (read_first_double(xp, {{"gpu_usage", &a.gpu_usage},
                               {"ncpus", &a.ncpus},
                               {"fraction_done_start", &a.fraction_done_start},
                               {"fraction_done_end", &a.fraction_done_end}})) {
        return true;
    }
    return xp.read_bool("vbox_window", a.vbox_window);
}

// The nested sections. Returns true when the tag was one of them; rc is set
// for the sections whose failure ends the read.
bool read_section(FILE* f, XML_READER& xp, APP_INIT_DATA& a, int& rc) {
    rc = 0;
    if (xp.match_tag("project_preferences")) {
        char* text = nullptr;
        // Reads on from f itself, past the XML reader, so both must share one file position: the
        // stream has to stand just behind the start tag that xp matched.
        rc = extract_element(f, "project_preferences", &text);
        // The text is held in a local until the read has succeeded, so a failure leaves the
        // record's pointer alone. With a repeated element the last one wins, and the earlier text
        // is freed. The record owns the new text from here.
        if (rc == 0) {
            free(a.project_preferences);
            a.project_preferences = text;
        }
        return true;
    }
    if (xp.match_tag("global_preferences")) {
        bool found_venue = false;
        PREFS_FIELD_FLAGS flags;
        // The venue result and the field flags are required by the call but not used afterwards;
        // the return code goes to the caller through rc.
        rc = a.global_preferences.parse(xp, "", found_venue, flags);
        return true;
    }
    if (xp.match_tag("host_info")) {
        a.host_info.parse(xp, false);
        return true;
    }
    if (xp.match_tag("proxy_info")) {
        a.proxy_info.parse(xp);
        return true;
    }
    return false;
}

}  // namespace

// Can be called on a record that is already filled: old values are dropped once the root tag is
// found. The way to a result of 0 is the closing root tag; running out of input before it is an
// error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    TEXT_STREAM in;
    in.init_file(f);
    XML_READER xp;
    xp.init(&in);
    // Tested before the record is touched, so a file without the root tag leaves the caller's
    // values in place.
    if (!xp.read_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    // The free has to come before clear(), which would null the pointer and leak the text.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_start = 0;
    // clear() sets the end to 0, but a file that names no range means the whole job, from 0 to 1.
    // Elements in the file override both values.
    aid.fraction_done_end = 1;
    for (;;) {
        if (xp.get_tag()) {
            fprintf(stderr, "parse_init_data_file: no end tag\n");
            return ERR_XML_PARSE;
        }
        // Stray text between elements is reported and passed over, without ending the read.
        if (!xp.is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.tag);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        int rc = 0;
        // A section consumes its nested elements itself, so the loop continues behind its end. A
        // nonzero rc ends the read at once, and fields read before it keep their new values.
        if (read_section(f, xp, aid, rc)) {
            if (rc) return rc;
            continue;
        }
        if (read_identity(xp, aid) || read_job(xp, aid)) continue;
        // An unknown element is skipped together with its content, so that tags nested in it are
        // not taken for fields of the record.
        xp.skip_element(xp.tag, false, "parse_init_data_file");
    }
}

// ---- writing

namespace {

// The stored text carries its own start and end tag lines. Written as is,
// minus the line break that the reader adds after the start tag, it reads
// back to the same text; a text without its own tags is wrapped in them.
void write_project_preferences(FILE* f, const char* text) {
    size_t n = strlen(text), start = strlen(PREFS_START), end = strlen(PREFS_END);
    // The length test keeps text + n - end from pointing before the text, and the two tag lines
    // from overlapping. The shortest text that counts as wrapped is 22 + 23 = 45 characters, with
    // nothing between the tags.
    bool wrapped = n >= start + end && strncmp(text, PREFS_START, start) == 0 &&
                   strcmp(text + n - end, PREFS_END) == 0;
    if (wrapped) {
        // text + start skips 22 characters, the start tag and its line break. The tag is printed
        // again without the break, and the end tag line comes from the text itself.
        fprintf(f, "<project_preferences>%s", text + start);
    } else {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", text);
    }
}

// An empty field gets no element, and it reads back as empty because the reader clears the record
// first. The digest is not written: the reader derives it from result_name.
void write_text_fields(FILE* f, const APP_INIT_DATA& a) {
    if (a.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", a.app_name);
    if (a.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", a.symstore);
    if (a.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", a.acct_mgr_url);
    if (a.project_preferences && a.project_preferences[0]) {
        write_project_preferences(f, a.project_preferences);
    }
    // A name has at most 255 characters, so 2048 bytes leave room for eight output characters for
    // each: 255 * 8 = 2040, plus the terminator.
    char buf[2048];
    if (a.team_name[0]) {
        escape_xml(a.team_name, buf, sizeof buf);
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (a.user_name[0]) {
        escape_xml(a.user_name, buf, sizeof buf);
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (a.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", a.project_dir);
    if (a.kavro_dir[0]) fprintf(f, "<kavro_dir>%s</kavro_dir>\n", a.kavro_dir);
    if (a.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", a.authenticator);
    if (a.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", a.wu_name);
    if (a.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", a.result_name);
}

// The arguments must stay in the order of the elements in the format, with %d for int and bool and
// %f for double. %f keeps six decimals, so 0.12345678 is written as 0.123457 and reads back as
// that.
void write_job_fields(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox,
            a.vm_extensions_disabled, a.user_total_credit, a.user_expavg_credit,
            a.host_total_credit, a.host_expavg_credit, a.resource_share_fraction,
            a.checkpoint_period, a.fraction_done_start, a.fraction_done_end, a.gpu_type,
            a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage, a.ncpus, a.rsc_fpops_est,
            a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound, a.computation_deadline,
            a.vbox_window);
}

}  // namespace

// The root start tag has to come first and the end tag last, since the reader accepts nothing
// without the one and fails without the other.
int write_init_data(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid,
            a.hostid);
    write_text_fields(f, a);
    fprintf(f, "<shm_key>%d</shm_key>\n", a.shm_key);
    write_job_fields(f, a);
    TEXT_STREAM out;
    // out writes to the same FILE as the fprintf() calls around it, so the sections must land
    // between the job fields and the closing tag.
    out.init_file(f);
    a.host_info.write(out, true, true);
    a.proxy_info.write(out);
    a.global_preferences.write(out);
    fprintf(f, "</app_init_data>\n");
    return 0;
}
