// The demo's output; see demo_display.h.
#include "tools/demo/demo_display.h"

std::string clock_text(double seconds) {
    int s = seconds < 0 ? 0 : static_cast<int>(seconds);
    char buf[32];
    snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

void DEMO_DISPLAY::event(double seconds, const std::string& text) {
    // "\r\033[K" wipes the progress line; it is redrawn on the next tick.
    if (terminal && progress_shown) fputs("\r\033[K", out);
    progress_shown = false;
    fprintf(out, "[%s] %s\n", clock_text(seconds).c_str(), text.c_str());
    fflush(out);
}

void DEMO_DISPLAY::progress(double seconds, const DEMO_PROGRESS& p, const std::string& vm_state) {
    if (!terminal) return;
    char line[256];
    snprintf(line, sizeof line, "  elapsed %s   CPU %.1f s   done %5.1f%%   VM %s",
             clock_text(seconds).c_str(), p.cpu_time, p.fraction_done * 100,
             vm_state.empty() ? "-" : vm_state.c_str());
    // Redraw only what changed: a terminal over a slow link stays quiet.
    if (progress_shown && shown == line) return;
    fprintf(out, "\r\033[K%s", line);
    fflush(out);
    shown = line;
    progress_shown = true;
}

void DEMO_DISPLAY::close_progress() {
    if (terminal && progress_shown) fputs("\n", out);
    progress_shown = false;
    fflush(out);
}
