// The demo's picture of a job: CPU time and fraction done as keldrun
// reported them, the VM's state, snapshots, the client's requests, failures,
// a crash of the VM process and the exit status, over
// the job's time, drawn as one self-contained SVG file (no scripts, no
// external references) that any browser shows. Single-threaded.
#pragma once

#include <string>
#include <vector>

class DEMO_TIMELINE {
  public:
    struct STATUS {
        double t, cpu_time, fraction_done;
    };
    struct MARK {
        double t;
        std::string label;
    };
    struct STATE {
        double t;  // the VM is in this state from t on
        std::string state;
    };
    std::vector<STATUS> status;  // one per status report the client took
    std::vector<MARK> snapshots;
    std::vector<MARK> requests;
    std::vector<STATE> states;
    std::vector<MARK> failures;  // what keldrun logged as a failure, in its words
    std::vector<MARK> crashes;   // the VM process ended abnormally: "aborted", ...
    MARK exit{-1, ""};           // where keldrun ended and with what: "exit status 194"
    double end = 0;              // seconds the demo watched

    // Notes a state when it differs from the last one noted.
    void state_at(double t, const std::string& state);
};

std::string timeline_svg(const DEMO_TIMELINE& timeline);

// Writes the SVG to path; false when the file cannot be written.
bool write_timeline(const std::string& path, const DEMO_TIMELINE& timeline);
