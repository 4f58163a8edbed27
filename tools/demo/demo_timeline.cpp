// The timeline picture; see demo_timeline.h.
#include "tools/demo/demo_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The drawing area, in SVG user units.
const double WIDTH = 900, LEFT = 70, RIGHT = 830;
// SVG's y grows downwards, so TOP is the smaller number. The chart is 200 units high and the band
// of VM states lies 18 units below it.
const double TOP = 50, CHART_BOTTOM = 250, BAND_TOP = 268, BAND_BOTTOM = 290;
const double HEIGHT = 340;

// Event labels and state names are arbitrary text, and a bare & or < in one of them would make the
// whole picture invalid XML. Going through once, character by character, keeps the & of an added
// entity from being escaped again.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One decimal, a tenth of a unit, is fine enough for drawing and keeps the file small. The CPU
// axis labels use it too.
std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A round step giving at most about eight ticks up to top.
double tick_step(double top) {
    // The first step that needs no more than eight intervals wins: for 100 the step 10 would need
    // ten, so 15 is taken.
    const double steps[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 1800, 3600};
    for (double s : steps) {
        if (top / s <= 8) return s;
    }
    // Above 28800 the step is a whole number of hours: 30000 / 8 / 3600 is 1.04, rounded up to 2,
    // which gives 7200.
    return std::ceil(top / 8 / 3600) * 3600;
}

// A state not listed here, "off" among them, is drawn grey, so a new state name needs no change to
// be shown.
const char* state_colour(const std::string& state) {
    if (state == "running") return "#7fc97f";
    if (state == "paused") return "#fdc086";
    if (state == "livesnapshotting" || state == "saving" || state == "restoring") return "#beaed4";
    if (state == "starting") return "#ffff99";
    return "#d9d9d9";
}

// Collects the SVG text and maps job values to drawing units. span and cpu_top have no initial
// value and are divisors, so both must be set above zero before anything is drawn.
class CANVAS {
  public:
    std::string svg;
    double span, cpu_top;

    // A time past span is drawn on the right edge instead of outside the chart. With a span of
    // 100, t = 50 gives 70 + 760 * 0.5 = 450.
    double x(double t) const { return LEFT + (RIGHT - LEFT) * std::min(t, span) / span; }
    // Not clamped, unlike the fraction: cpu_top is chosen no lower than the highest reported CPU
    // time. With cpu_top 100, a value of 25 lies at 250 - 200 * 0.25 = 200.
    double y_cpu(double cpu) const { return CHART_BOTTOM - (CHART_BOTTOM - TOP) * cpu / cpu_top; }
    double y_fraction(double f) const {
        return CHART_BOTTOM - (CHART_BOTTOM - TOP) * std::max(0.0, std::min(1.0, f));
    }
    void line(double x1, double y1, double x2, double y2, const char* style) {
        svg += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
               num(y2) + "\" " + style + "/>\n";
    }
    // s is escaped but style goes in as it is, so style must be ready-made attribute text and
    // never come from a log.
    void text(double x, double y, const std::string& s, const char* style = "") {
        svg += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + style + ">" + escaped(s) +
               "</text>\n";
    }
};

void draw_axes(CANVAS& c) {
    c.line(LEFT, CHART_BOTTOM, RIGHT, CHART_BOTTOM, "stroke=\"#444\"");
    c.line(LEFT, TOP, LEFT, CHART_BOTTOM, "stroke=\"#444\"");
    c.line(RIGHT, TOP, RIGHT, CHART_BOTTOM, "stroke=\"#444\"");
    double step = tick_step(c.span);
    // The small allowance keeps the tick at the very end when span is a multiple of the step.
    // Steps are whole seconds, so the cast to int below loses nothing.
    for (double t = 0; t <= c.span + 1e-9; t += step) {
        c.line(c.x(t), BAND_BOTTOM, c.x(t), BAND_BOTTOM + 4, "stroke=\"#444\"");
        int s = static_cast<int>(t);
        char label[32];
        snprintf(label, sizeof label, "%d:%02d", s / 60, s % 60);
        c.text(c.x(t), BAND_BOTTOM + 16, label, "text-anchor=\"middle\"");
    }
    c.text((LEFT + RIGHT) / 2, HEIGHT - 6, "time since the job started (m:ss)",
           "text-anchor=\"middle\"");
    // cpu_top is at most eight of the steps it was rounded up to, so the same step comes out here
    // and the last label sits at the top of the axis.
    double cpu_step = tick_step(c.cpu_top);
    for (double v = 0; v <= c.cpu_top + 1e-9; v += cpu_step) {
        c.text(LEFT - 6, c.y_cpu(v) + 4, num(v), "text-anchor=\"end\" fill=\"#1f77b4\"");
    }
    for (int p = 0; p <= 100; p += 25) {
        c.text(RIGHT + 6, c.y_fraction(p / 100.0) + 4, std::to_string(p) + "%", "fill=\"#d62728\"");
    }
    c.text(LEFT, TOP - 28, "CPU time (s)", "fill=\"#1f77b4\"");
    c.text(RIGHT, TOP - 28, "fraction done", "text-anchor=\"end\" fill=\"#d62728\"");
}

// "m:ss" of a time in seconds.
std::string clock_text(double t) {
    // Rounds to the nearest second, so 59.6 reads 1:00.
    int s = static_cast<int>(t + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

// The hover text of a stretch: its state and when, so that one too narrow
// for a label is still told.
std::string stretch_title(const std::string& state, double from, double to) {
    char length[32];
    // Short stretches get a tenth of a second because the clock times may not tell their ends
    // apart: 4.6 to 5.4 reads "from 0:05 to 0:05 (0.8 s)".
    snprintf(length, sizeof length, to - from < 10 ? "%.1f s" : "%.0f s", to - from);
    return state + " from " + clock_text(from) + " to " + clock_text(to) + " (" + length + ")";
}

// Width of a label of 11-unit sans-serif text: about 0.6 of the font size
// a character, with room for the 3-unit inset on either side.
bool label_fits(const std::string& label, double width) {
    // "running" has 7 characters and needs 6.6 * 7 + 6 = 52.2 units.
    return 6.6 * static_cast<double>(label.size()) + 6 <= width;
}

// Each state lasts until the next one was noted, and the last until the end of the time axis. This
// relies on states being in order of time.
void draw_states(CANVAS& c, const DEMO_TIMELINE& tl) {
    for (size_t i = 0; i < tl.states.size(); i++) {
        double from = tl.states[i].t;
        double to = i + 1 < tl.states.size() ? tl.states[i + 1].t : c.span;
        // A stretch without length would give a rectangle of zero width, and one running backwards
        // a negative width, which SVG does not allow.
        if (to <= from) continue;
        const std::string& state = tl.states[i].state;
        double width = c.x(to) - c.x(from);
        c.svg += "<rect class=\"state\" x=\"" + num(c.x(from)) + "\" y=\"" + num(BAND_TOP) +
                 "\" width=\"" + num(width) + "\" height=\"" + num(BAND_BOTTOM - BAND_TOP) +
                 "\" fill=\"" + state_colour(state) + "\"><title>" +
                 escaped(stretch_title(state, from, to)) + "</title></rect>\n";
        if (label_fits(state, width)) {
            // The label lets the pointer through to the stretch and its title.
            c.text(c.x(from) + 3, BAND_BOTTOM - 6, state,
                   "font-size=\"11\" pointer-events=\"none\"");
        }
    }
    c.text(LEFT - 6, BAND_BOTTOM - 6, "VM", "text-anchor=\"end\"");
}

// Request times don't widen the time axis, so a request stamped later than its end is drawn on the
// right edge by x().
void draw_marks(CANVAS& c, const DEMO_TIMELINE& tl) {
    for (const DEMO_TIMELINE::MARK& m : tl.snapshots) {
        c.line(c.x(m.t), TOP, c.x(m.t), BAND_BOTTOM,
               "class=\"snapshot\" stroke=\"#2ca02c\" stroke-dasharray=\"4 3\"");
        c.text(c.x(m.t) + 2, CHART_BOTTOM - 4, m.label, "font-size=\"10\" fill=\"#2ca02c\"");
    }
    int row = 0;
    for (const DEMO_TIMELINE::MARK& m : tl.requests) {
        c.line(c.x(m.t), TOP - 10, c.x(m.t), BAND_BOTTOM, "class=\"request\" stroke=\"#9467bd\"");
        // Alternate rows keep close requests' words apart.
        c.text(c.x(m.t) + 2, TOP - 12 + 10 * (row++ % 2), m.label,
               "font-size=\"10\" fill=\"#9467bd\"");
    }
}

// The end's marks: red for what went wrong, each told whole on hover; the
// exit status at the right of its line.
void draw_ends(CANVAS& c, const DEMO_TIMELINE& tl) {
    for (const DEMO_TIMELINE::MARK& m : tl.failures) {
        // The group ties the title to both the line and its word, so hovering over either shows
        // the full message; the chart itself only has room for "failure".
        c.svg += "<g class=\"failure\"><title>" + escaped(clock_text(m.t) + " " + m.label) +
                 "</title>\n";
        c.line(c.x(m.t), TOP, c.x(m.t), BAND_BOTTOM, "stroke=\"#d62728\" stroke-dasharray=\"2 2\"");
        c.text(c.x(m.t) + 2, TOP + 12, "failure", "font-size=\"10\" fill=\"#d62728\"");
        c.svg += "</g>\n";
    }
    for (const DEMO_TIMELINE::MARK& m : tl.crashes) {
        c.svg += "<g class=\"crash\"><title>" +
                 escaped(clock_text(m.t) + " the VM process ended: " + m.label) + "</title>\n";
        c.line(c.x(m.t), TOP, c.x(m.t), BAND_BOTTOM, "stroke=\"#8b0000\" stroke-width=\"2\"");
        // One row below the word "failure", so that a crash noted at the same moment stays
        // readable.
        c.text(c.x(m.t) + 2, TOP + 24, "crash (" + m.label + ")",
               "font-size=\"10\" fill=\"#8b0000\"");
        c.svg += "</g>\n";
    }
    // A negative time is the initial value and means that no end was recorded.
    if (tl.exit.t < 0) return;
    c.svg += "<g class=\"exit\">\n";
    c.line(c.x(tl.exit.t), TOP, c.x(tl.exit.t), BAND_BOTTOM, "stroke=\"#000\"");
    // The label ends left of its line, as the end is often at the right edge, where text to the
    // right would run into the percentages.
    c.text(c.x(tl.exit.t) - 3, TOP + 12, tl.exit.label,
           "text-anchor=\"end\" font-size=\"11\" font-weight=\"bold\"");
    c.svg += "</g>\n";
}

// Both curves get one point per status report, at the same x. Without reports the point lists are
// empty and nothing is drawn.
void draw_series(CANVAS& c, const DEMO_TIMELINE& tl) {
    std::string cpu, fraction;
    for (const DEMO_TIMELINE::STATUS& s : tl.status) {
        cpu += num(c.x(s.t)) + "," + num(c.y_cpu(s.cpu_time)) + " ";
        fraction += num(c.x(s.t)) + "," + num(c.y_fraction(s.fraction_done)) + " ";
    }
    c.svg +=
        "<polyline class=\"cpu\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\" points=\"" +
        cpu + "\"/>\n";
    c.svg +=
        "<polyline class=\"fraction\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2\" "
        "points=\"" +
        fraction + "\"/>\n";
}

}  // namespace

// Meant to be called at every look at the VM, with times that don't go back. "running" at 0 and
// 0.2 and "paused" at 0.4 leave two entries, at 0 and 0.4.
void DEMO_TIMELINE::state_at(double t, const std::string& state) {
    if (states.empty() || states.back().state != state) states.push_back({t, state});
}

std::string timeline_svg(const DEMO_TIMELINE& tl) {
    CANVAS c;
    // At least one second, so that x() never divides by zero for a job that ended at once.
    c.span = std::max(1.0, tl.end);
    double cpu_max = 0;
    c.span = std::max(c.span, tl.exit.t);
    for (const DEMO_TIMELINE::STATUS& s : tl.status) {
        // Reports carry the client's time stamps, which may lie after the last moment the demo
        // noted, so they can widen the axis.
        c.span = std::max(c.span, s.t);
        cpu_max = std::max(cpu_max, s.cpu_time);
    }
    double step = tick_step(std::max(1.0, cpu_max));
    // Rounds up to a whole step: 100 gives step 15 and a top of 105. With no CPU time at all the
    // top is one step, 1, which keeps y_cpu() from dividing by zero.
    c.cpu_top = std::max(step, std::ceil(cpu_max / step) * step);
    c.svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        num(WIDTH) + "\" height=\"" + num(HEIGHT) + "\" viewBox=\"0 0 " + num(WIDTH) + " " +
        num(HEIGHT) + "\" font-family=\"sans-serif\" font-size=\"12\">\n" +
        "<title>keldrun demo: the job over time</title>\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // SVG paints in document order, so the curves, added last, stay visible over the marks.
    draw_states(c, tl);
    draw_axes(c);
    draw_marks(c, tl);
    draw_ends(c, tl);
    draw_series(c, tl);
    c.svg += "</svg>\n";
    return c.svg;
}

bool write_timeline(const std::string& path, const DEMO_TIMELINE& timeline) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    std::string svg = timeline_svg(timeline);
    bool ok = fwrite(svg.data(), 1, svg.size(), f) == svg.size();
    // Buffered data may only fail to reach the disk on closing, so fclose counts too. It comes
    // first in the condition so that the file is closed even after a short write.
    return fclose(f) == 0 && ok;
}
