// Job description reader: the lax token loop over the table of settings.
#include "wrapper/job_file.h"

#include <stdio.h>

#include <string>

#include "api/file_names.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "lib/xml_reader.h"
#include "wrapper/job_description.h"
#include "wrapper/job_keys.h"

namespace {

// The reader's own complaints go to the log, unless the run has already
// logged the checker's findings for the same file.
struct COMPLAINTS {
    bool log_each;

    void add(const char* what, const char* text) {
        if (log_each) log_msg("parse_job_file(): %s%s\n", what, text);
    }
};

int read_settings(XML_READER& xp, JOB_DESCRIPTION& job, COMPLAINTS& complaints) {
    std::string why;
    while (true) {
        if (xp.get_tag()) return ERR_XML_PARSE;
        if (!xp.is_tag) {
            complaints.add("unexpected text ", xp.tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;
        switch (read_job_key(xp, job, why)) {
            case JOB_STORED:
                break;
            case JOB_REFUSED:
                complaints.add("", why.c_str());
                break;
            case JOB_NOT_READ:
                // Nothing is skipped: the value and end tag come as later tokens.
                complaints.add("unexpected tag ", xp.tag);
                break;
        }
    }
}

}  // namespace

int parse_job_file_at(JOB_DESCRIPTION& job, const char* path, bool log_each) {
    FILE* f = open_file(path, "r");
    if (!f) {
        log_msg("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    TEXT_STREAM stream;
    stream.init_file(f);
    XML_READER xp;
    xp.init(&stream);
    COMPLAINTS complaints{log_each};
    int rc = xp.read_root("vbox_job") ? read_settings(xp, job, complaints) : ERR_XML_PARSE;
    fclose(f);
    return rc;
}

int parse_job_file(JOB_DESCRIPTION& job, bool log_each) {
    char path[1024];
    resolve_filename("vbox_job.xml", path, sizeof(path));
    return parse_job_file_at(job, path, log_each);
}
