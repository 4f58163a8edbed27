// The timeline picture's VM band: every stretch of a state is told on hover
// with its time, and labelled where the word fits. And its marks of how the
// job ended: the failures keldrun logged, a crash of the VM process and the
// exit status.
#include "tools/demo/demo_timeline.h"

#include "tools/demo/demo_events.h"

#include <gtest/gtest.h>

namespace {

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

TEST(DemoTimeline, EveryStretchHasATitleAndALabelWhereItFits) {
    DEMO_TIMELINE tl;
    tl.state_at(0, "starting");
    tl.state_at(1, "running");
    tl.state_at(30, "paused");  // a snapshot's short pause
    tl.state_at(30.4, "running");
    tl.state_at(50, "paused");  // the client's suspend
    tl.state_at(58, "running");
    tl.end = 60;
    std::string svg = timeline_svg(tl);

    EXPECT_EQ(count(svg, "<rect class=\"state\""), 6) << svg;
    for (const char* title : {"<title>starting from 0:00 to 0:01 (1.0 s)</title>",
                              "<title>running from 0:01 to 0:30 (29 s)</title>",
                              "<title>paused from 0:30 to 0:30 (0.4 s)</title>",
                              "<title>paused from 0:50 to 0:58 (8.0 s)</title>",
                              "<title>running from 0:58 to 1:00 (2.0 s)</title>"}) {
        EXPECT_NE(svg.find(title), std::string::npos) << title << " missing from\n" << svg;
    }
    // 760 units for 60 s: the 8 s pause has room for its word, the 0.4 s one
    // and the 2 s stretch have not.
    EXPECT_EQ(count(svg, "pointer-events=\"none\">paused</text>"), 1) << svg;
    EXPECT_EQ(count(svg, "pointer-events=\"none\">running</text>"), 2) << svg;
    EXPECT_EQ(count(svg, ">starting</text>"), 0) << svg;
}

TEST(DemoTimeline, MarksFailuresACrashAndTheExitStatus) {
    const struct {
        const char* event;
        const char* failure;  // "" for none
        const char* crash;    // "" for none
    } events[] = {
        {"keldrun: NOTE: VirtualBox 7.2.22r175245 always uses VT-x/AMD-V (it has no mode "
         "without); ...",
         "", ""},
        {"VM stopped by itself (poweroff)", "", ""},
        {"VM stopped by itself (aborted)", "", "aborted"},
        {"VM stopped by itself (gurumeditation)", "", "gurumeditation"},
        {"keldrun: Error in modifymem for VM: -1610612735",
         "Error in modifymem for VM: -1610612735", ""},
        {"keldrun: VM Premature Shutdown Detected.", "VM Premature Shutdown Detected.", ""},
        {"keldrun: ERROR: VM reports there is not enough memory to finish the task.",
         "ERROR: VM reports there is not enough memory to finish the task.", ""},
        {"VM suspended", "", ""},
    };
    DEMO_TIMELINE tl;
    double t = 1;
    for (const auto& e : events) {
        EXPECT_EQ(failure_of_event(e.event), e.failure) << e.event;
        EXPECT_EQ(crash_of_event(e.event), e.crash) << e.event;
        if (*e.failure) tl.failures.push_back({t, e.failure});
        if (*e.crash) tl.crashes.push_back({t, e.crash});
        t += 5;
    }
    tl.exit = {50, "exit status 194"};
    tl.end = 40;  // the demo's last look came before keldrun's end was known
    std::string svg = timeline_svg(tl);
    EXPECT_EQ(count(svg, "<g class=\"failure\">"), 3) << svg;
    EXPECT_EQ(count(svg, "<g class=\"crash\">"), 2) << svg;
    for (const char* text : {"<title>0:26 VM Premature Shutdown Detected.</title>",
                             "<title>0:11 the VM process ended: aborted</title>",
                             ">crash (gurumeditation)</text>", ">exit status 194</text>"}) {
        EXPECT_NE(svg.find(text), std::string::npos) << text << " missing from\n" << svg;
    }
    // The exit status stands at its time, inside the chart's right edge.
    size_t exit_at = svg.find("<g class=\"exit\">");
    ASSERT_NE(exit_at, std::string::npos) << svg;
    EXPECT_NE(svg.find("x1=\"830.0\"", exit_at), std::string::npos) << svg.substr(exit_at);
}

}  // namespace
