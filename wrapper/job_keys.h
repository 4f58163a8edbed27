// The settings of vbox_job.xml in one table: each element's name, the kind
// of its value, the field of JOB_DESCRIPTION it fills, and the limits the
// value must keep. The run's reader (job_file) and the checker (job_check)
// both walk this table and judge a value with the same words, so that an
// element cannot reach one and miss the other, and "--check-job" says what
// a run does with every value. Main thread only; the table is constant.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wrapper/trigger_files.h"

struct JOB_DESCRIPTION;
class XML_READER;

enum JOB_KIND {
    JOB_TEXT,        // a string, trimmed, as given
    JOB_SECONDS,     // a finite number of seconds, 0 or more
    JOB_PORT,        // a whole number: a TCP port, or 0 for none
    JOB_FLAG,        // 1 or 0 (any number), or <name/> for 1
    JOB_FILE_NAME,   // a plain file name in "shared"; an empty element clears it
    JOB_FILE_NAMES,  // the same, repeatable: each one is appended
};

// The longest text value a run reads (its reader's scratch buffer less the NUL).
constexpr size_t JOB_TEXT_MAX = 262143;
// The longest number or flag value a run reads.
constexpr size_t JOB_NUMBER_TEXT_MAX = 255;
// The longest name in "shared": the longest trigger name the loop watches.
constexpr size_t JOB_FILE_NAME_MAX = TRIGGER_NAME_MAX;
constexpr int JOB_PORT_MAX = 65535;

struct JOB_KEY {
    const char* name;
    JOB_KIND kind;
    // The one field the value goes to, by kind; a JOB_PORT key without a
    // field is read and dropped (the host port comes from the checkpoint).
    std::string JOB_DESCRIPTION::*text;
    double JOB_DESCRIPTION::*seconds;
    int JOB_DESCRIPTION::*port;
    bool JOB_DESCRIPTION::*flag;
    std::vector<std::string> JOB_DESCRIPTION::*names;
};

// Every key, in the order the reader offers them a tag.
const std::vector<JOB_KEY>& job_keys();

const JOB_KEY* find_job_key(const std::string& name);

// What became of the element whose start tag the reader has just read.
enum JOB_READ {
    JOB_NOT_READ,  // no key names it, or its value is not of the key's kind
    JOB_STORED,    // the value is in its field
    JOB_REFUSED,   // the value was read but breaks a limit; the field is unchanged
};

// Offers xp's tag to the table. On JOB_STORED and JOB_REFUSED the element's
// value and end tag are consumed; on JOB_REFUSED `why` says why, in the
// words both a run's log and the checker show.
JOB_READ read_job_key(XML_READER& xp, JOB_DESCRIPTION& job, std::string& why);

// Why an element's value could not be read as its key's kind: what it takes,
// and what it held (`value`, its first run of text; `nested`, an element
// stood inside it).
std::string job_value_not_read(const JOB_KEY& key, const std::string& value, bool nested);
